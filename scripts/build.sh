#!/usr/bin/env bash
# Configures and builds the programs, tools and tests into build/.
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j "$(nproc)"
