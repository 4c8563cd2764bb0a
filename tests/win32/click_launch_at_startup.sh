#!/usr/bin/env bash
# Switches "Launch Vesk at startup" of the packaged app's settings page under wine, as a user does: the sidebar's
# "Settings", the page scrolled down a wheel step at a time until the switch is found, and a click on it. The
# window's place is taken from the screen (tests/win32/window_on_screen.py), the sidebar's within it is the app's
# own. The switch is found on the screen too: the page's switches (pills of the accent colour) stand in one
# column at the right, and "Launch Vesk at startup" is the one followed by the four of "Startup behavior" and
# "Automatic updates", the last of the page, at the row and card distances of the app's own layout. The caller
# checks what the app did (the Run value it writes). DISPLAY is the app's.
#   tests/win32/click_launch_at_startup.sh
set -euo pipefail
# The window's place and size (X, Y, WIDTH, HEIGHT, and the switches' column), once they have held for the given
# seconds. Under wine a window that has just come up may still be moved and resized: it shows at one place and size
# and takes its own a few seconds after its start has finished.
measure() {
  local now before= held=0
  for _ in $(seq 1 60); do
    now=$(import -display "$DISPLAY" -window root -depth 8 ppm:- | "$(dirname "${BASH_SOURCE[0]}")/window_on_screen.py")
    if [[ -n "$now" && "$now" == "$before" ]]; then
      held=$((held + 1))
    else
      held=0
    fi
    ((held >= $1)) && break
    before=$now
    sleep 1
  done
  [[ -n "$now" ]] || { echo "click_launch_at_startup: no window on the screen" >&2; exit 1; }
  read -r X Y WIDTH HEIGHT <<<"$now"
  column=$((X + WIDTH - 75))
}
measure 6
# Moves the pointer and waits until it got there; "--sync" to where the pointer already is would wait for a motion
# that never comes, so a move there goes one pixel aside.
move_to() {
  local at x=$1 y=$2
  at=$(xdotool getmouselocation | sed -n 's/^x:\([0-9]*\) y:\([0-9]*\).*/\1 \2/p')
  [[ "$at" != "$x $y" ]] || x=$((x + 1))
  xdotool mousemove --sync "$x" "$y"
}
# Under wine a press where the pointer already rests reaches the app late: the pointer comes from elsewhere first.
approach() {
  move_to $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  sleep 0.2
}
# The centre of the "Launch Vesk at startup" switch on the screen now, or nothing.
find_switch() {
  import -display "$DISPLAY" -window root -depth 8 -crop "1x${HEIGHT}+${column}+${Y}" txt:- 2>/dev/null |
    python3 -c '
import re, sys
top = int(sys.argv[1])
blue = []
for line in sys.stdin:
    m = re.match(r"\s*\d+,(\d+): \((\d+),(\d+),(\d+)", line)
    if m:
        y, r, g, b = (int(v) for v in m.groups())
        if b >= 200 and r < 120:
            blue.append(y)
# Runs of accent pixels (an off switch shows only its outline: its top and bottom rows): a switch spans 23 to 28
# pixels high, buttons are higher.
pills, start, last = [], None, None
for y in blue + [None]:
    if start is not None and (y is None or y - last > 26):
        if 23 <= last - start <= 28:
            pills.append((start + last) / 2)
        start = None
    if y is not None:
        start = y if start is None else start
        last = y
# Launch, then 109, 54, 108 and 54 pixels below it the four switches that end the page.
for i in range(len(pills) - 4):
    gaps = [pills[i + k + 1] - pills[i + k] for k in range(4)]
    if all(abs(gap - want) <= 8 for gap, want in zip(gaps, (109, 54, 108, 54))):
        print(int(top + pills[i]))
        break
' "$Y"
}
# Waits (bounded) until the page stands still: wine hands the app the wheel steps one after another.
column_now() { import -display "$DISPLAY" -window root -depth 8 -crop "1x${HEIGHT}+${column}+${Y}" txt:- 2>/dev/null | md5sum; }
wait_still() {
  local before now
  before=$(column_now)
  for _ in $(seq 1 60); do
    sleep 0.5
    now=$(column_now)
    [[ "$now" == "$before" ]] && return 0
    before=$now
  done
}
approach
move_to $((X + 65)) $((Y + 587)) # the sidebar's "Settings"
xdotool click 1
wait_still
# Down the page a wheel step at a time until the switch and the four after it are in view.
move_to $((X + WIDTH / 2 + 40)) $((Y + HEIGHT / 2))
for _ in $(seq 1 80); do
  measure 0
  at=$(find_switch)
  if [[ -n "$at" ]]; then
    approach
    move_to "$column" "$at"
    xdotool click 1
    exit 0
  fi
  xdotool click 5
  wait_still
done
echo "click_launch_at_startup: the switch was not found on the settings page" >&2
exit 1
