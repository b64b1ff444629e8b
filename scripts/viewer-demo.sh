#!/usr/bin/env bash
# A two-site demonstration of the viewer on this machine: a Firebird server
# of the demonstration's own on 127.0.0.1 (a free port, a temporary folder;
# the machine's Firebird is not touched), two station databases with a
# simulated year of records, the two sites in the viewer's site list, then
# TalvikReport; the server stops when the viewer closes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the viewer needs one to be seen." >&2
  exit 1
fi
eval "$(bash "$root/scripts/firebird-test-server.sh" start)"
trap 'bash "$root/scripts/firebird-test-server.sh" stop "$TALVIK_TEST_FB_ROOT"' EXIT
bin="$root/build/bin"
data=$TALVIK_TEST_FB_ROOT
host=$TALVIK_TEST_FB_SERVER
export ISC_USER=SYSDBA
ISC_PASSWORD=$(cat "$TALVIK_TEST_FB_PASSWORD_FILE")
export ISC_PASSWORD

make_site() {  # name, devices...
  local db="$data/talvik-demo-$1.gdb"; shift
  if ! test -e "$db"; then
    "$bin/talvik-dbinit" "$host:$db" --password-file "$TALVIK_TEST_FB_PASSWORD_FILE"
    local sql="" n=1
    for name in "$@"; do
      sql+="EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, '$name', $n, 1, 1, NULL);"$'\n'
      n=$((n + 1))
    done
    isql-fb -q -ch UTF8 "$host:$db" <<SQL
$sql
SET TERM ^ ;
EXECUTE BLOCK AS
DECLARE D INTEGER; DECLARE DAY_ DATE; DECLARE S INTEGER; DECLARE C INTEGER;
BEGIN
  DAY_ = CURRENT_DATE - 365;
  WHILE (DAY_ <= CURRENT_DATE) DO BEGIN
    D = 1;
    WHILE (D <= $#) DO BEGIN
      S = 48;
      WHILE (S < 126) DO BEGIN
        C = 2 + MOD(D * 13 + S * 7 + EXTRACT(YEARDAY FROM DAY_) * 3, 9) + IIF(S BETWEEN 72 AND 84, 6, 0);
        INSERT INTO COUNTERS VALUES (:D, :DAY_, DATEADD(:S * 10 MINUTE TO TIME '00:00'), :C, :C - 1);
        S = S + 1;
      END
      D = D + 1;
    END
    DAY_ = DAY_ + 1;
  END
END^
SET TERM ; ^
COMMIT;
SQL
  fi
}
make_site north "Главный вход" "Вход из паркинга" "Служебный вход"
make_site south "Центральный вход" "Южный вход"

# The viewer's site list, with the password stored scrambled as the viewer stores it.
python3 - "$ISC_PASSWORD" "$data" "$host" > "$root/build/viewer-demo.reg" <<'PY'
import sys
password, data, host = sys.argv[1], sys.argv[2], sys.argv[3]
key = b"k7rw2pe"
scrambled = bytes((b + key[(i + 1) % len(key)]) % 256 for i, b in enumerate(password.encode("cp1251")))
hexed = ",".join("%02x" % b for b in scrambled + b"\0")
print("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\TalvikReport\\Objects]\n\"Count\"=dword:00000002\n")
for n, (name, db) in enumerate([("Северный корпус", "north"), ("Южный корпус", "south")], 1):
    print("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Ostrel\\TalvikReport\\Objects\\Object%d]" % n)
    print("\"Descroption\"=\"%s\"\n\"Host\"=\"%s\"" % (name, host))
    print("\"DBPath\"=\"%s/talvik-demo-%s.gdb\"\n\"Pass\"=hex(1):%s\n" % (data, db, hexed))
PY
"$bin/talvik-reg" import "$root/build/viewer-demo.reg" >/dev/null
"$bin/TalvikReport"
