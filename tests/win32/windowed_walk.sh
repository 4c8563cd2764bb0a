#!/usr/bin/env bash
# The Windows package under wine in its real window (wine's own windowing, not offscreen), walked as a user walks
# it, in English, Chinese and Arabic at once, each language in a fresh prefix on an X display of its own:
#   1. a store seeded by `vesk-e2e-seed walk` in that language: a few hundred nodes of every scheme,
#      subscriptions, node groups, policies and process rules named with flags, emoji, Chinese, Arabic and long
#      words; vesk.exe started on it;
#   2. Home's "Connect": it connects through the stand-in core beside vesk.exe as "mihomo.exe" (the Internet
#      Settings point at its mixed port);
#   3. every page opened from the sidebar by keyboard (a click on the status card puts the focus at the top of the
#      sidebar, Tab moves it down the entries, Enter opens one);
#   4. on every page its controls one after the other (Tab), each pressed with Enter, and its row menu (Shift+F10)
#      with each of its entries: every window that opens (dialog, menu, picker) is closed again with Escape;
#   5. the tray menu's entries by keyboard: "Select policy" with a policy chosen there, the process rules entry,
#      "Switch node", the floating window on and off; then a click on "Quit Vesk", which must end vesk.exe with
#      exit code 0.
# After each step the window must still answer (vesk-walk-probe), nothing may have crashed (wine's debugger
# writes its report into the run's folder), and what was opened must really have shown: a page changes the
# window's picture, a dialog or menu is a window of its own. A crash fails the run with the debugger's stack, a
# hang with every thread's stack (the probe breaks into the hung process). It prints what it opened per language.
#   tests/win32/windowed_walk.sh PACKAGE_FOLDER HELPERS_FOLDER WORK_FOLDER
# PACKAGE_FOLDER is the package with the stand-in core beside vesk.exe as mihomo.exe; HELPERS_FOLDER holds
# vesk-e2e-seed.exe and vesk-walk-probe.exe. LANGUAGES (default "en zh ar") chooses the languages,
# VESK_WALK_FIRST_DISPLAY (default 600) the first of the 100 X display numbers it may use, WALK_CONTROLS (default 8)
# how many controls of each page are pressed.
set -euo pipefail
package=$(realpath "$1")
helpers=$(realpath "$2")
work=$(realpath -m "$3")
seed="$helpers/vesk-e2e-seed.exe"
seed_bound=${SEED_BOUND:-120}
probe="$helpers/vesk-walk-probe.exe"
LANGUAGES=${LANGUAGES:-en zh ar}
WALK_CONTROLS=${WALK_CONTROLS:-8}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/win32/prefix_processes.sh
. "$here/prefix_processes.sh"
# shellcheck source=tests/win32/internet_settings.sh
. "$here/internet_settings.sh"

fail() { echo "windowed walk ($language): FAILED: $*" >&2; exit 1; }
language=all
[[ -f "$package/mihomo.exe" ]] || fail "$package holds no mihomo.exe (the stand-in core belongs there for this run)"
[[ -f "$seed" && -f "$probe" ]] || fail "$helpers lacks vesk-e2e-seed.exe or vesk-walk-probe.exe"

rm -rf "$work"
mkdir -p "$work"
# No program of the walk may hand a link to this machine's browser: wine's would open it outside the prefix.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winebrowser.exe=d"
unset WINEQT_QPA_PLATFORM
# The seeding helper is built against the same DLLs the package carries.
export WINEPATH="Z:${package//\//\\}"
# The stand-in core answers the connection's outlet check, so the walk stays connected to its end as a working
# connection does: without it the app fell to "recovering" 30 s after the connect and to an error two minutes
# later, and the later pages and the tray were walked disconnected.
export STANDIN_DEFAULT_DELAY=${STANDIN_DEFAULT_DELAY:-50}

# shellcheck source=tests/win32/x_display.sh
. "$here/x_display.sh"

winpath() { printf 'Z:%s' "${1//\//\\}"; }
# Every mapped window on the display: the app's, and wine's notification area.
visible_windows() { xdotool search --onlyvisible --name '' 2>/dev/null | sort || true; }
# The app's main window: its largest window named "Vesk" (its menus and dialogs may carry the name too).
main_window() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null || echo WIDTH=0 HEIGHT=0)"
    echo "$((WIDTH * HEIGHT)) $id"
  done | sort -nr | awk 'NR == 1 { print $2 }'
}
# The main window's place ("X Y WIDTH HEIGHT"), read again before each page: the app may still move and resize
# it after it first shows.
window_place() {
  eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null || echo X=)"
  [[ -z "${X:-}" ]] || echo "$X $Y $WIDTH $HEIGHT"
}
# A picture of the main window alone.
shot() {
  import -display "$DISPLAY" -window root -depth 8 ppm:- 2>/dev/null |
    convert - -crop "${place[2]}x${place[3]}+${place[0]}+${place[1]}" +repage "$1"
}
# The share of the window's pixels, in per mille, that differ between two pictures beyond anti-aliasing.
changed() {
  local pixels
  pixels=$(compare -metric AE -fuzz 8% "$1" "$2" null: 2>&1 >/dev/null || true)
  pixels=${pixels%%.*}
  [[ $pixels =~ ^[0-9]+$ ]] || pixels=0
  echo $((pixels * 1000 / (place[2] * place[3])))
}
# The pointer rests outside the window, so that no tooltip opens where it stops.
park_pointer() { xdotool mousemove --sync 1595 995; }
key() { # keys, one at a time: under wine a key that follows the previous one at once can be lost
  local name
  for name in "$@"; do
    xdotool key "$name"
    sleep 0.3
  done
}

crashed() { [[ -s "$backtrace" ]] || grep -q 'Unhandled' "$app_output" 2>/dev/null; }
report_crash() {
  sleep 2 # the debugger writes its report as the process ends
  {
    echo "vesk.exe crashed ($1):"
    grep -m 1 'Unhandled' "$app_output" 2>/dev/null || true
    [[ ! -s "$backtrace" ]] || sed -n '1,/^Modules:/p' "$backtrace" | head -n 80
  } >&2
  fail "vesk.exe crashed $1 (report: $backtrace)"
}
# After each step: nothing crashed and the window answers within 20 s. One that does not answer is broken into:
# wine's debugger then writes every thread's stack into the report.
check_alive() { # what was done
  local code=0
  crashed && report_crash "$1"
  wine "$probe" 20 >"$folder/probe.log" 2>&1 || code=$?
  crashed && report_crash "$1"
  case $code in
    0) return 0 ;;
    4) kill -0 "$app_pid" 2>/dev/null || fail "vesk.exe ended $1: $(tail -n 5 "$app_output" | tr '\n' ' ')"
       fail "no window \"Vesk\" $1 (vesk.exe still runs)" ;;
  esac
  import -display "$DISPLAY" -window root "$folder/hung.png" 2>/dev/null || true
  wine "$probe" 1 break >/dev/null 2>&1 || true
  for _ in $(seq 1 60); do [[ -s "$backtrace" ]] && break; sleep 1; done
  sleep 2
  {
    echo "the window did not answer within 20 s $1; the hung process's stacks:"
    sed -n '1,/^Modules:/p' "$backtrace" 2>/dev/null | head -n 400 || true
  } >&2
  fail "vesk.exe hung $1 (screen: $folder/hung.png, report: $backtrace)"
}

# The windows that are up now and were not before ("ID WIDTHxHEIGHT" a line), waited for up to TENTHS of a
# second.
opened_since() { # windows-before, tenths
  local i now
  for ((i = 0; i < $2 / 2; i++)); do
    now=$(comm -13 <(printf '%s\n' "$1") <(visible_windows))
    if [[ -n "$now" ]]; then
      sleep 0.3 # a window that opens may bring a second one (a submenu, a popup of its own)
      now=$(comm -13 <(printf '%s\n' "$1") <(visible_windows))
      local id
      for id in $now; do
        eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null || echo WIDTH=0 HEIGHT=0)"
        echo "$id ${WIDTH}x$HEIGHT"
      done
      return 0
    fi
    sleep 0.2
  done
}
# Escape until the windows opened since `before` are gone (a dialog, or a menu and its submenu); the keyboard's
# focus back on the main window. No window manager runs: wine's X windows take the keyboard's focus only when
# given it.
close_opened() { # windows-before, what
  local i top
  for ((i = 0; i < 4; i++)); do
    top=$(comm -13 <(printf '%s\n' "$1") <(visible_windows) | tail -n 1)
    [[ -n "$top" ]] || break
    xdotool windowfocus --sync "$top" 2>/dev/null || true
    key Escape
    sleep 0.3
  done
  [[ -z "$(comm -13 <(printf '%s\n' "$1") <(visible_windows))" ]] ||
    fail "$2 stays open after Escape: $(comm -13 <(printf '%s\n' "$1") <(visible_windows) | tr '\n' ' ')"
  focus_window
}
# Only when another window has it: a change of focus under way can drop the keys that follow it.
focus_window() {
  [[ "$(xdotool getwindowfocus 2>/dev/null)" == "$window" ]] || xdotool windowfocus --sync "$window" 2>/dev/null || true
}
opened() { echo "$*" >>"$folder/opened.txt"; echo "$(date +%T) $*" >>"$folder/steps.txt"; }

# A right-click on Vesk's icon in wine's notification area window until its menu is up: the windows before it in
# tray_before, the menu's own in tray_window.
tray_menu() {
  local tray before menu attempt
  tray=$(xdotool search --name '^Wine System Tray$' 2>/dev/null | head -n 1 || true)
  [[ -n "$tray" ]] || fail "wine shows no notification area window"
  for attempt in 1 2 3 4 5; do
    before=$(visible_windows)
    eval "$(xdotool getwindowgeometry --shell "$tray")"
    # The pointer comes from elsewhere first: under wine a press where it already rests may reach the app late.
    xdotool mousemove --sync $((X + HEIGHT / 2 + 60)) $((Y + HEIGHT + 60))
    sleep 0.2
    xdotool mousemove --sync $((X + HEIGHT / 2)) $((Y + HEIGHT / 2)) click 3
    menu=$(opened_since "$before" 50 | awk '{ print $1; exit }')
    if [[ -n "$menu" ]]; then
      park_pointer
      sleep 1 # a menu takes keys only a while after it is shown
      tray_before=$before
      tray_window=$menu
      return 0
    fi
  done
  fail "the tray menu did not come up after 5 right-clicks"
}
# The tray menu's entries, by keyboard: the first Down reaches its first enabled entry.
#   1 "Switch node", 2 "Select policy", 3 the process rules, 4 system proxy, 5 connect, 6 show, 7 floating, 8 quit
# True when the menu closed on the keys (the entry was chosen); keys the menu lost leave it open: it is closed
# and shown again, up to three times.
tray_entry() { # number, keys after the Downs
  local n=$1 attempt i downs=()
  shift
  for ((i = 0; i < n; i++)); do downs+=(Down); done
  for attempt in 1 2 3; do
    tray_menu
    key "${downs[@]}" "$@"
    for ((i = 0; i < 15; i++)); do
      visible_windows | grep -qxF "$tray_window" || return 0
      sleep 0.2
    done
    echo "the tray menu stayed open after ${downs[*]} $*: again" >>"$folder/steps.txt"
    close_opened "$tray_before" "the tray menu"
  done
  fail "the tray menu's entry $n was not chosen in 3 tries"
}
# Opens the tray's submenu at entry N; the windows before it in `before`. Up to three tries.
tray_submenu() { # number
  local attempt i downs=()
  for ((i = 0; i < $1; i++)); do downs+=(Down); done
  for attempt in 1 2 3; do
    tray_menu
    before=$(visible_windows)
    key "${downs[@]}" "$into"
    [[ -n "$(opened_since "$before" 20)" ]] && return 0
    echo "the tray's submenu $1 did not open: again" >>"$folder/steps.txt"
    close_opened "$tray_before" "the tray menu"
  done
  fail "the tray's submenu at entry $1 did not open in 3 tries"
}

# The sidebar: a click on the status card at its top (the card's top stays in place whatever it shows) gives it
# the focus and opens Home; the entries follow it in Tab order. In Arabic the sidebar is on the right.
focus_card() {
  local x
  if [[ $language == ar ]]; then x=$((place[0] + place[2] - 70)); else x=$((place[0] + 70)); fi
  xdotool mousemove --sync $((place[0] + place[2] / 2)) $((place[1] + place[3] / 2))
  sleep 0.2
  xdotool mousemove --sync "$x" $((place[1] + 60)) click 1
  focus_window
  sleep 0.5
  park_pointer
  sleep 0.5
}
pages=(/home /nodes /policy /node-groups /process-rules /connections /traffic /deployment /promotion /settings)
# Opens a page from the sidebar; true when the window's picture changed from where the way there starts (Home,
# which the card's click opens, for every other page, and for Home the page before it) and is none of the pages
# opened before it (a key lost on the way opens another entry).
open_page() { # index in pages
  local tabs=() i picture="$folder/page-${pages[$1]#/}.png" other
  read -r -a place <<<"$(window_place)"
  for ((i = 0; i <= $1; i++)); do tabs+=(Tab); done
  shot "$folder/from.png"
  focus_card
  sleep 1
  ((${1} == 0)) || shot "$folder/from.png"
  # Told apart by the page's own area alone: the sidebar's card changes with the connection, its focus ring moves
  # down the entries, and most of each page is the same dark ground.
  local area=$((place[2] - 150))x${place[3]}+150+0 waited
  [[ $language != ar ]] || area=$((place[2] - 150))x${place[3]}+0+0
  key "${tabs[@]}" Return
  # A heavy page (Routing Policy over a large store) takes seconds to come up on two busy cores: the picture is
  # taken again until the page's own area changed from where the way there started and then held still for one
  # more picture (a page still loading, or caught in its change, can look like another), for up to 15 s. Before,
  # a picture of Home with the focus on the entry passed for the page, and Home itself later "looked like" it.
  local settling="$folder/settling.png" moved=0
  for waited in 1 2 3 4 5 6 7 8 9 10; do
    sleep 1.5
    shot "$picture"
    (($(changed "$folder/from.png[$area]" "$picture[$area]") >= 8)) || continue
    ((moved == 1)) && (($(changed "$settling[$area]" "$picture[$area]") < 8)) && break
    cp "$picture" "$settling"
    moved=1
  done
  (($(changed "$folder/from.png[$area]" "$picture[$area]") >= 8)) || return 1
  (($(changed "$folder/from.png" "$picture") >= 50)) || return 1
  for other in "${shown[@]}"; do
    [[ $other == "$picture" ]] && continue
    (($(changed "$other[$area]" "$picture[$area]") >= 8)) ||
      { echo "${pages[$1]} looked like $other" >>"$folder/steps.txt"; return 1; }
  done
  shown+=("$picture")
}
# From the page's entry in the sidebar to the page's first control: the entries below it and the sharing switch
# under the list.
to_page_controls() { # index in pages
  local tabs=() i
  for ((i = $1; i < ${#pages[@]}; i++)); do tabs+=(Tab); done
  key "${tabs[@]}"
}
# What a key did: a window of its own opened (a menu, a popup, a file dialog), or the window's picture changed
# over most of its area from the page's own (the app's dialogs open inside the window over a dimmed page).
# Sets `pressed` to "window SIZES", "a change over most of the window" or nothing.
press() { # keys
  pressed=
  local before windows
  before=$(visible_windows)
  key "$@"
  echo "  $(date +%T) $*" >>"$folder/steps.txt"
  windows=$(opened_since "$before" 6)
  if [[ -n "$windows" ]]; then
    pressed="window $(echo "$windows" | awk '{ printf "%s%s", sep, $2; sep = ", " }')"
  else
    shot "$folder/after.png"
    if (($(changed "$folder/page.png" "$folder/after.png") > 300)); then pressed="a change over most of the window"; fi
  fi
  echo "    -> ${pressed:-nothing}" >>"$folder/steps.txt"
}
# Back to the page as it was: Escape closes the windows that opened since and a dialog inside the window. False
# when the picture stays another (a control that left the page).
restore_page() { # what
  local i top
  for ((i = 0; i < 6; i++)); do
    top=$(comm -13 <(printf '%s\n' "$page_windows") <(visible_windows) | tail -n 1)
    if [[ -z "$top" ]]; then
      focus_window
      shot "$folder/after.png"
      (($(changed "$folder/page.png" "$folder/after.png") <= 300)) && return 0
      ((i < 3)) || return 1
      key Escape
    elif ((i < 3)); then
      xdotool windowfocus --sync "$top" 2>/dev/null || true
      key Escape
    else
      # A window of its own that Escape does not reach (it never got the keyboard's focus): closed as its title
      # bar's button closes it.
      wine "$probe" close >/dev/null 2>&1 || true
      opened "  (closed by its close button: Escape did not reach it)"
    fi
    sleep 0.3
  done
  [[ -z "$(comm -13 <(printf '%s\n' "$page_windows") <(visible_windows))" ]] ||
    fail "$1 stays open: $(comm -13 <(printf '%s\n' "$page_windows") <(visible_windows) | tr '\n' ' ')"
  return 1
}
# The controls of the page in Tab order, each pressed with Enter; what opens is recorded and closed again. On the
# pages of lists, where Enter opens nothing, Shift+F10 opens the list's row menu (or a text field's own menu);
# the first such menu of a page also has its second entry chosen ("Edit" of a node). A control that leaves the
# page ends its walk.
row_menu_pages=(/nodes /node-groups /process-rules /connections)
# Home and Settings press seven: their eighth (the TUN switch, the network protection) makes the next connection
# guard its tunnel with the Windows Filtering Platform, which wine lacks (a call into it ends the program there).
press_controls() { # page index
  local page=${pages[$1]} k menu_walked= controls=$WALK_CONTROLS
  [[ $page != /settings && $page != /home ]] || ((controls <= 7)) || controls=7
  to_page_controls "$1"
  page_windows=$(visible_windows)
  shot "$folder/page.png"
  for ((k = 1; k <= controls; k++)); do
    key Tab
    [[ -z "${WALK_TRACE:-}" ]] || shot "$folder/trace-${page#/}-$k.png"
    press Return
    if [[ -n "$pressed" ]]; then
      opened "$page control $k: $pressed"
      check_alive "after control $k of $page ($pressed)"
      if ! restore_page "the $pressed of control $k of $page"; then
        opened "$page control $k left the page"
        check_alive "after control $k of $page"
        return 0
      fi
      check_alive "after closing what control $k of $page opened"
      continue
    fi
    # A hang after a key that showed nothing shows at the next check.
    [[ " ${row_menu_pages[*]} " == *" $page "* ]] || continue
    press shift+F10
    [[ -n "$pressed" ]] || continue
    [[ $pressed == window* ]] && opened "$page control $k: menu (${pressed#window })"
    check_alive "after Shift+F10 on control $k of $page"
    if [[ $pressed == window* && -z "$menu_walked" ]]; then
      menu_walked=1
      press Down Down Return
      if [[ -n "$pressed" ]]; then
        opened "$page control $k: the menu's second entry: $pressed"
        check_alive "after the second entry of the menu of control $k of $page"
      fi
    fi
    restore_page "what Shift+F10 on control $k of $page opened" || { opened "$page control $k left the page"; return 0; }
    check_alive "after closing what Shift+F10 on control $k of $page opened"
  done
  check_alive "after the controls of $page"
}

walk_language() {
  folder="$work/$language"
  mkdir -p "$folder"
  : >"$folder/opened.txt"
  : >"$folder/steps.txt"
  export WINEPREFIX="$folder/prefix"
  # Wine links the prefix's Documents and Desktop to $HOME: a home of the run's own keeps the user's untouched.
  export HOME="$folder/home"
  mkdir -p "$HOME"
  xvfb_pid=
  trap 'wineserver -k 2>/dev/null || true; [[ -z "$xvfb_pid" ]] || kill "$xvfb_pid" 2>/dev/null || true' EXIT
  start_display "${VESK_WALK_FIRST_DISPLAY:-600}" 1600x1000x24 ||
    fail "no X server could start on a display from ${VESK_WALK_FIRST_DISPLAY:-600}"
  export DISPLAY=$display
  echo "display $DISPLAY, prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
  # A crash must not wait on a dialog nobody closes: wine's debugger writes its report into this run's folder.
  backtrace="$folder/unhandled-exception.txt"
  crash_reports_to "$backtrace"

  local mixed api
  mixed=$(free_port)
  api=$(free_port)
  local seeded=0
  timeout "$seed_bound" wine "$seed" walk - "$mixed" "$api" "$language" >"$folder/seed.log" 2>&1 || seeded=$?
  ((seeded == 0)) ||
    fail "seeding failed (exit $seeded, 124: still running after $seed_bound s): $(cat "$folder/seed.log")"
  tr -d '\r' <"$folder/seed.log" | grep -m 1 'nodes' | sed 's/; store written.*//'

  app_output="$folder/vesk.log"
  wine "$package/vesk.exe" >"$app_output" 2>&1 &
  app_pid=$!
  window=
  for _ in $(seq 1 120); do
    window=$(main_window)
    [[ -n "$window" ]] && break
    crashed && report_crash "at its start"
    kill -0 "$app_pid" 2>/dev/null || fail "vesk.exe ended at its start: $(tail -n 20 "$app_output")"
    sleep 0.5
  done
  [[ -n "$window" ]] || fail "vesk.exe shows no window within 60 s"
  for _ in $(seq 1 120); do
    (($(trays_up) > 0)) && break
    crashed && report_crash "at its start"
    sleep 0.5
  done
  (($(trays_up) > 0)) || fail "the tray did not come up within 60 s"
  park_pointer
  check_alive "at its start"
  read -r -a place <<<"$(window_place)"
  [[ ${#place[@]} -eq 4 ]] || fail "the window is not on the screen"

  # A submenu opens towards the menu's reading direction: to the left in Arabic.
  into=Right
  [[ $language != ar ]] || into=Left
  # Home's connect button, at its place in the window (mirrored in Arabic), as click_connect_button.sh clicks it.
  # The window may still be moving to its place on a busy machine: a click that started no connection (the
  # app's log tells) is given again at the window's place then.
  local attempt button_x connecting
  for attempt in 1 2 3; do
    sleep 2
    read -r -a place <<<"$(window_place)"
    button_x=$((place[0] + place[2] - 200))
    [[ $language != ar ]] || button_x=$((place[0] + 200))
    xdotool mousemove --sync $((place[0] + place[2] / 2)) $((place[1] + place[3] / 2))
    sleep 0.2
    xdotool mousemove --sync "$button_x" $((place[1] + place[3] - 110)) click 1
    park_pointer
    for _ in $(seq 1 20); do
      # shellcheck disable=SC2046
      connecting=$(cat $(app_logs) 2>/dev/null | grep -c '\[connection\] disconnected -> connecting' || true)
      ((connecting == 0)) || break 2
      sleep 0.5
    done
  done
  wait_registry "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" 60 || fail "not connected: $(registry | tr '\n' ' ')"
  core_running || fail "connected, but no mihomo.exe runs"
  opened "Home's \"Connect\": connected through mihomo.exe on 127.0.0.1:$mixed"
  check_alive "after Home's Connect"

  # Pages from Nodes on, Home last.
  local index
  shown=()
  for index in 1 2 3 4 5 6 7 8 9 0; do
    # A key lost on a busy machine: the way there once more.
    open_page "$index" || open_page "$index" ||
      fail "the sidebar's entry ${pages[$index]} did not show its page (screen: $folder/page-${pages[$index]#/}.png)"
    opened "page ${pages[$index]}"
    check_alive "after opening ${pages[$index]}"
    press_controls "$index"
  done

  # The tray's own entries.
  local before windows
  tray_submenu 2
  key Down Return
  sleep 1
  opened "tray \"Select policy\": its submenu, the second policy chosen"
  check_alive "after a policy chosen in the tray"
  close_opened "$tray_before" "the tray menu"

  shot "$folder/before-tray-rules.png"
  tray_entry 3 Return
  sleep 1.5
  shot "$folder/tray-rules.png"
  (($(changed "$folder/before-tray-rules.png" "$folder/tray-rules.png") >= 20)) ||
    fail "the tray's process rules entry did not show its page"
  opened "tray process rules entry: page /process-rules"
  check_alive "after the tray's process rules entry"

  tray_submenu 1
  opened "tray \"Switch node\": its submenu"
  check_alive "after the tray's Switch node"
  close_opened "$tray_before" "the tray menu"

  # A Down the menu lost chooses the entry above: the floating window's entry is chosen again until its window
  # comes or goes.
  local attempt
  before=$(visible_windows)
  for attempt in 1 2 3; do
    tray_entry 7 Return
    windows=$(opened_since "$before" 50)
    [[ -z "$windows" ]] || break
  done
  [[ -n "$windows" ]] || fail "the tray's floating window entry showed no window"
  opened "tray floating window: $(echo "$windows" | awk '{ printf "%s%s", sep, $2; sep = ", " }')"
  check_alive "after the floating window came up"
  for attempt in 1 2 3; do
    tray_entry 7 Return
    for _ in $(seq 1 25); do [[ -z "$(comm -13 <(printf '%s\n' "$before") <(visible_windows))" ]] && break; sleep 0.2; done
    [[ -n "$(comm -13 <(printf '%s\n' "$before") <(visible_windows))" ]] || break
  done
  [[ -z "$(comm -13 <(printf '%s\n' "$before") <(visible_windows))" ]] ||
    fail "the floating window stays after its entry: $(comm -13 <(printf '%s\n' "$before") <(visible_windows) | tr '\n' ' ')"
  check_alive "after the floating window went"

  # "Quit Vesk", the menu's last entry, clicked as tray_quit.sh clicks it. The quit first takes the main window
  # away; a click that reached no entry (the menu closed under the pointer, as wine's menus sometimes do) leaves
  # the window up and the app answering, and the menu is shown again for another click, up to three times.
  local menu_id mx my mh attempt
  for attempt in 1 2 3; do
    tray_menu
    menu_id=$tray_window
    eval "$(xdotool getwindowgeometry --shell "$menu_id")"
    mx=$X my=$Y mh=$HEIGHT
    xdotool mousemove --sync $((mx + 40)) $((my + mh - 30))
    sleep 0.2
    xdotool mousemove --sync $((mx + 40)) $((my + mh - 18))
    sleep 0.2
    xdotool click 1
    for _ in $(seq 1 50); do
      kill -0 "$app_pid" 2>/dev/null || break
      visible_windows | grep -qxF "$window" || break
      sleep 0.1
    done
    kill -0 "$app_pid" 2>/dev/null && visible_windows | grep -qxF "$window" || break
    echo "the click on \"Quit Vesk\" reached no entry (the window stays): again" >>"$folder/steps.txt"
    close_opened "$tray_before" "the tray menu"
    check_alive "after a click on \"Quit Vesk\" that reached no entry"
  done
  local code=0
  for _ in $(seq 1 300); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "vesk.exe still runs 30 s after the tray's \"Quit Vesk\""
  wait "$app_pid" || code=$?
  sleep 1
  crashed && report_crash "at its quit"
  ((code == 0)) || fail "vesk.exe ended with exit code $code after \"Quit Vesk\""
  opened "tray \"Quit Vesk\": exit code 0"
}

pids=()
# A run that is ended takes its languages along (each ends its wine and its X server on its way out).
trap 'for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT
for language in $LANGUAGES; do
  (walk_language) >"$work/$language.log" 2>&1 &
  pids+=("$!")
done
status=0
set -- $LANGUAGES
for pid in "${pids[@]}"; do
  language=$1
  shift
  if wait "$pid"; then
    result=passed
  else
    result=FAILED
    status=1
  fi
  echo "== $language: $result"
  sed 's/^/  /' "$work/$language.log"
  if [[ -f "$work/$language/opened.txt" ]]; then
    echo "  opened ($(grep -c '^page ' "$work/$language/opened.txt" || true) pages, $(grep -c 'control .*: \|row menu entry .*: ' "$work/$language/opened.txt" || true) dialogs, menus and views opened from their controls):"
    sed 's/^/    /' "$work/$language/opened.txt"
  fi
done
(( status == 0 )) || { echo "windowed walk: FAILED" >&2; exit 1; }
echo "windowed walk: passed in $LANGUAGES"
