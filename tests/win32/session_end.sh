#!/usr/bin/env bash
# The Windows package under wine, connected through the stand-in core ("mihomo.exe" in the package folder), ended
# from outside the ways a Windows machine ends it, each in a fresh start on an X display of its own:
#   1. the session ends (`wineboot --end-session`: WM_QUERYENDSESSION and WM_ENDSESSION, as a log-off sends them);
#   2. started from a terminal (tests/win32/console_host.cpp), Ctrl+C there; Ctrl+Break and closing the terminal
#      where wine delivers them (it says so when it does not).
# Each time vesk.exe must end in order within QUIT_BOUND seconds: the log says which request ran the shutdown, no
# step failed, mihomo.exe is gone (and did not die before the app stopped it), and the Internet Settings are the
# user's own again.
#   tests/win32/session_end.sh PACKAGE_FOLDER SEED_EXE WORK_DIR [CONSOLE_EXE]
# CONSOLE_EXE (vesk-test-console.exe) defaults to the one beside SEED_EXE.
set -euo pipefail
# Seconds the seeding helper may take: it writes a small store, so a run past this hangs (its log tells where).
seed_bound=${SEED_BOUND:-120}
package=$(realpath "$1")
seed=$(realpath "$2")
work=$(realpath -m "$3")
console=$(realpath "${4:-$(dirname "$seed")/vesk-test-console.exe}")
here=$(dirname "${BASH_SOURCE[0]}")
QUIT_BOUND=${QUIT_BOUND:-30}
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the prefix's Documents and Desktop to $HOME: a home of the test's own keeps the user's untouched.
export HOME="$work/home"
mkdir -p "$HOME"
unset WINEQT_QPA_PLATFORM
export WINEPATH="Z:${package//\//\\}"
# shellcheck source=tests/win32/prefix_processes.sh
source "$here/prefix_processes.sh"
[[ -f "$package/mihomo.exe" ]] || { echo "session end: no mihomo.exe (the stand-in core) in $package" >&2; exit 1; }

# shellcheck source=tests/win32/x_display.sh
source "$here/x_display.sh"
start_display 300 1600x1000x24 "${VESK_SESSION_END_DISPLAY:-}" ||
  { echo "session end: no X display could be started" >&2; exit 1; }
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
wineboot --init >/dev/null 2>&1 || true
fail() { echo "session end: $*" >&2; exit 1; }
say() { echo "session end: $*"; }

# shellcheck source=tests/win32/internet_settings.sh
source "$(dirname "${BASH_SOURCE[0]}")/internet_settings.sh"
api=$(free_port)
node=$(free_port)

# The user's own system proxy before Vesk ever ran.
users_proxy
before=$(registry)
printf 'registry before:\n%s\n' "$before"

core_pattern="$(printf '%s' "$package" | sed 's|/|.|g').mihomo\.exe"
app_pattern="$(printf '%s' "$package" | sed 's|/|.|g').vesk\.exe"
# The app's log lines from the start of the case `name` on (every start appends to the same log).
case_log() {
  find "$WINEPREFIX/drive_c/users" -path '*Vesk*' -name '*.log' -exec cat {} + 2>/dev/null |
    awk -v from="$(cat "$work/$1.started")" '$1 >= from' || true
}
# A start that connects by itself: seeded, then the system proxy points at the mixed port and the core runs.
seed_connected() {
  # A port of its own each time: a run ended outright leaves the last one in the settings until the next start.
  mixed=$(free_port)
  timeout "$seed_bound" wine "$seed" - "$mixed" "$api" "$node" 1 0 >>"$work/seed.log" 2>&1 || fail "seeding failed (exit $?, 124: still running after $seed_bound s): $(cat "$work/seed.log")"
  date -u +%Y-%m-%dT%H:%M:%S.%6NZ >"$work/$1.started"
}
wait_connected() { # name, process id to watch
  local i
  for ((i = 0; i < 180; i++)); do
    registry | grep -qE "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" && break
    kill -0 "$2" 2>/dev/null || fail "$1: vesk.exe ended before it connected: $(tail -n 20 "$work/$1.log")"
    sleep 0.5
  done
  wait_registry "ProxyServer +REG_SZ +127\.0\.0\.1:$mixed$" 1 || fail "$1: not connected within 90 s: $(registry)"
  wait_registry "ProxyEnable +REG_DWORD +0x1$" 10 || fail "$1: the system proxy is not switched on: $(registry)"
  [[ -n "$(prefix_pids "$core_pattern")" ]] || fail "$1: connected, but no mihomo.exe runs"
  sleep 2 # the app settles after the connection (the tray menu follows it)
}
# After the request: vesk.exe gone within the bound, the shutdown run for `reason` without a failed step, the
# core gone (stopped by the app, not dead of the event) and the user's proxy back. `whole`: the shutdown ran to
# its end; 0 where the system ends the process once the core is stopped and the proxy restored (the session's
# end, a closed console).
expect_orderly_end() { # name, reason as the log names it, whole (1 or 0)
  local name=$1 reason=$2 whole=$3 logs
  for _ in $(seq 1 $((QUIT_BOUND * 4))); do
    [[ -z "$(prefix_pids "$app_pattern")" ]] && break
    sleep 0.25
  done
  [[ -z "$(prefix_pids "$app_pattern")" ]] || fail "$name: vesk.exe still runs $QUIT_BOUND s after the request"
  logs=$(case_log "$name")
  [[ -n "$logs" ]] || fail "$name: the app wrote no log"
  grep -q "\[shutdown\] $reason received: shutting down" <<<"$logs" ||
    fail "$name: the shutdown was not run for $reason: $(grep '\[shutdown\]' <<<"$logs")"
  if [[ $whole -eq 1 ]] && ! grep -q "\[shutdown\] Shutdown after $reason finished" <<<"$logs"; then
    fail "$name: the shutdown did not finish: $(grep '\[shutdown\]' <<<"$logs")"
  fi
  if grep '\[shutdown\]' <<<"$logs" | grep -q 'failed'; then
    fail "$name: a shutdown step failed: $(grep '\[shutdown\]' <<<"$logs")"
  fi
  if grep -q 'Core exited unexpectedly' <<<"$logs"; then
    fail "$name: the core died before the app stopped it: $(grep 'Core exited unexpectedly' <<<"$logs")"
  fi
  for _ in $(seq 1 20); do
    [[ -z "$(prefix_pids "$core_pattern")" ]] && break
    sleep 0.25
  done
  [[ -z "$(prefix_pids "$core_pattern")" ]] || fail "$name: mihomo.exe still runs after vesk.exe ended"
  [[ "$(registry)" == "$before" ]] || fail "$name: the Internet Settings are not the user's: $(registry)"
  say "$name: ended in order ($reason), mihomo.exe gone, the user's proxy back"
}

# --- 1. The session ends while connected. ---
seed_connected session
wine "$package/vesk.exe" >"$work/session.log" 2>&1 &
app_pid=$!
wait_connected session "$app_pid"
printf 'registry while connected:\n%s\n' "$(registry)"
started=$(date +%s)
# Every program of the session gets WM_QUERYENDSESSION, then WM_ENDSESSION; wine ends what is still running after.
timeout $((QUIT_BOUND * 2)) wineboot --end-session >"$work/end-session.log" 2>&1 ||
  fail "wineboot --end-session did not end within $((QUIT_BOUND * 2)) s: $(cat "$work/end-session.log")"
wait "$app_pid" 2>/dev/null || true
say "the session's end took $(( $(date +%s) - started )) s"
expect_orderly_end session "session end" 0

# --- 2. Started from a terminal. ---
# Ends vesk.exe started from the console helper by `mode`; the helper's output tells whether wine delivered it.
console_case() { # name, mode, reason, whole
  local name=$1 mode=$2 reason=$3 code=0
  rm -f "$work/$name.trigger"
  seed_connected "$name"
  wine "$console" "$package/vesk.exe" "Z:${work//\//\\}\\$name.trigger" "$mode" >"$work/$name.log" 2>&1 &
  local helper=$!
  wait_connected "$name" "$helper"
  touch "$work/$name.trigger"
  wait "$helper" || code=$?
  cat "$work/$name.log"
  if [[ $code -eq 2 ]] && grep -q 'cannot send the event\|no window to close' "$work/$name.log"; then
    say "$name: wine cannot make this event (above); nothing to show"
    wineserver -k 2>/dev/null || true
    return 0
  fi
  # N.B. wine 8 sends no CTRL_CLOSE_EVENT: when a console's window closes it ends the console's processes
  # outright, the terminal with them, before it says anything.
  if [[ $mode == close ]] && ! grep -q 'vesk.exe ended' "$work/$name.log" &&
      ! grep -q "\[shutdown\] $reason received" <<<"$(case_log "$name")"; then
    say "$name: wine ended the console's processes without the event; nothing to show"
    wineserver -k 2>/dev/null || true
    return 0
  fi
  # Where the system ends the process after the event, its exit code is the system's.
  [[ $4 -eq 0 || $code -eq 0 ]] || fail "$name: vesk.exe ended with code $code (above)"
  expect_orderly_end "$name" "$reason" "$4"
}
console_case ctrl-c ctrl-c CTRL_C_EVENT 1
console_case ctrl-break ctrl-break CTRL_BREAK_EVENT 1
console_case console-closed close CTRL_CLOSE_EVENT 0
say "passed"
