#!/usr/bin/env bash
# Switches "Launch Vesk at startup" of the packaged app's settings page under wine by keyboard, as a user who works
# by keyboard does: Tab into the sidebar, Down past its last page entry and back to it ("Settings"), Enter; then Tab
# through the page to the switch and Space. Where the focus is comes from the screen: the ring the app draws around the
# focused control while the keyboard is in use, which a mouse press in the page's margin takes away
# (tests/win32/focus_ring.py compares the two). The controls are told apart by the keyboard order and the rings'
# sizes alone, not by where the layout puts them: the sidebar's page entries are the run of equal rings there, a
# switch's ring is the size of the sidebar's own switch ("Local sharing", its last control), and "Launch Vesk at
# startup" is the first of the page's five switches in a row (it, "Startup behavior"'s two and "Automatic
# updates"' two). The caller checks what the app did (the Run value it writes). DISPLAY is the app's.
#   tests/win32/click_launch_at_startup.sh
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
say() { echo "click_launch_at_startup: $*" >&2; }
# The window's place and size (X, Y, WIDTH, HEIGHT), once they have held for the given seconds. Under wine a window
# that has just come up may still be moved and resized: it shows at one place and size and takes its own a few
# seconds after its start has finished.
measure() {
  local now before= held=0
  for _ in $(seq 1 60); do
    now=$(import -display "$DISPLAY" -window root -depth 8 ppm:- | "$here/window_on_screen.py")
    if [[ -n "$now" && "$now" == "$before" ]]; then
      held=$((held + 1))
    else
      held=0
    fi
    ((held >= $1)) && break
    before=$now
    sleep 1
  done
  [[ -n "$now" ]] || { say "no window on the screen"; exit 1; }
  read -r X Y WIDTH HEIGHT <<<"$now"
}
measure 6
# The sidebar is the window's first 150 pixels (the app's Sidebar::kWidth); the page's margin begins right of it,
# left of every card: a press there hits no control, and the pointer resting there hovers none. Keys go to the
# window under the pointer (no window manager).
sidebar=150
# Moves the pointer and waits until it got there; "--sync" to where the pointer already is would wait for a motion
# that never comes, so a move there goes one pixel aside.
move_to() {
  local at x=$1 y=$2
  at=$(xdotool getmouselocation | sed -n 's/^x:\([0-9]*\) y:\([0-9]*\).*/\1 \2/p')
  [[ "$at" != "$x $y" ]] || x=$((x + 1))
  xdotool mousemove --sync "$x" "$y"
}
move_to $((X + sidebar + 10)) $((Y + HEIGHT / 2))
sleep 0.3
shot() { import -display "$DISPLAY" -window root -depth 8 -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "ppm:$1"; }
# The page right of the sidebar as it stands (the sidebar's status dot pulses: left out).
page_now() { convert "$1" -crop "$((WIDTH - sidebar))x${HEIGHT}+${sidebar}+0" +repage ppm:- | md5sum; }
# The ring after pressing the given keys, in the window's pixels ("x y w h"), in $ring; empty when no ring shows
# (a text field has the focus). The app may take a moment for the key: it has taken it once another ring shows
# or the page has moved (scrolled to the next control, whose ring can stand where the last one stood); else after
# 30 seconds (every key this script presses moves the focus; on two busy cores the app under wine once took longer
# than the five seconds this waited before).
ring=
page=
ring_after() {
  local before=$ring was=$page until=$((SECONDS + 30))
  xdotool key "$@"
  while ((SECONDS < until)); do
    sleep 0.25
    shot "$scratch/with.ppm"
    xdotool click 1
    sleep 0.25
    shot "$scratch/without.ppm"
    ring=$("$here/focus_ring.py" "$scratch/with.ppm" "$scratch/without.ppm")
    page=$(page_now "$scratch/without.ppm")
    if [[ -n "$ring" && ( "$ring" != "$before" || "$page" != "$was" ) ]]; then
      trail+=" $*:$ring"
      return 0
    fi
  done
  [[ "$ring" != "$before" || "$page" != "$was" ]] || ring=
  trail+=" $*:${ring:-none}"
}
# The keys pressed and the rings they gave, for a failure's message.
trail=
size_of() { local x y w h; read -r x y w h <<<"$1"; echo "${w}x${h}"; }
in_sidebar() { local x y w h; read -r x y w h <<<"$1"; ((x + w <= sidebar)); }

# Into the sidebar, onto its page entries: two rings of the same size in a row there, at two places. (Home's live
# traffic moves the page by itself, so a ring can come back from a key unmoved: the same control twice.)
previous=
found=0
for _ in $(seq 1 80); do
  ring_after Tab
  if [[ -n "$ring" ]] && in_sidebar "$ring"; then
    if [[ -n "$previous" && "$ring" != "$previous" && "$(size_of "$ring")" == "$(size_of "$previous")" ]]; then
      found=1
      break
    fi
    previous=$ring
  else
    previous=
  fi
done
((found)) || { say "the keyboard did not reach the sidebar's page entries"; exit 1; }
entry=$(size_of "$ring")
is_entry() { [[ -n "$ring" ]] && in_sidebar "$ring" && [[ "$(size_of "$ring")" == "$entry" ]]; }
# Down past the last entry, and Tab through what follows in the sidebar: its last control is its switch.
for _ in $(seq 1 30); do
  ring_after Down
  is_entry || break
done
switch=
for _ in $(seq 1 10); do
  [[ -n "$ring" ]] && in_sidebar "$ring" || break
  switch=$(size_of "$ring")
  ring_after Tab
done
[[ -n "$switch" ]] || { say "no control after the sidebar's page entries (keys and rings:$trail)"; exit 1; }
# Back to the last entry: "Settings".
for _ in $(seq 1 10); do
  ring_after shift+Tab
  is_entry && break
done
is_entry || { say "the sidebar's last page entry was not found (ring: ${ring:-none})"; exit 1; }
xdotool key Return
# Through the page in keyboard order until five switches in a row and a control after them.
run=0
for _ in $(seq 1 120); do
  ring_after Tab
  if [[ -n "$ring" ]] && ! in_sidebar "$ring" && [[ "$(size_of "$ring")" == "$switch" ]]; then
    run=$((run + 1))
    continue
  fi
  ((run == 5)) && break
  run=0
done
((run == 5)) || { say "the settings page's five switches in a row were not found"; exit 1; }
ring_after shift+Tab shift+Tab shift+Tab shift+Tab shift+Tab
[[ -n "$ring" && "$(size_of "$ring")" == "$switch" ]] ||
  { say "back at the first of the five, no switch has the focus (ring: ${ring:-none})"; exit 1; }
xdotool key space
