#!/usr/bin/env bash
# Sets up a fresh machine and runs every test: dependencies, build, the
# fuzzers for a bounded time, the thread tests under ThreadSanitizer, then
# the whole test suite, the database tests also against a local Firebird server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"
bash "$root/scripts/fuzz.sh"
bash "$root/scripts/tsan.sh"
eval "$(bash "$root/scripts/firebird-server.sh")"
cd "$root/build"
ctest --output-on-failure --timeout 600 -j "$(nproc)"
