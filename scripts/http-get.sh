# Sourced: http_get PORT PATH prints the body of a GET from 127.0.0.1:PORT,
# with bash alone (a bare machine has no HTTP client).
http_get() {
  local reply
  exec 3<>"/dev/tcp/127.0.0.1/$1" || return 1
  printf 'GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n' "$2" >&3
  reply=$(timeout 10 cat <&3) || true
  exec 3<&-
  printf '%s\n' "${reply#*$'\r\n\r\n'}"
}
