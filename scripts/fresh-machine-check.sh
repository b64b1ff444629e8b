#!/usr/bin/env bash
# Proves the README's two commands and the package on fresh Debian 12 roots,
# as a new user and a new site would meet them:
#   1. a root made with mmdebstrap (Debian's essential packages, apt and git,
#      from the machine's configured Debian mirror) with this repository's
#      HEAD cloned into it; there, exactly as the README gives them,
#      `bash scripts/test.sh`, then `bash scripts/run.sh` until the
#      demonstration's database holds records (asked through the
#      demonstration's HTTP API), then stopped by its process group;
#   2. a second fresh root with nothing but the package that step 1 built:
#      scripts/package-check.sh installs it with apt-get, runs it and purges it.
# Each root gets what a booted machine has (/proc, /sys, /dev, /run, the
# host's name resolution); the mounts are undone and the roots removed
# whatever happens. Needs root. Used by CI (.ci/run); run it locally the same
# way: sudo bash scripts/fresh-machine-check.sh
# With --run-only it proves only `bash scripts/run.sh` on a fresh root; with
# --package DEB only the second root, for that package.
source "$(dirname "$0")/on-error.sh"
source "$(dirname "$0")/http-get.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "the fresh-machine check needs root (mmdebstrap, chroot, mounts)" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
if ! command -v mmdebstrap >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
fi

base=$(mktemp -d /var/tmp/talvik-fresh.XXXXXX)
demo_port=8470
demo=""
timings=()

stop_processes_in() {  # ROOT: every process whose root directory is ROOT
  local p pids=()
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && pids+=("${p#/proc/}")
  done
  [ ${#pids[@]} -eq 0 ] || kill -KILL "${pids[@]}" 2>/dev/null || true
}

leave_root() {  # ROOT: its processes ended, its mounts undone, then the folder removed
  local r=$1 m
  stop_processes_in "$r"
  findmnt -rn -o TARGET | grep "^$r/" | sort -r | while read -r m; do
    umount "$m" 2>/dev/null || umount -l "$m"
  done
  if findmnt -rn -o TARGET | grep -q "^$r/"; then
    echo "still mounted under $r: not removed" >&2
    return 1
  fi
  rm -rf --one-file-system "$r"
}

cleanup() {
  local status=$? r pids
  [ -n "$demo" ] && kill -KILL -- "-$demo" 2>/dev/null || true
  # mmdebstrap or a command still at work on a root (an interrupted run) ends first.
  pids=$(pgrep -f -- "$base/" || true)
  if [ -n "$pids" ]; then
    kill -TERM $pids 2>/dev/null || true
    for _ in $(seq 1 50); do pgrep -f -- "$base/" >/dev/null || break; sleep 0.2; done
    pids=$(pgrep -f -- "$base/" || true)
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  fi
  for r in "$base"/*-root; do [ -d "$r" ] && { leave_root "$r" || status=1; }; done
  rm -rf --one-file-system "$base"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

make_root() {  # ROOT [PACKAGES]: a fresh Debian 12 of the apt variant, entered as a booted machine would be
  local r=$1
  mmdebstrap --variant=apt ${2:+--include=$2} bookworm "$r" </dev/null >"$r.log" 2>&1 &
  wait $! || { cat "$r.log" >&2; return 1; }
  mount -t proc proc "$r/proc"
  mount --rbind /sys "$r/sys" && mount --make-rslave "$r/sys"
  mount --rbind /dev "$r/dev" && mount --make-rslave "$r/dev"
  mount -t tmpfs -o mode=0755 tmpfs "$r/run"
  cp /etc/resolv.conf /etc/hosts "$r/etc/"
}

# The environment of root logged in on the fresh machine.
login=(/usr/bin/env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=dumb LANG=C.UTF-8
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)

# Long steps run in the background and are waited for, so that a TERM to
# this script is handled at once: the cleanup then ends what runs in the roots.
in_root() {  # ROOT COMMAND: COMMAND run by bash in ROOT as root logged in there would
  chroot "$1" "${login[@]}" \
    ${FUZZ_SECONDS:+FUZZ_SECONDS=$FUZZ_SECONDS} ${TALVIK_OUTAGE_SECONDS:+TALVIK_OUTAGE_SECONDS=$TALVIK_OUTAGE_SECONDS} \
    bash -c "$2" </dev/null &
  wait $!
}

part() {  # NAME COMMAND...: runs a part of the check and keeps how long it took
  local name=$1 start=$SECONDS
  shift
  echo
  echo "=== $name ($(date +%T))"
  "$@"
  timings+=("$(printf '%-58s %4d s' "$name" $((SECONDS - start)))")
}

# Whether COMMAND... succeeds within SECONDS, while the demonstration runs.
while_demonstration_runs() {  # SECONDS COMMAND...
  local i
  for ((i = 0; i < $1; i++)); do
    "${@:2}" && return 0
    kill -0 "$demo" 2>/dev/null || return 1
    sleep 1
  done
  return 1
}

demonstration_writes_records() {  # ROOT
  local r=$1 log=$base/run.log counts=""
  local query="/api/v1/counts?from=$(date -d '-8 days' +%F)&to=$(date -d tomorrow +%F)&step=day"
  setsid chroot "$r" "${login[@]}" bash -c 'cd /root/talvik && bash scripts/run.sh' </dev/null >"$log" 2>&1 &
  demo=$!  # setsid made it the leader of a process group of its own
  answers() { http_get "$demo_port" /api/v1/health >/dev/null 2>&1; }
  holds_records() {
    counts=$(http_get "$demo_port" "$query" 2>/dev/null || true)
    grep -q '"start"' <<< "$counts"
  }
  # First the station's API answers (after run.sh has installed and built
  # what it needs), then the first upload a minute after polling starts.
  while_demonstration_runs 1800 answers && while_demonstration_runs 180 holds_records || true
  kill -TERM -- "-$demo" 2>/dev/null || true
  wait "$demo" || true
  demo=""
  cat "$log"
  if ! grep -q '"start"' <<< "$counts"; then
    echo "the demonstration wrote no records; its last answer: ${counts:-none}" >&2
    return 1
  fi
  echo "the demonstration's database holds records: ${counts:0:300}"
}

build_root=$base/build-root
package_root=$base/package-root
mode=${1:-all}
case "$mode" in
  all | --run-only) ;;
  --package) deb=$(realpath "$2") ;;
  *) echo "usage: $0 [--run-only | --package DEB]" >&2; exit 2 ;;
esac
if [ "$mode" != --package ]; then
  echo "fresh-machine check of $(git -C "$root" rev-parse --short HEAD) in $base"
  part "fresh root (mmdebstrap --variant=apt, git)" make_root "$build_root" git
  part "clone" git clone -q --no-hardlinks "$root" "$build_root/root/talvik"
  [ "$mode" = --run-only ] || part "bash scripts/test.sh" in_root "$build_root" 'cd /root/talvik && bash scripts/test.sh'
  part "bash scripts/run.sh until records are written" demonstration_writes_records "$build_root"
  if [ "$mode" = all ]; then
    deb=$(ls "$build_root"/root/talvik/build/talvik_*_amd64.deb)
    cp "$deb" "$base/"
    deb="$base/$(basename "$deb")"
  fi
  part "build root removed" leave_root "$build_root"
fi

if [ "$mode" != --run-only ]; then
  part "bare root (mmdebstrap --variant=apt)" make_root "$package_root"
  mkdir "$package_root/root/check"
  cp "$deb" "$package_root/root/"
  cp "$root"/scripts/{package-check.sh,on-error.sh,http-get.sh,demo.scenario,demo-devices.sql} "$package_root/root/check/"
  part "package: install, run, purge" in_root "$package_root" "bash /root/check/package-check.sh /root/$(basename "$deb")"
  part "package root removed" leave_root "$package_root"
fi

echo
echo "=== the fresh-machine check passed; its parts took:"
printf '%s\n' "${timings[@]}"
