#!/usr/bin/env bash
# Inside a private X server (viewer-demo.sh --screenshots): a window manager,
# TalvikReport, the clicks a person makes to build the year by month over
# every site side by side, and the screen saved as PNG pictures.
source "$(dirname "$0")/on-error.sh"
here=$(cd "$(dirname "$0")" && pwd)
bin=$TALVIK_DEMO_BIN
shots=$TALVIK_DEMO_SHOTS
openbox >/dev/null 2>&1 &
wm=$!
for _ in $(seq 1 100); do  # the window manager in place before the window maps
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
  sleep 0.1
done
cd "$XDG_CONFIG_HOME"  # a stray click on "Сохранить" writes there, not in the caller's folder
"$bin/TalvikReport" &
viewer=$!
trap 'kill $viewer $wm 2>/dev/null; wait $viewer $wm 2>/dev/null || true' EXIT
win=$(xdotool search --sync --onlyvisible --name "Статистика посещений" | head -1)
xdotool windowsize --sync "$win" 1000 700 || true
xdotool windowmove --sync "$win" 10 10 || true
sleep 1
# The window's inside on the screen, without the window manager's frame.
info=$(xwininfo -id "$win")
X=$(awk '/Absolute upper-left X/ {print $4}' <<<"$info")
Y=$(awk '/Absolute upper-left Y/ {print $4}' <<<"$info")
WIDTH=$(awk '/Width:/ {print $2}' <<<"$info")
HEIGHT=$(awk '/Height:/ {print $2}' <<<"$info")
shot() { xwd -root -silent | python3 "$here/xwd-to-png.py" "$shots/$1"; }
click() { xdotool mousemove "$1" "$2" click 1; sleep 0.7; }
# The bottom panel's controls keep their places in a panel centred on the window.
panel_x=$((X + (WIDTH - 618) / 2 - 4))
panel_y=$((Y + HEIGHT - 178 + 4))
click $((panel_x + 120)) $((panel_y + 39))  # the site box: "Все объекты" is its first entry
xdotool key Home Return
sleep 1
click $((panel_x + 212)) $((panel_y + 39))  # "По объектам"
click $((panel_x + 572)) $((panel_y + 90))  # "Построить"
# The box naming the site that cannot be reached, read by its own window:
# the root window shows a dialog of another visual as black.
box=$(xdotool search --sync --onlyvisible --name "Построение отчета" | head -1)
sleep 1
xwd -id "$box" -silent | python3 "$here/xwd-to-png.py" "$shots/viewer-demo-unreached.png"
xdotool key Return
sleep 1
shot viewer-demo-table.png
click $((X + 110)) $((Y + HEIGHT - 178 - 10))  # the "Диаграмма" tab
shot viewer-demo-chart.png
