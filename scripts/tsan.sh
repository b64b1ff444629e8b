#!/usr/bin/env bash
# Builds the tests that share data between threads with ThreadSanitizer into
# build-tsan/ and runs them; any report fails the script. The poll lines
# (several side by side, stopped and resumed) are covered by the core's
# thread tests (test_station_core *Thread*). The window's
# polling path (preparation, refreshes and uploads while the poll thread
# runs, and the settings dialog's hold with jobs still on the worker) is
# covered by the unattended-station tests, with a database on a server of
# their own too; work that windows hand to other threads by the platform's
# hand-off tests and the report window's builds; the pusher to the hub (its
# thread, nudges, stops and status reports) by the hub push tests. Test
# support starts its servers with fork and exec (testsupport/RunProgram.h),
# which the sanitizer follows.
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
declare -A filters=(
  [test_platform]='*Handoff*'
  [test_reports]='*UnderWay*:*SlowLink*'
  [test_archive]='*Thread*:*Safely*:*Concurrent*'
  [test_configurator]='*'
  [test_station_core]='*Thread*:*Safely*:*Concurrent*:*Applying*:StationApiLimits.*'
  [test_hub_push]='HubPush.*'
  [test_station_unattended]='*SecondClick*:*SettingsCommand*:*PollingOff*:*FailingUpload*:*StillRunning*:*ShutdownWhile*:*Hangup*:*SettingsDialogConnects*:*DeviceWork*:*ReportWindowBuilds*:*GoesAway*:*LostDatabase*'
)
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTALVIK_TSAN=ON -DTALVIK_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$(nproc)" --target "${!filters[@]}"
for t in "${!filters[@]}"; do
  # The embedded Firebird engine nests more locks than the deadlock detector
  # can follow (it aborts); data races are still reported everywhere.
  TALVIK_OUTAGE_SECONDS=5 TSAN_OPTIONS="halt_on_error=1 detect_deadlocks=0 die_after_fork=0 suppressions=$root/tests/tsan.supp" QT_QPA_PLATFORM=offscreen \
    "$root/build-tsan/bin/$t" --gtest_filter="${filters[$t]}"
done
