#!/usr/bin/env bash
# A PostgreSQL 15 server of the tests' own: a cluster made by initdb in a
# temporary folder, listening on a free port of 127.0.0.1 and on a unix
# socket in that folder, its superuser's password made up for it (scram).
# The machine's own clusters and services are never touched. As root the
# server runs as the unprivileged user nobody, which owns the folder
# (PostgreSQL refuses to run as root).
#
#   eval "$(bash scripts/postgres-test-server.sh start)"   # prints the settings the tests read
#   bash scripts/postgres-test-server.sh stop "$TALVIK_TEST_PG_ROOT"
#   bash scripts/postgres-test-server.sh halt|run ROOT     # stop and start the same server again
#   bash scripts/postgres-test-server.sh watch ROOT PID    # stop and remove it when PID ends
#   bash scripts/postgres-test-server.sh tls ROOT          # TLS with a certificate of a test CA (ROOT/tls/ca.crt)
#                                                          # for 127.0.0.1 and localhost; ROOT/tls/other-ca.crt
#                                                          # is a CA that did not sign it. Takes effect at the next run.
source "$(dirname "$0")/on-error.sh"
bin=/usr/lib/postgresql/15/bin
superuser=talvik_test

as_owner() {  # runs a server program as the folder's owner
  if [ "$(id -u)" -eq 0 ]; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups --inh-caps=-all env HOME=/tmp "$@"
  else
    "$@"
  fi
}

setup() {
  [ -x "$bin/initdb" ] || { echo "PostgreSQL 15 is missing: run scripts/install-deps.sh" >&2; return 1; }
  local r port password
  r=$(mktemp -d /tmp/talvik-pg.XXXXXX)
  chmod 700 "$r"
  mkdir "$r/socket"
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  password=$(head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077
   echo "$password" > "$r/superuser.password"
   echo "*:*:*:$superuser:$password" > "$r/pgpass")
  echo "$port" > "$r/port"
  [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$r"
  as_owner "$bin/initdb" -D "$r/data" -U "$superuser" --pwfile="$r/superuser.password" \
    --auth-local=scram-sha-256 --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 >"$r/initdb.log" 2>&1 ||
    { cat "$r/initdb.log" >&2; return 1; }
  # A test server keeps nothing across a crash: no flushes to disk.
  cat >> "$r/data/postgresql.conf" <<EOF
port = $port
listen_addresses = '127.0.0.1'
unix_socket_directories = '$r/socket'
fsync = off
synchronous_commit = off
full_page_writes = off
log_min_messages = warning
EOF
  echo "$r"
}

run() {
  local r=$1
  as_owner "$bin/pg_ctl" -D "$r/data" -l "$r/server.log" -w -t 60 start >/dev/null ||
    { echo "the test PostgreSQL server did not start: $(cat "$r/server.log")" >&2; return 1; }
}

halt() {
  local r=$1
  [ -f "$r/data/postmaster.pid" ] || return 0
  as_owner "$bin/pg_ctl" -D "$r/data" -m fast -w -t 60 stop >/dev/null
}

watch() {  # ROOT PID: once PID has ended, stops and removes the server it left (a test killed before its cleanup)
  local r=$1 pid=$2
  echo "$pid" > "$r/owner"
  setsid bash -c 'tail --pid="$1" -f /dev/null
                  [ "$(cat "$3/owner" 2>/dev/null)" = "$1" ] && bash "$2" stop "$3"' _ "$pid" "$0" "$r" \
    </dev/null >/dev/null 2>&1 &
}

tls() {  # ROOT: a test CA, the server's certificate signed by it, and a second CA that signed nothing here
  local r=$1 t=$1/tls
  mkdir -p "$t"
  (umask 077
   for ca in ca other-ca; do
     openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Talvik test $ca" \
       -keyout "$t/$ca.key" -out "$t/$ca.crt" >/dev/null 2>&1
   done
   openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$t/server.key" -out "$t/server.csr" >/dev/null 2>&1
   printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$t/san.ext"
   openssl x509 -req -in "$t/server.csr" -CA "$t/ca.crt" -CAkey "$t/ca.key" -CAcreateserial -days 2 \
     -extfile "$t/san.ext" -out "$t/server.crt" >/dev/null 2>&1)
  chmod 644 "$t/ca.crt" "$t/other-ca.crt"
  chmod 755 "$t"
  [ "$(id -u)" -eq 0 ] && chown -R nobody:nogroup "$t"
  printf "ssl = on\nssl_cert_file = '%s'\nssl_key_file = '%s'\n" "$t/server.crt" "$t/server.key" >> "$r/data/postgresql.conf"
}

case "${1:-}" in
  start)
    r=$(setup)
    run "$r"
    echo "export TALVIK_TEST_PG_ROOT=$r"
    echo "export TALVIK_TEST_PG_URI=postgresql://$superuser@127.0.0.1:$(cat "$r/port")/postgres"
    echo "export TALVIK_TEST_PG_PASSFILE=$r/pgpass"
    ;;
  setup) setup ;;
  run) run "$2" ;;
  halt) halt "$2" ;;
  watch) watch "$2" "$3" ;;
  tls) tls "$2" ;;
  stop)
    halt "$2"
    case "$2" in /tmp/talvik-pg.*) rm -rf "$2" ;; esac
    ;;
  *) echo "usage: $0 start | stop ROOT | setup | run ROOT | halt ROOT | watch ROOT PID | tls ROOT" >&2; exit 2 ;;
esac
