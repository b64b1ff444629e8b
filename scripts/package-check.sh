#!/usr/bin/env bash
# The package as a site gets it:
#   bash scripts/package-check.sh talvik_VERSION_amd64.deb
# apt-get installs it with what it needs from Debian, each installed program
# answers --version (with no display), the installed station runs without a
# window against the installed simulator until records are in its database,
# and apt-get purge leaves no file of the package behind. Needs root. Runs
# on a machine with build tools as well as on a bare one: it needs nothing
# but the package and this folder's demo.scenario, demo-devices.sql,
# on-error.sh and http-get.sh. A machine that has the package installed for
# real is left alone; the talvik user is removed again when it was not there
# before.
source "$(dirname "$0")/on-error.sh"
source "$(dirname "$0")/http-get.sh"
here=$(cd "$(dirname "$0")" && pwd)
deb=$(realpath "$1")
export DEBIAN_FRONTEND=noninteractive
if dpkg -s talvik >/dev/null 2>&1; then
  echo "package check skipped: talvik is installed on this machine, and the check would purge it"
  exit 0
fi

had_user=0; getent passwd talvik >/dev/null && had_user=1
work=$(mktemp -d)
sim=""
station=""
cleanup() {
  [ -n "$station" ] && kill "$station" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  dpkg -s talvik >/dev/null 2>&1 && apt-get purge -y -qq talvik >/dev/null
  [ "$had_user" -eq 1 ] || { getent passwd talvik >/dev/null && deluser --quiet --system talvik >/dev/null 2>&1; } || true
  rm -rf "$work"
}
trap cleanup EXIT

apt_get() {  # LOG ARGS...: apt-get, its output kept in LOG, shown when it fails; the package's own lines shown
  local log=$1
  shift
  apt-get "$@" >"$log" 2>&1 || { cat "$log"; return 1; }
  grep '^talvik: ' "$log" || true
}
apt_get "$work/update.log" update
apt_get "$work/install.log" install -y "$deb"
for p in Talvik2 TalvikReport Talvik2cfg talvik-reg talvik-dbinit talvik-report talvik-hub-init talvik-devsim; do
  env -u DISPLAY -u WAYLAND_DISPLAY "/usr/bin/$p" --version
done
test -s /var/lib/talvik/Talvik.gdb  # the service's database, made by the package
# Its backup and restore, with the installed tool and what it needs from Debian.
mkdir "$work/backups"
/usr/bin/talvik-dbinit --backup "$work/backups" /var/lib/talvik/Talvik.gdb >/dev/null
/usr/bin/talvik-dbinit --restore "$work/backups/talvik-$(date +%F).fbk" "$work/restored.gdb" >/dev/null
test -s "$work/restored.gdb"
dpkg -L talvik > "$work/files"

# The installed station as a user runs it, in folders of this check's own.
export HOME="$work" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" XDG_STATE_HOME="$work/state" \
  XDG_RUNTIME_DIR="$work/run"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
db="$XDG_DATA_HOME/Ostrel/Talvik2/Talvik.gdb"
/usr/bin/talvik-devsim --scenario "$here/demo.scenario" --write-ports-conf >"$work/sim.log" 2>&1 &
sim=$!
for _ in $(seq 1 100); do [ -s "$XDG_CONFIG_HOME/Ostrel/ports.conf" ] && break; sleep 0.1; done

# A first start makes the database; the devices are then added to it.
/usr/bin/Talvik2 --no-window >"$work/first.log" 2>&1 &
station=$!
for _ in $(seq 1 100); do [ -s "$db" ] && break; sleep 0.2; done
kill -TERM "$station"; wait "$station" || true; station=""
test -s "$db" || { echo "the installed station did not make its database"; cat "$work/first.log"; exit 1; }
isql-fb -q -user SYSDBA -ch UTF8 "$db" <"$here/demo-devices.sql" >/dev/null

# The station uploads once a minute; its HTTP API (loopback, no token) says
# when an upload went through.
port=$((20000 + RANDOM % 20000))
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
/usr/bin/talvik-reg add 'HKLM\SOFTWARE\Ostrel\Talvik2\Common' /v HttpPort /t REG_DWORD /d "$port" /f >/dev/null
/usr/bin/Talvik2 --no-window >"$work/station.log" 2>&1 &
station=$!
for _ in $(seq 1 180); do
  http_get "$port" /api/v1/health 2>/dev/null | grep -q '"last_upload_ok": *true' && break
  kill -0 "$station" 2>/dev/null || break
  sleep 1
done
kill -TERM "$station"
wait "$station" || { echo "the installed station did not stop cleanly"; cat "$work/station.log"; exit 1; }
station=""
records=$(isql-fb -q -user SYSDBA "$db" <<< "SELECT COUNT(*) FROM COUNTERS;" | awk 'NF==1 && $1 ~ /^[0-9]+$/ {print $1}')
echo "the installed station wrote ${records:-0} records"
[ "${records:-0}" -gt 0 ] || { cat "$work/station.log"; exit 1; }
# The installed report tool reads those records, and writes its PDF and XLSX with what the package brings.
/usr/bin/talvik-report --kind day-10min --database "$db" --format csv | grep -q '"Дата/Время";"Проходы"'
for f in pdf xlsx; do
  /usr/bin/talvik-report --kind day-hours --database "$db" --output "$work/today.$f" 2>/dev/null
  test -s "$work/today.$f"
done
echo "the installed talvik-report wrote CSV, PDF and XLSX"
# The scheduled reports: the timers installed and left disabled, and a schedule run by the installed tool.
grep -qx /usr/lib/systemd/system/talvik-report.timer "$work/files"
grep -qx /usr/lib/systemd/user/talvik-report.timer "$work/files"
grep -qx /usr/lib/systemd/system/talvik-hub-retention.timer "$work/files"
grep -qx /usr/lib/systemd/system/talvik-hub-watch.timer "$work/files"
grep -qx /usr/bin/talvik-hub-watch "$work/files"
grep -qx /usr/share/talvik/prometheus/talvik-hub-alerts.yml "$work/files"
if [ -d /run/systemd/system ] && systemctl is-enabled --quiet talvik-report.timer; then
  echo "talvik-report.timer was enabled by the package"; exit 1
fi
printf '[today]\nkind = day-hours\ndatabase = %s\nwhen = daily 00:00\nformat = csv\nfolder = scheduled\n' "$db" >"$work/schedule.ini"
/usr/bin/talvik-report --schedule "$work/schedule.ini"
test -s "$work/scheduled/today-$(date -d yesterday +%F).csv"
echo "the installed talvik-report ran a schedule"
kill "$sim"; wait "$sim" 2>/dev/null || true; sim=""

apt_get "$work/purge.log" purge -y talvik
left=()
while read -r f; do
  if [ -L "$f" ] || { [ -e "$f" ] && { [ ! -d "$f" ] || [[ "$f" == *talvik* ]]; }; }; then left+=("$f"); fi
done < "$work/files"
[ -e /var/lib/talvik ] && left+=(/var/lib/talvik)
[ ${#left[@]} -eq 0 ] || { printf 'left after purge: %s\n' "${left[@]}"; exit 1; }
echo "package: installed with what it needs, ran, wrote records, purged without a trace"
