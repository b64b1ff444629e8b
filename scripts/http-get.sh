# Sourced: http_get PORT PATH prints the body of a GET from 127.0.0.1:PORT,
# with bash alone (a bare machine has no HTTP client). The body is read as
# long as its Content-Length says: a server may keep the connection open.
http_get() {
  local line length=0 body
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$2" >&3
  while IFS= read -r -t 10 line <&3; do
    line=${line%$'\r'}
    [ -z "$line" ] && break
    case "${line,,}" in content-length:*) length=${line#*:} && length=${length// /} ;; esac
  done
  body=$(timeout 10 head -c "$length" <&3) || true
  exec 3<&-
  printf '%s\n' "$body"
}
