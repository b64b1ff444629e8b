#!/usr/bin/env bash
# Builds the Debian package, checks it with lintian, installs it with apt-get,
# runs each installed program's --version, starts the installed station
# without a window against the simulator (a first start that makes its
# database, then a minute of polling that must write records), and removes
# the package again with apt-get purge. Needs root (apt-get); the talvik user
# and /var/lib/talvik that the package makes are removed again when they
# were not there before, so the machine is left as it was found.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "package test skipped: installing a package needs root"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
cd "$root/build"
rm -f talvik_*.deb
cpack -G DEB >/dev/null
deb=$(ls "$root"/build/talvik_*_amd64.deb)
lintian --fail-on error --suppress-tags maintainer-script-calls-systemctl,no-manual-page "$deb"

had_user=0; getent passwd talvik >/dev/null && had_user=1
had_data=0; [ -e /var/lib/talvik ] && had_data=1
work=$(mktemp -d)
sim=""
station=""
cleanup() {
  [ -n "$station" ] && kill "$station" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  dpkg -s talvik >/dev/null 2>&1 && apt-get purge -y -qq talvik >/dev/null
  [ "$had_user" -eq 1 ] || { getent passwd talvik >/dev/null && deluser --quiet --system talvik >/dev/null 2>&1; } || true
  [ "$had_data" -eq 1 ] || rm -rf /var/lib/talvik
  rm -rf "$work"
}
trap cleanup EXIT

apt-get install -y -qq "$deb" >/dev/null
for p in Talvik2 TalvikReport Talvik2cfg talvik-reg talvik-dbinit talvik-devsim; do
  "/usr/bin/$p" --version
done
test -s /var/lib/talvik/Talvik.gdb  # the service's database, made by the package

# The installed station as a user runs it, in folders of this test's own.
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
  XDG_RUNTIME_DIR="$work/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
db="$XDG_DATA_HOME/Ostrel/Talvik2/Talvik.gdb"
/usr/bin/talvik-devsim --scenario "$root/scripts/demo.scenario" --write-ports-conf >"$work/sim.log" 2>&1 &
sim=$!
sleep 1

/usr/bin/Talvik2 --no-window >"$work/first.log" 2>&1 &
station=$!
for _ in $(seq 1 100); do [ -s "$db" ] && break; sleep 0.2; done
sleep 1
kill -TERM "$station"; wait "$station"; station=""
test -s "$db" || { echo "the installed station did not make its database"; cat "$work/first.log"; exit 1; }

isql-fb -q -user SYSDBA -password plumbfrog -ch UTF8 "$db" <<'SQL'
EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Главный вход', 1, 1, 1, NULL);
EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Вход из паркинга', 2, 1, 1, NULL);
EXECUTE PROCEDURE SPC_UPDATE_DEVICES(0, 'Служебный вход', 3, 1, 1, NULL);
COMMIT;
SQL
/usr/bin/Talvik2 --no-window >"$work/station.log" 2>&1 &
station=$!
sleep 60
kill -TERM "$station"
wait "$station" || { echo "the installed station did not stop cleanly"; cat "$work/station.log"; exit 1; }
station=""
records=$(isql-fb -q -user SYSDBA -password plumbfrog "$db" <<< "SELECT COUNT(*) FROM COUNTERS;" | awk 'NF==1 && $1 ~ /^[0-9]+$/ {print $1}')
echo "the installed station wrote ${records:-0} records in a minute"
[ "${records:-0}" -gt 0 ] || { cat "$work/station.log"; exit 1; }

apt-get purge -y -qq talvik >/dev/null
for f in /usr/bin/Talvik2 /usr/share/talvik /usr/share/applications/Talvik2.desktop \
         /usr/lib/systemd/system/talvik-station.service /usr/share/man/man1/talvik-reg.1.gz; do
  [ ! -e "$f" ] || { echo "left after purge: $f"; exit 1; }
done
echo "package: built, lintian clean of errors, installed, ran, purged"
