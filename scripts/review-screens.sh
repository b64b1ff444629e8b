#!/usr/bin/env bash
# Pictures of the programs' windows for a person to review, taken on a
# private 1024 by 768 X server with openbox, in the operators' locale
# (ru_RU.UTF-8) and keyboard group (Russian), as they are and at 1.5 scale
# (FOLDER/x1 and FOLDER/x1.5). The tests that take them need the Firebird
# test server:
#   eval "$(bash scripts/firebird-test-server.sh start)"
#   bash scripts/review-screens.sh FOLDER
source "$(dirname "$0")/on-error.sh"
root=$(cd "$(dirname "$0")/.." && pwd)
bin="$root/build/bin"
out=$(realpath -m "${1:?a folder for the pictures}")
tmp=$(mktemp -d)
xvfb="" wm=""
trap 'kill $wm $xvfb 2>/dev/null; rm -rf "$tmp"' EXIT
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
until [ -s "$tmp/display" ]; do kill -0 "$xvfb" || exit 1; sleep 0.1; done
export DISPLAY=":$(cat "$tmp/display")" QT_QPA_PLATFORM=xcb LANG=ru_RU.UTF-8
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
# The operators' keyboard once openbox holds the server (Xvfb resets its
# keyboard when its last client leaves): us,ru with the Russian group active.
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do kill -0 "$wm" || exit 1; sleep 0.1; done
python3 "$root/tests/keyboard_group.py" ru
status=0
run() {  # a failing check is told, and the other pictures are still taken
  "$@" || { echo "review-screens: $* failed" >&2; status=1; }
}
for scale in 1 1.5; do
  export QT_SCALE_FACTOR=$scale TALVIK_SCREENSHOTS="$out/x$scale"
  mkdir -p "$TALVIK_SCREENSHOTS"
  run "$bin/test_station_ui" --gtest_filter='StationUi.ScreenshotsForReview:StationUi.TheDevicesGridKeepsItsWholeFrame:StationUi.TheStatusBarKeepsTheFirstPanelWhole:StationUi.TheHoursDialogFitsTheScreen'
  run "$bin/test_reports" --gtest_filter=ReportsForm.ScreenshotsForReview
  run "$bin/test_viewer" --gtest_filter='ViewerForm.TheChainTotalIsTheSumOfTheSitesAndUnreachableSitesAreNamed:ViewerForm.TheBottomPanelsControlsAreNeitherCutNorCovered'
  run "$bin/test_configurator" --gtest_filter=Configurator.WindowAsDrawn
  run "$bin/test_desktop_ui"  # on an X server of its own
done
echo "pictures in $out"
exit $status
