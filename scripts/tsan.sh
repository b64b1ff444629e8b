#!/usr/bin/env bash
# Builds the tests that share data between threads with ThreadSanitizer into
# build-tsan/ and runs them; any report fails the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
tests=(test_archive test_station_core)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIK_TSAN=ON -DTALVIK_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$(nproc)" --target "${tests[@]}"
for t in "${tests[@]}"; do
  # The embedded Firebird engine nests more locks than the deadlock detector
  # can follow (it aborts); data races are still reported everywhere.
  TSAN_OPTIONS="halt_on_error=1 detect_deadlocks=0 suppressions=$root/tests/tsan.supp" QT_QPA_PLATFORM=offscreen \
    "$root/build-tsan/bin/$t" --gtest_filter='*Thread*:*Safely*:*Concurrent*'
done
