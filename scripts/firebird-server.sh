#!/usr/bin/env bash
# Installs and starts a Firebird 3 server on 127.0.0.1:3050 for the tests
# that need one, with a SYSDBA password of this machine's own (written to
# build/fb-sysdba.password, readable by root only). Prints the two settings
# the tests read; source its output:  eval "$(bash scripts/firebird-server.sh)"
set -euo pipefail
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
if ! dpkg-query -W -f='${Status}' firebird3.0-server 2>/dev/null | grep -q 'install ok installed'; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y -qq firebird3.0-server >&2
fi
state="${XDG_STATE_HOME:-$HOME/.local/state}/talvik"
mkdir -p "$state"
pwfile="$state/fb-sysdba.password"
if ! (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; then
  umask 077
  head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' > "$pwfile"
  # Set the password through the embedded engine while no server holds the security database.
  echo "CREATE OR ALTER USER SYSDBA PASSWORD '$(cat "$pwfile")' USING PLUGIN Srp; COMMIT;" |
    $sudo isql-fb -q -user SYSDBA /var/lib/firebird/3.0/system/security3.fdb >&2
  $sudo runuser -u firebird -- /usr/sbin/fbguard -daemon -forever >&2
  for _ in $(seq 1 50); do
    (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null && break
    sleep 0.2
  done
  (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null || { echo "the Firebird server did not start" >&2; exit 1; }
fi
[ -s "$pwfile" ] || { echo "a server runs, but not one this script started ($pwfile is missing)" >&2; exit 1; }
echo "export TALVIK_TEST_FB_SERVER=127.0.0.1"
echo "export TALVIK_TEST_FB_PASSWORD_FILE=$pwfile"
