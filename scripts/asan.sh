#!/usr/bin/env bash
# Builds the core tests (no widgets: platform, settings, device, simulator,
# database, station core and the headless station) and the report window's
# tests (their data sets outlive or die before their views) with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ and runs
# them; any report fails the script.
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
tests=(test_platform test_settings test_device_link test_serial_ports test_simulator test_archive
       test_database test_station_core test_station_headless test_reports)
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIK_ASAN=ON -DTALVIK_BENCH=OFF >/dev/null
cmake --build "$root/build-asan" -j "$(nproc)" --target "${tests[@]}" Talvik2 talvik-reg
for t in "${tests[@]}"; do
  # Leaks are not looked for: the Firebird engine keeps its caches until the process ends.
  ASAN_OPTIONS="detect_leaks=0 halt_on_error=1" UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
    QT_QPA_PLATFORM=offscreen "$root/build-asan/bin/$t"
done
