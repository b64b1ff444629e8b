#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (address and undefined-behaviour
# sanitizers) into build-fuzz/ and runs each for a bounded time. Any crash,
# leak or hang fails the script; the crashing input is left in build-fuzz/.
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-30}
cmake -S "$root" -B "$root/build-fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_COMPILER=clang++ -DTALVIK_FUZZ=ON -DTALVIK_BENCH=OFF >/dev/null
fuzzers=$(sed -n 's/^talvik_fuzzer(\([a-z_0-9]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt")
# shellcheck disable=SC2086
cmake --build "$root/build-fuzz" -j "$(nproc)" --target $fuzzers
for f in $fuzzers; do
  dirs=("$root/build-fuzz/corpus/${f#fuzz_}")
  mkdir -p "${dirs[0]}"
  [ -d "$root/fuzz/corpus/${f#fuzz_}" ] && dirs+=("$root/fuzz/corpus/${f#fuzz_}")
  echo "fuzzing $f for ${seconds}s"
  (cd "$root/build-fuzz" && QT_QPA_PLATFORM=offscreen "./bin/$f" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=0 "${dirs[@]}" 2>&1 | tail -n 3; exit "${PIPESTATUS[0]}")
done
