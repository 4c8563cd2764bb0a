#!/usr/bin/env bash
# The Windows package under wine, as a user starts it, in a fresh prefix on an X display of its own:
#   1. vesk.exe starts and shows its window (a screenshot is kept);
#   2. with the user's store set for an automatic connection (one node on loopback, the stand-in core as
#      "mihomo.exe" beside vesk.exe, where a user puts the real core), it connects and points the prefix's Internet
#      Settings at its mixed port;
#   3. a second start hands over to the first and exits by itself;
#   4. "Disconnect" puts the user's own Internet Settings back;
#   5. connected again and then killed outright, the next start puts them back before anything else;
#   6. it ends by itself, in order, on each way out it can be given here: closing the window with close-to-tray off
#      while connected, and the installer's "shutdownForUpdate" request (hidden in the tray, and while connected).
#      Each time vesk.exe must exit with code 0 within QUIT_BOUND seconds, mihomo.exe must be gone, no shutdown
#      step may have failed and the user's Internet Settings must be back; a quit that hangs fails the run with the
#      hung process's thread stacks.
#   tests/win32/package_end_to_end.sh PACKAGE_FOLDER SEED_EXE WORK_DIR [CONTROL_EXE]
# PACKAGE_FOLDER is the package with a core placed beside vesk.exe (scripts/test puts the stand-in there).
# CONTROL_EXE (vesk-e2e-control.exe) defaults to the one beside SEED_EXE.
set -euo pipefail
# Seconds the seeding helper may take: it writes a small store, so a run past this hangs (its log tells where).
seed_bound=${SEED_BOUND:-120}
package=$(realpath "$1")
seed=$(realpath "$2")
work=$(realpath -m "$3")
control=$(realpath "${4:-$(dirname "$seed")/vesk-e2e-control.exe}")
[[ -f "$package/mihomo.exe" ]] || { echo "package end to end: no mihomo.exe beside $package/vesk.exe" >&2; exit 1; }
# Seconds a quit may take: the ordered shutdown stops the core, which is given a few seconds to end by itself.
QUIT_BOUND=${QUIT_BOUND:-30}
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
source "$(dirname "${BASH_SOURCE[0]}")/x_display.sh"
start_display 200 1600x1000x24 "${VESK_E2E_DISPLAY:-}" ||
  { echo "package end to end: no X display could be started" >&2; exit 1; }
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
wineboot --init >/dev/null 2>&1 || true
fail() { echo "package end to end: $*" >&2; exit 1; }
say() { echo "package end to end: $*"; }

# shellcheck source=tests/win32/internet_settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/internet_settings.sh"
mixed=$(free_port)
api=$(free_port)
node=$(free_port)

# The user's own system proxy before Vesk ever ran.
users_proxy
before=$(registry)
printf 'registry before:\n%s\n' "$before" | tee "$work/registry-before.txt"

timeout "$seed_bound" wine "$seed" - "$mixed" "$api" "$node" 1 >"$work/seed.log" 2>&1 || fail "seeding failed (exit $?, 124: still running after $seed_bound s): $(cat "$work/seed.log")"

# shellcheck source=tests/win32/prefix_processes.sh
source "$(dirname "${BASH_SOURCE[0]}")/prefix_processes.sh"
app_window() { xdotool search --name '^Vesk$' 2>/dev/null | head -n 1 || true; }
start_app() { # log name
  wine "$package/vesk.exe" >"$work/$1.log" 2>&1 &
  app_pid=$!
}
start_app first
window=
for _ in $(seq 1 120); do
  window=$(app_window)
  [[ -n "$window" ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "vesk.exe ended at its start: $(tail -n 20 "$work/first.log")"
  sleep 0.5
done
[[ -n "$window" ]] || fail "vesk.exe showed no window within 60 s"

# The automatic connection: the Internet Settings point at the mixed port.
wait_registry "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" 90 ||
  fail "the system proxy never pointed at 127.0.0.1:$mixed: $(registry)"
wait_registry "ProxyEnable +REG_DWORD +0x1$" 10 || fail "the system proxy is not switched on: $(registry)"
connected=$(registry)
printf 'registry while connected:\n%s\n' "$connected" | tee "$work/registry-connected.txt"
sleep 3 # the page shows the connection
import -display "$display" -window root "$work/window.png"
say "window shown and connected, screenshot $work/window.png"

# A second start finds the first one, asks it to come to the front and exits by itself.
started=$(date +%s)
timeout 60 wine "$package/vesk.exe" >"$work/second.log" 2>&1 ||
  fail "the second start did not exit by itself: $(tail -n 20 "$work/second.log")"
say "the second start handed over and exited after $(( $(date +%s) - started )) s"
kill -0 "$app_pid" 2>/dev/null || fail "the first vesk.exe ended when the second started"

# "Disconnect" on the home page: the big connect button.
click_connect_button() { "$(dirname "${BASH_SOURCE[0]}")/click_connect_button.sh" "$window"; }
click_connect_button
wait_registry "ProxyServer +REG_SZ +proxy\.user\.example:3128$" 60 ||
  fail "disconnecting did not put the user's proxy back: $(registry)"
disconnected=$(registry)
printf 'registry after disconnect:\n%s\n' "$disconnected" | tee "$work/registry-disconnected.txt"
[[ "$disconnected" == "$before" ]] || fail "after disconnecting the Internet Settings differ from the user's"
import -display "$display" -window root "$work/window-disconnected.png"

# Connected again, then killed outright: nothing of the app runs to put the settings back...
click_connect_button
wait_registry "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" 90 || fail "connecting again failed: $(registry)"
say "connected again"
# ---- The core's stop time: a disconnect from the click to the core's end, printed; then connected once more.
"$(dirname "${BASH_SOURCE[0]}")/core_stop_time.sh" "$window" || fail "the core's stop time could not be shown (above)"
sleep 3 # the disconnect's last steps after the core's end
click_connect_button
wait_registry "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" 90 || fail "connecting after the timed stop failed: $(registry)"
# ---- end of the stop-time block
wineserver -k 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
killed=$(registry)
printf 'registry right after the kill:\n%s\n' "$killed" | tee "$work/registry-killed.txt"
# ... so the next start does it, before (and here instead of) connecting.
timeout "$seed_bound" wine "$seed" - "$mixed" "$api" "$node" 0 >>"$work/seed.log" 2>&1 || fail "seeding failed (exit $?, 124: still running after $seed_bound s): $(cat "$work/seed.log")"
trays_before=$(trays_up)
start_app third
wait_registry "ProxyServer +REG_SZ +proxy\.user\.example:3128$" 90 ||
  fail "the start after the kill did not put the user's proxy back: $(registry)"
after=$(registry)
printf 'registry after the kill and the next start:\n%s\n' "$after" | tee "$work/registry-after-kill.txt"
[[ "$after" == "$before" ]] || fail "after the kill the Internet Settings differ from the user's"
say "the start after the kill put the user's proxy back"

# --- 6. The ways out. ---
# The packaged core's processes of this prefix: other runs may use the same package folder at the same time.
core_pattern="$(printf '%s' "$package" | sed 's|/|.|g').mihomo\.exe"
core_runs() { [[ -n "$(prefix_pids "$core_pattern")" ]]; }
app_log() { find "$WINEPREFIX/drive_c/users" -path '*Vesk*' -name '*.log' -newer "$work/seed.log" 2>/dev/null | sort; }
# The thread stacks of every process of the prefix, where wine's debugger can give them.
print_stacks() {
  local pids
  pids=$(winedbg --command "info process" 2>/dev/null | tr -d '\r' | sed -n 's/^ *\(0[0-9a-f]*\) .*vesk\.exe.*/\1/p' || true)
  for pid in $pids; do
    echo "--- thread stacks of vesk.exe (wine process $pid)"
    # "bt all" walks every process of the prefix: only vesk.exe's threads are printed.
    timeout 120 winedbg --command "bt all" 2>&1 | tr -d '\r' |
      awk '/^Backtracing for thread/ { keep = /vesk\.exe/ } keep' | head -n 600 || true
  done
}
find_window() {
  window=
  for _ in $(seq 1 120); do
    window=$(app_window)
    [[ -n "$window" ]] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "vesk.exe ended at its start: $(tail -n 20 "$work/$1.log")"
    sleep 0.5
  done
  fail "vesk.exe showed no window within 60 s"
}
# Waits for the app to end after a quit request; checks how it ended. Name for the messages and the time file.
expect_orderly_end() {
  local name=$1 started=$2 code=0 elapsed
  for _ in $(seq 1 $((QUIT_BOUND * 4))); do
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.25
  done
  if kill -0 "$app_pid" 2>/dev/null; then
    echo "package end to end: $name: vesk.exe still runs $QUIT_BOUND s after the request" >&2
    print_stacks >&2
    tail -n 30 $(app_log) >&2 || true
    fail "$name: the quit hung"
  fi
  wait "$app_pid" || code=$?
  elapsed=$(( $(date +%s%N) / 1000000 - started ))
  [[ $code -eq 0 ]] || fail "$name: vesk.exe ended with exit code $code: $(tail -n 20 "$work/$name.log")"
  if grep -h '\[shutdown\]' $(app_log) 2>/dev/null | grep -q 'failed'; then
    fail "$name: a shutdown step failed: $(grep -h '\[shutdown\]' $(app_log))"
  fi
  for _ in $(seq 1 20); do
    core_runs || break
    sleep 0.25
  done
  ! core_runs || fail "$name: mihomo.exe still runs after vesk.exe ended"
  [[ "$(registry)" == "$before" ]] || fail "$name: the Internet Settings are not the user's: $(registry)"
  printf '%s %d ms\n' "$name" "$elapsed" >>"$work/quit-times.txt"
  say "$name: vesk.exe ended with code 0 after $elapsed ms, mihomo.exe gone, the user's proxy back"
}
# A start that connects by itself, with close-to-tray as given (1 or 0).
start_connected() { # log name, close to tray
  timeout "$seed_bound" wine "$seed" - "$mixed" "$api" "$node" 1 "$2" >>"$work/seed.log" 2>&1 || fail "seeding failed (exit $?, 124: still running after $seed_bound s): $(cat "$work/seed.log")"
  start_app "$1"
  find_window "$1"
  wait_registry "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" 90 || fail "$1: not connected: $(registry)"
  core_runs || fail "$1: connected, but no mihomo.exe runs"
  sleep 2 # the tray menu follows the connection
}
rm -f "$work/quit-times.txt"

# The third start is still running (not connected): closing its window hides it to the tray (close-to-tray is on).
find_window third
# Closing hides the window only once the tray is there to take it; a loaded machine may still be setting it up.
for _ in $(seq 1 120); do
  (( $(trays_up) > trays_before )) && break
  sleep 0.5
done
(( $(trays_up) > trays_before )) || fail "the third start's tray did not come up within 60 s"
wine "$control" close >>"$work/control.log" 2>&1 || fail "closing the window: $(cat "$work/control.log")"
sleep 3
kill -0 "$app_pid" 2>/dev/null || fail "with close-to-tray on, closing the window ended vesk.exe"
say "with close-to-tray on, closing the window kept vesk.exe running"
started=$(( $(date +%s%N) / 1000000 ))
wine "$control" update >>"$work/control.log" 2>&1 || fail "shutdownForUpdate: $(cat "$work/control.log")"
expect_orderly_end "shutdownForUpdate while hidden in the tray" "$started"

start_connected window-close 0
started=$(( $(date +%s%N) / 1000000 ))
wine "$control" close >>"$work/control.log" 2>&1 || fail "closing the window: $(cat "$work/control.log")"
expect_orderly_end "window closed with close-to-tray off" "$started"

start_connected update-shutdown 1
started=$(( $(date +%s%N) / 1000000 ))
wine "$control" update >>"$work/control.log" 2>&1 || fail "shutdownForUpdate: $(cat "$work/control.log")"
expect_orderly_end "shutdownForUpdate while connected" "$started"
say "quit times: $(tr '\n' ';' <"$work/quit-times.txt")"
say "passed"
