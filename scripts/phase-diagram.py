#!/usr/bin/env python3
"""The station controller's phases and the changes between them, drawn from
the source: the enum StationPhase (station/controller/StationController.h,
each phase with its comment) and the table mayFollow
(station/controller/StationController.cpp). Writes a Mermaid state diagram
and a table between the phase markers of docs/architecture.md, so that the
picture cannot drift from the code.

  phase-diagram.py            prints the diagram and the table
  phase-diagram.py --write    rewrites them in docs/architecture.md
  phase-diagram.py --check    exits 1, with a diff, when the document differs

A source whose shape the script does not know is an error (exit 2): the
diagram is never drawn from a half-read table.
"""
import difflib
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
HEADER = ROOT / "station/controller/StationController.h"
SOURCE = ROOT / "station/controller/StationController.cpp"
DOC = ROOT / "docs/architecture.md"
BEGIN = "<!-- phases: drawn by scripts/phase-diagram.py from the source; do not edit by hand -->"
END = "<!-- phases: end -->"
FIRST = "Stopped"  # the phase a controller is made in


class Unreadable(Exception):
    pass


def phases(header):
    """[(name, comment)] in the enum's order."""
    m = re.search(r"enum class StationPhase\s*\{(.*?)\};", header, re.S)
    if not m:
        raise Unreadable("no enum class StationPhase in " + str(HEADER))
    out = []
    for line in m.group(1).splitlines():
        line = line.strip()
        if not line:
            continue
        e = re.fullmatch(r"(\w+),?\s*(?://\s*(.*))?", line)
        if not e:
            raise Unreadable("an enumerator the script cannot read: " + line)
        out.append((e.group(1), (e.group(2) or "").strip()))
    return out


def table(source, names):
    """{from: [to, ...]} and the phases every other phase may go on to."""
    m = re.search(r"bool mayFollow\(StationPhase from, StationPhase to\)\s*\{(.*?)\n\}", source, re.S)
    if not m:
        raise Unreadable("no mayFollow(StationPhase from, StationPhase to) in " + str(SOURCE))
    body = m.group(1)
    follows = {}
    from_any = []
    for line in body.splitlines():
        line = line.strip()
        if not line or line.startswith("//") or line in ("using enum StationPhase;", "switch (from) {", "}", "return false;"):
            continue
        a = re.fullmatch(r"if \(to == (\w+)\) return from != (\w+);", line)
        if a:
            if a.group(1) != a.group(2):
                raise Unreadable("a rule the script cannot read: " + line)
            from_any.append(a.group(1))
            continue
        c = re.fullmatch(r"case (\w+): return (.*);", line)
        if not c:
            raise Unreadable("a line of mayFollow the script cannot read: " + line)
        if c.group(2) == "false":
            targets = []
        else:
            targets = []
            for term in c.group(2).split("||"):
                t = re.fullmatch(r"\s*to == (\w+)\s*", term)
                if not t:
                    raise Unreadable("a condition the script cannot read: " + c.group(2))
                targets.append(t.group(1))
        follows[c.group(1)] = targets
    unknown = [n for n in list(follows) + [t for ts in follows.values() for t in ts] + from_any if n not in names]
    if unknown:
        raise Unreadable("phases mayFollow names that StationPhase does not have: " + ", ".join(unknown))
    missing = [n for n in names if n not in follows]
    if missing:
        raise Unreadable("phases without a case in mayFollow: " + ", ".join(missing))
    return follows, from_any


def draw():
    listed = phases(HEADER.read_text(encoding="utf-8"))
    names = [n for n, _ in listed]
    follows, from_any = table(SOURCE.read_text(encoding="utf-8"), names)
    lines = [BEGIN, "", "```mermaid", "stateDiagram-v2", f"    [*] --> {FIRST}"]
    for name in names:
        for to in follows[name]:
            lines.append(f"    {name} --> {to}")
    for to in from_any:
        lines.append(f"    note right of {to}: every other phase may go on to {to}")
    lines += ["```", "", "| Phase | What goes on | May go on to |", "|---|---|---|"]
    for name, comment in listed:
        targets = follows[name] + [t for t in from_any if t != name]
        lines.append(f"| `{name}` | {comment.replace('|', chr(92) + '|')} | {', '.join(f'`{t}`' for t in targets) or '—'} |")
    lines += ["", END]
    return "\n".join(lines) + "\n"


def split(doc):
    start, end = doc.find(BEGIN), doc.find(END)
    if start < 0 or end < start:
        raise Unreadable(f"{DOC} has no phase markers")
    end += len(END)
    if doc[end:end + 1] == "\n":
        end += 1
    return doc[:start], doc[start:end], doc[end:]


def main(argv):
    try:
        drawn = draw()
        if len(argv) == 1:
            sys.stdout.write(drawn)
            return 0
        if len(argv) == 2 and argv[1] in ("--write", "--check"):
            doc = DOC.read_text(encoding="utf-8")
            before, now, after = split(doc)
            if argv[1] == "--write":
                DOC.write_text(before + drawn + after, encoding="utf-8")
                return 0
            if now == drawn:
                return 0
            sys.stdout.writelines(difflib.unified_diff(now.splitlines(True), drawn.splitlines(True),
                                                       str(DOC), "drawn from the source"))
            print("The phases in docs/architecture.md differ from the source: run scripts/phase-diagram.py --write",
                  file=sys.stderr)
            return 1
    except Unreadable as e:
        print(f"phase-diagram.py: {e}", file=sys.stderr)
        return 2
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
