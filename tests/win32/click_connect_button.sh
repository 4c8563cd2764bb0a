#!/usr/bin/env bash
# Clicks the home page's big connect button of the packaged app's window under wine, at its place in the window
# (no window manager runs, so the window keeps the geometry it asked for). DISPLAY is the app's.
#   tests/win32/click_connect_button.sh WINDOW_ID [approach|press]
# The pointer first comes from elsewhere in the window ("approach"), as a user's does: under wine a press where
# the pointer already rests (the previous click's place) reaches the app only about 15 s later, while the app
# itself answers at once. "press" then moves onto the button and clicks; without a step, both.
set -euo pipefail
step=${2:-both}
eval "$(xdotool getwindowgeometry --shell "$1")"
if [[ $step != press ]]; then
  xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  sleep 0.2
fi
if [[ $step != approach ]]; then
  xdotool mousemove --sync $((X + WIDTH - 200)) $((Y + HEIGHT - 110)) click 1
fi
