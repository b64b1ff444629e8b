#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: dependencies, build, the
# fuzzers for a bounded time, the thread tests under ThreadSanitizer, the
# core tests under AddressSanitizer and UndefinedBehaviorSanitizer, then the
# whole test suite, the database tests also against a Firebird server of the
# tests' own, which is stopped at the end. The run leaves the machine's
# Firebird as it was: that is checked last.
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
# What the machine's own Firebird keeps of SYSDBA, if it has one (a fresh
# machine has neither file). A machine server that runs may rewrite its
# security database by itself: then only its password file is compared.
security=/var/lib/firebird/3.0/system/security3.fdb
pgrep -x firebird >/dev/null 2>&1 && security=""
machine_firebird() {
  local f
  for f in $security /etc/firebird/3.0/SYSDBA.password; do
    if [ -e "$f" ]; then echo "$f $(sha256sum < "$f")"; else echo "$f absent"; fi
  done
}
before=$(machine_firebird)
# The PostgreSQL test servers of this run live in folders made after this.
started=$(mktemp)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
bash "$root/scripts/fuzz.sh"
bash "$root/scripts/tsan.sh"
bash "$root/scripts/asan.sh"
eval "$(bash "$root/scripts/firebird-test-server.sh" start)"
trap 'bash "$root/scripts/firebird-test-server.sh" stop "$TALVIK_TEST_FB_ROOT"' EXIT
status=0
# The tests choose their locale through LANG (ru_RU.UTF-8, and C.UTF-8 for
# the ".InCLocale" runs): nothing of the caller's may override it.
unset LC_ALL LC_MESSAGES LC_NUMERIC LC_TIME LC_COLLATE LC_CTYPE LANGUAGE
(cd "$root/build" && ctest --output-on-failure --timeout 600 -j "$(nproc)") ||
  { status=$?; echo "scripts/test.sh: the test suite failed (CTest lists the failed tests above)" >&2; }
bash "$root/scripts/firebird-test-server.sh" stop "$TALVIK_TEST_FB_ROOT"
trap - EXIT
bash "$root/scripts/package-test.sh" || { status=$?; echo "scripts/test.sh: the package test failed" >&2; }
leftover=$(pgrep -af "$root/build/firebird-server/usr/sbin/firebird" || true)
clean=1
if [ -n "$leftover" ]; then
  echo "a test Firebird server is still running: $leftover" >&2
  clean=0
fi
leftover=$(find /tmp -maxdepth 1 -name 'talvik-pg.*' -newer "$started" 2>/dev/null || true)
rm -f "$started"
if [ -n "$leftover" ]; then
  echo "a test PostgreSQL server was left behind: $leftover" >&2
  clean=0
fi
if [ "$(machine_firebird)" != "$before" ]; then
  echo "the machine's Firebird security database or SYSDBA password changed" >&2
  clean=0
fi
[ "$clean" -eq 1 ] && echo "The machine's Firebird is as it was, and no test server is left running."
[ "$status" -eq 0 ] && [ "$clean" -eq 1 ]
