#!/usr/bin/env bash
# Sets up a fresh machine and starts the counting station Talvik2.
# On a machine with no station configuration yet it first sets up a
# demonstration: the station database with three devices, a simulated line
# (talvik-devsim) serving them as COM1, and polling at start-up. With a
# configuration in place it changes nothing and just starts the station
# (and the simulated line, when the configuration is the demonstration's).
# The demonstration's station also serves its read-only HTTP API on
# 127.0.0.1:8470 (loopback only, no token).
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
bin="$root/build/bin"
config="${XDG_CONFIG_HOME:-$HOME/.config}/Ostrel"
marker="# talvik demonstration line"

db="$bin/DataBase/Talvik.gdb"
if ! "$bin/talvik-reg" query 'HKLM\SOFTWARE\Ostrel\Talvik2' >/dev/null 2>&1; then
  echo "No station configuration yet: setting up the demonstration."
  if [ ! -e "$db" ]; then
    "$bin/talvik-dbinit" "$db"
    isql-fb -q -user SYSDBA -ch UTF8 "$db" <"$root/scripts/demo-devices.sql" >/dev/null
  fi
  mkdir -p "$config"
  touch "$config/ports.conf"
  if ! grep -q "$marker" "$config/ports.conf"; then
    grep -v '^COM1=' "$config/ports.conf" > "$config/ports.conf.new" || true
    printf '%s\nCOM1=rfc2217://127.0.0.1:7201\n' "$marker" >> "$config/ports.conf.new"
    mv "$config/ports.conf.new" "$config/ports.conf"
  fi
  "$bin/talvik-reg" add 'HKLM\SOFTWARE\Ostrel\Talvik2\Common' /v AutoRead /t REG_DWORD /d 1 /f >/dev/null
  "$bin/talvik-reg" add 'HKLM\SOFTWARE\Ostrel\Talvik2\Common' /v HttpPort /t REG_DWORD /d 8470 /f >/dev/null
fi
# The station's default database, when the settings name no other and it is missing.
if ! "$bin/talvik-reg" query 'HKLM\SOFTWARE\Ostrel\Talvik2\Common' /v GDBPath >/dev/null 2>&1 && [ ! -e "$db" ]; then
  "$bin/talvik-dbinit" "$db"
fi

if grep -q "$marker" "$config/ports.conf" 2>/dev/null; then
  "$bin/talvik-devsim" --scenario "$root/scripts/demo.scenario" >/dev/null &
  sim=$!
  trap 'kill $sim 2>/dev/null || true' EXIT
  for _ in $(seq 1 50); do (exec 3<>/dev/tcp/127.0.0.1/7201) 2>/dev/null && break; sleep 0.1; done
fi
port=$("$bin/talvik-reg" query 'HKLM\SOFTWARE\Ostrel\Talvik2\Common' /v HttpPort 2>/dev/null | awk '$2 == "REG_DWORD" {print $3}')
if [ -n "$port" ]; then
  echo "The station's HTTP API: http://127.0.0.1:$((port))/api/v1/devices (and /api/v1/health, /api/v1/counts, /metrics)"
  echo "Its dashboard: http://127.0.0.1:$((port))/ and the door screen: http://127.0.0.1:$((port))/display#token=... (with no token set, any key opens them)"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: the station runs without a window (it still polls and writes the database). Stop it with Ctrl+C."
  export QT_QPA_PLATFORM=offscreen
fi
# The station's own exit status is the script's, not a failed step.
status=0
"$bin/Talvik2" || status=$?
exit "$status"
