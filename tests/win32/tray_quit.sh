#!/usr/bin/env bash
# The tray's "Quit Vesk" of the Windows package under wine, as a user chooses it, ROUNDS times (20 by default) in a
# prefix of its own on an X display of its own, with the real windowing platform. No tray host runs there, so wine
# shows the notification area as a window of its own ("Wine System Tray") and hands a click on the icon to the app
# as Windows does: the shell sends the icon's callback message to the icon's window. Each round:
#   1. the user's store, seeded for an automatic connection (one node on loopback, the stand-in core beside vesk.exe
#      as "mihomo.exe"), and vesk.exe started: it connects (the Internet Settings point at its mixed port, mihomo.exe
#      runs) and its tray comes up;
#   2. right-clicks on the tray icon until its menu is up; some rounds give more than one, so that the menu is shown,
#      closed by the next right-click and shown again before the choice;
#   3. a click on the menu's last item, "Quit Vesk": vesk.exe must exit with code 0 within QUIT_BOUND seconds, without
#      an unhandled exception (wine's debugger writes its report to a file here, printed when there is one), no
#      shutdown step may have failed, mihomo.exe must be gone and the user's own Internet Settings must be back.
# Each round's result and quit time is printed; a failed round is cleaned up and the next one runs, so that the run
# shows how many rounds failed. Exit code 0 when every round passed.
#   tests/win32/tray_quit.sh PACKAGE_FOLDER SEED_EXE WORK_DIR
set -euo pipefail
# Seconds the seeding helper may take: it writes a small store, so a run past this hangs (its log tells where).
seed_bound=${SEED_BOUND:-120}
package=$(realpath "$1")
seed=$(realpath "$2")
work=$(realpath -m "$3")
ROUNDS=${ROUNDS:-20}
# The connection stays "connected" for the whole round: the stand-in core answers every delay test (the outlet
# check's probe among them), where this machine's missing Internet would make the check fail about 30 s after the
# connect and the app switch to "recovering". Under wine that switch closes the shown tray menu by itself (its
# cause is not found yet: the tray's icon and tool tip change with it), so that on a slow machine the round's
# click on "Quit Vesk" found no menu. What the round tests is the quit from the tray, not the recovery.
export STANDIN_DEFAULT_DELAY=${STANDIN_DEFAULT_DELAY:-50}
# Seconds a quit may take: the ordered shutdown stops the core, which is given a few seconds to end by itself.
QUIT_BOUND=${QUIT_BOUND:-30}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/prefix_processes.sh"

say() { echo "tray quit: $*"; }
fail() { echo "tray quit: FAILED: $*" >&2; exit 1; }
[[ -f "$package/mihomo.exe" ]] || fail "$package holds no mihomo.exe (the stand-in core belongs there for this run)"

rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the prefix's Documents and Desktop to $HOME: a home of the test's own keeps the user's untouched.
export HOME="$work/home"
mkdir -p "$HOME"
unset WINEQT_QPA_PLATFORM
# The seeding helper is built against the same DLLs the package carries.
export WINEPATH="Z:${package//\//\\}"

# shellcheck source=tests/win32/x_display.sh
. "$here/x_display.sh"
start_display 500 1600x1000x24 "${VESK_TRAY_QUIT_DISPLAY:-}" || fail "no X display could be started"
export DISPLAY=$display
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
wineboot --init >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true

winpath() { printf 'Z:%s' "${1//\//\\}"; }
# A crash must not wait on a dialog nobody closes: wine's debugger writes its report into this run's folder.
backtrace="$work/unhandled-exception.txt"
crash_reports_to "$backtrace"

# shellcheck source=tests/win32/internet_settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/internet_settings.sh"
# The user's own system proxy before Vesk ever ran, and again after a failed round.
users_proxy
before=$(registry)
printf 'registry before:\n%s\n' "$before"

# The app's top-level windows on the display that are mapped: id and geometry, one a line.
app_windows() {
  local id
  for id in $(xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null || true); do
    eval "$(xdotool getwindowgeometry --shell "$id" 2>/dev/null || echo WINDOW=)"
    [[ -n "${WINDOW:-}" ]] && echo "$id $X $Y $WIDTH $HEIGHT"
  done
}
# The tray menu: a mapped window of the app other than its main window.
menu_window() { app_windows | awk -v main="$main_window" '$1 != main { print; exit }'; }
wait_menu() { # up|down, seconds
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    if [[ -n "$(menu_window)" ]]; then [[ $1 == up ]] && return 0; else [[ $1 == down ]] && return 0; fi
    sleep 0.2
  done
  return 1
}
# A right-click on Vesk's icon, the first one in wine's notification area window. The pointer comes from elsewhere
# first: under wine a press where the pointer already rests may reach the app only seconds later.
right_click_icon() {
  local tray _
  # The app has its icon before wine's explorer has mapped the window it shows it in: seconds later on a busy machine.
  for _ in $(seq 1 50); do
    tray=$(xdotool search --name '^Wine System Tray$' 2>/dev/null | head -n 1 || true)
    [[ -z "$tray" ]] || break
    sleep 0.2
  done
  [[ -n "$tray" ]] || return 1
  eval "$(xdotool getwindowgeometry --shell "$tray")"
  xdotool mousemove --sync $((X + HEIGHT / 2 + 60)) $((Y + HEIGHT + 60))
  sleep 0.2
  xdotool mousemove --sync $((X + HEIGHT / 2)) $((Y + HEIGHT / 2)) click 3
}
print_stacks() {
  local pids
  pids=$(winedbg --command "info process" 2>/dev/null | tr -d '\r' | sed -n 's/^ *\(0[0-9a-f]*\) .*vesk\.exe.*/\1/p' || true)
  [[ -z "$pids" ]] || timeout 120 winedbg --command "bt all" 2>&1 | tr -d '\r' |
    awk '/^Backtracing for thread/ { keep = /vesk\.exe/ } keep' | head -n 400 || true
}

round_fail() { result="FAILED: $*"; }
passed=0
failed=0
: >"$work/quit-times.txt"
for round in $(seq 1 "$ROUNDS"); do
  result=
  rm -f "$backtrace"
  mixed=$(free_port) api=$(free_port) node=$(free_port)
  log="$work/round-$round.log"
  app_pid=
  seeded=0
  timeout "$seed_bound" wine "$seed" - "$mixed" "$api" "$node" 1 >"$work/seed.log" 2>&1 || seeded=$?
  if ((seeded != 0)); then
    round_fail "seeding failed (exit $seeded, 124: still running after $seed_bound s): $(cat "$work/seed.log")"
  fi
  if [[ -z "$result" ]]; then
    trays_before=$(trays_up)
    wine "$package/vesk.exe" >"$log" 2>&1 &
    app_pid=$!
    if ! wait_registry "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" 90 || ! wait_registry "ProxyEnable +REG_DWORD +0x1$" 10; then
      round_fail "not connected: $(registry | tr '\n' ' ')"
    elif ! core_running; then
      round_fail "connected, but no mihomo.exe runs"
    fi
  fi
  if [[ -z "$result" ]]; then
    for _ in $(seq 1 120); do
      (( $(trays_up) > trays_before )) && break
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.5
    done
    (( $(trays_up) > trays_before )) || round_fail "the tray did not come up within 60 s"
  fi
  if [[ -z "$result" ]]; then
    main_window=$(app_windows | sort -k4,4nr | awk 'NR == 1 { print $1 }')
    [[ -n "$main_window" ]] || round_fail "vesk.exe shows no window"
  fi
  clicks=0
  if [[ -z "$result" ]]; then
    # Rounds 1, 4, 7...: one right-click; 2, 5, 8...: the menu is shown, closed by a second right-click and shown by
    # a third; 3, 6, 9...: shown and closed twice over.
    extra=$(( (round - 1) % 3 * 2 ))
    for _ in $(seq 1 "$extra"); do
      right_click_icon || { round_fail "wine shows no notification area window"; break; }
      clicks=$((clicks + 1))
      if [[ -n "$(menu_window)" ]]; then wait_menu down 5 || true; else wait_menu up 5 || true; fi
    done
    while [[ -z "$result" && -z "$(menu_window)" ]]; do
      (( clicks < 10 )) || { round_fail "the tray menu did not come up after $clicks right-clicks"; break; }
      right_click_icon || { round_fail "wine shows no notification area window"; break; }
      clicks=$((clicks + 1))
      wait_menu up 5 || true
    done
  fi
  if [[ -z "$result" ]]; then
    read -r _ mx my _ mh <<<"$(menu_window)"
    sleep 0.5 # the menu takes clicks once it is drawn
    xdotool mousemove --sync $((mx + 40)) $((my + mh - 30))
    sleep 0.2
    xdotool mousemove --sync $((mx + 40)) $((my + mh - 18))
    sleep 0.2
    started=$(( $(date +%s%N) / 1000000 ))
    xdotool click 1
    for _ in $(seq 1 $((QUIT_BOUND * 10))); do
      kill -0 "$app_pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$app_pid" 2>/dev/null; then
      import -display "$DISPLAY" -window root "$work/round-$round-hung.png" 2>/dev/null || true
      print_stacks >"$work/round-$round-stacks.txt" 2>&1
      round_fail "vesk.exe still runs $QUIT_BOUND s after \"Quit Vesk\" (screen: $work/round-$round-hung.png, stacks: $work/round-$round-stacks.txt)"
    else
      code=0
      wait "$app_pid" || code=$?
      elapsed=$(( $(date +%s%N) / 1000000 - started ))
      sleep 1 # the debugger's report, where there is one, is written as the process ends
      if grep -q 'Unhandled' "$log" || [[ -s "$backtrace" ]]; then
        round_fail "vesk.exe crashed: $(grep -m 1 'Unhandled' "$log" || head -n 1 "$backtrace")"
      elif [[ $code -ne 0 ]]; then
        round_fail "vesk.exe ended with exit code $code"
      elif [[ -n "$(xdotool search --name 'Program Error' 2>/dev/null || true)" ]]; then
        round_fail "a crash dialog is shown"
      fi
      if [[ -z "$result" ]]; then
        # shellcheck disable=SC2046
        steps=$(grep -h '\[shutdown\]' $(app_logs) 2>/dev/null | grep 'failed' || true)
        [[ -z "$steps" ]] || round_fail "a shutdown step failed: $steps"
      fi
      if [[ -z "$result" ]]; then
        for _ in $(seq 1 40); do core_running || break; sleep 0.25; done
        if core_running; then
          round_fail "mihomo.exe still runs after vesk.exe ended"
        elif [[ "$(registry)" != "$before" ]]; then
          round_fail "the Internet Settings are not the user's: $(registry | tr '\n' ' ')"
        fi
      fi
    fi
  fi
  if [[ -z "$result" ]]; then
    passed=$((passed + 1))
    printf '%d %d\n' "$round" "$elapsed" >>"$work/quit-times.txt"
    say "round $round: the menu came up after $clicks right-click(s); \"Quit Vesk\" ended vesk.exe with code 0 after $elapsed ms, mihomo.exe gone, the user's proxy back"
  else
    failed=$((failed + 1))
    # A crash before the choice shows first as what went missing with the app (its icon, its menu).
    if [[ $result != "FAILED: vesk.exe crashed"* ]] && grep -q 'Unhandled' "$log" 2>/dev/null; then
      result="FAILED: vesk.exe crashed before the quit ($(grep -m 1 'Unhandled' "$log")); then $result"
    fi
    say "round $round: $result ($clicks right-click(s) sent)"
    if [[ -s "$backtrace" ]]; then
      sed -n '1,/^Modules:/p' "$backtrace" | head -n 60
    fi
    tail -n 5 "$log" 2>/dev/null | sed 's/^/  vesk.exe: /' || true
    # The next round starts clean: nothing of this one runs, and the user's proxy is theirs again.
    wineserver -k 2>/dev/null || true
    [[ -z "$app_pid" ]] || wait "$app_pid" 2>/dev/null || true
    users_proxy
  fi
  # Each round's own logs: the next start appends to the same file.
  mkdir -p "$work/round-$round-app-logs"
  # shellcheck disable=SC2046
  for file in $(app_logs); do mv "$file" "$work/round-$round-app-logs/"; done
done
say "quit times (ms): $(awk '{ printf "%s%s", sep, $2; sep = " " }' "$work/quit-times.txt")"
if (( failed > 0 )); then
  fail "$failed of $ROUNDS rounds failed"
fi
say "passed: $passed of $ROUNDS rounds"
