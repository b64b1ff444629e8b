#!/usr/bin/env bash
# A Firebird 3 server of the tests' own: the server program unpacked from
# Debian's package into build/ (never installed, so no system service), its
# configuration, security database (made from the package's security.sql)
# and lock files in a temporary folder, a free port on 127.0.0.1 and a
# SYSDBA password made up for it. Nothing of the machine's Firebird changes.
#
#   eval "$(bash scripts/firebird-test-server.sh start)"   # prints the settings the tests read
#   bash scripts/firebird-test-server.sh stop "$TALVIK_TEST_FB_ROOT"
#   bash scripts/firebird-test-server.sh halt|run ROOT     # stop and start the same server again
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
pkgdir="$root/build/firebird-server"
server="$pkgdir/usr/sbin/firebird"
lib=/usr/lib/x86_64-linux-gnu/firebird/3.0

unpack() {
  [ -x "$server" ] && return
  mkdir -p "$pkgdir"
  (cd "$pkgdir" && apt-get download firebird3.0-server >/dev/null 2>&1) ||
    { [ "$(id -u)" -eq 0 ] && apt-get update -qq && (cd "$pkgdir" && apt-get download firebird3.0-server >/dev/null); }
  dpkg-deb -x "$pkgdir"/firebird3.0-server_*.deb "$pkgdir"
}

env_for() {  # the engine and server of this root
  echo "FIREBIRD=$1 FIREBIRD_LOCK=$1/lock FIREBIRD_TMP=$1/tmp"
}

setup() {
  unpack
  local r port
  r=$(mktemp -d /tmp/talvik-fb.XXXXXX)
  chmod 755 "$r"
  for e in plugins UDF firebird.msg plugins.conf; do ln -s "$lib/$e" "$r/$e"; done
  # The character sets are found only in a module that really lies under the root.
  mkdir -p "$r/intl" "$r/lock" "$r/tmp"
  cp "$lib/intl/libfbintl.so" "$lib/intl/fbintl.conf" "$r/intl/"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$r/firebird.conf" <<EOF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
ServerMode = Super
SecurityDatabase = $r/security3.fdb
EOF
  echo "security.db = $r/security3.fdb" > "$r/databases.conf"
  (umask 077; head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$r/sysdba.password")
  env $(env_for "$r") isql-fb -q <<< "CREATE DATABASE '$r/security3.fdb';" >&2
  env $(env_for "$r") isql-fb -q -user SYSDBA -i "$pkgdir/usr/share/firebird/3.0/security.sql" "$r/security3.fdb" >&2
  env $(env_for "$r") isql-fb -q -user SYSDBA "$r/security3.fdb" >&2 <<< \
    "CREATE OR ALTER USER SYSDBA PASSWORD '$(cat "$r/sysdba.password")' USING PLUGIN Srp; COMMIT;"
  echo "$port" > "$r/port"
  echo "$r"
}

run() {
  local r=$1 port
  port=$(cat "$r/port")
  env $(env_for "$r") setsid "$server" </dev/null >"$r/server.log" 2>&1 &
  echo $! > "$r/server.pid"
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the test Firebird server did not start: $(cat "$r/server.log")" >&2
  return 1
}

halt() {
  local r=$1 pid
  [ -s "$r/server.pid" ] || return 0
  pid=$(cat "$r/server.pid")
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  rm -f "$r/server.pid"
}

case "${1:-}" in
  start)
    r=$(setup)
    run "$r"
    echo "export TALVIK_TEST_FB_ROOT=$r"
    echo "export TALVIK_TEST_FB_SERVER=127.0.0.1/$(cat "$r/port")"
    echo "export TALVIK_TEST_FB_PASSWORD_FILE=$r/sysdba.password"
    ;;
  setup) setup ;;
  run) run "$2" ;;
  halt) halt "$2" ;;
  stop)
    halt "$2"
    case "$2" in /tmp/talvik-fb.*) rm -rf "$2" ;; esac
    ;;
  *) echo "usage: $0 start | stop ROOT | setup | run ROOT | halt ROOT" >&2; exit 2 ;;
esac
