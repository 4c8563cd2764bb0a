#!/usr/bin/env bash
# The Windows package under wine, as a user starts it, in a fresh prefix on an X display of its own:
#   1. vesk.exe starts and shows its window (a screenshot is kept);
#   2. with the user's store set for an automatic connection (one node on loopback, the packaged stand-in core as
#      "mihomo.exe"), it connects and points the prefix's Internet Settings at its mixed port;
#   3. a second start hands over to the first and exits by itself;
#   4. "Disconnect" puts the user's own Internet Settings back;
#   5. connected again and then killed outright, the next start puts them back before anything else.
#   tests/win32/package_end_to_end.sh PACKAGE_FOLDER SEED_EXE WORK_DIR
set -euo pipefail
package=$(realpath "$1")
seed=$(realpath "$2")
work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the prefix's Documents and Desktop to $HOME: a home of the test's own keeps the user's untouched.
export HOME="$work/home"
mkdir -p "$HOME"
unset WINEQT_QPA_PLATFORM
# The seeding helper is built against the same DLLs the package carries.
export WINEPATH="Z:${package//\//\\}"

display=${VESK_E2E_DISPLAY:-:$((200 + RANDOM % 100))}
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
sleep 1
wineboot --init >/dev/null 2>&1 || true
fail() { echo "package end to end: $*" >&2; exit 1; }
say() { echo "package end to end: $*"; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mixed=$(free_port)
api=$(free_port)
node=$(free_port)

settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
registry() {
  wine reg query "$settings" 2>/dev/null | tr -d '\r' | grep -E '^ *Proxy(Enable|Server|Override) ' | sed 's/^ *//' |
    sort || true
}
wait_registry() { # grep pattern, seconds
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    registry | grep -qE "$1" && return 0
    sleep 0.5
  done
  return 1
}
# The user's own system proxy before Vesk ever ran.
wine reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine reg add "$settings" /v ProxyServer /t REG_SZ /d "proxy.user.example:3128" /f >/dev/null 2>&1
wine reg add "$settings" /v ProxyOverride /t REG_SZ /d "<local>;*.corp.example" /f >/dev/null 2>&1
before=$(registry)
printf 'registry before:\n%s\n' "$before" | tee "$work/registry-before.txt"

wine "$seed" - "$mixed" "$api" "$node" 1 >"$work/seed.log" 2>&1 || fail "seeding failed: $(cat "$work/seed.log")"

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

# "Disconnect" on the home page: the big connect button, at its place in the window (no window manager here, so
# the window keeps the geometry it asked for).
click_connect_button() {
  eval "$(xdotool getwindowgeometry --shell "$window")"
  xdotool mousemove --sync $((X + WIDTH - 200)) $((Y + HEIGHT - 110)) click 1
}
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
wine "$seed" - "$mixed" "$api" "$node" 0 >>"$work/seed.log" 2>&1 || fail "seeding failed: $(cat "$work/seed.log")"
start_app third
wait_registry "ProxyServer +REG_SZ +proxy\.user\.example:3128$" 90 ||
  fail "the start after the kill did not put the user's proxy back: $(registry)"
after=$(registry)
printf 'registry after the kill and the next start:\n%s\n' "$after" | tee "$work/registry-after-kill.txt"
[[ "$after" == "$before" ]] || fail "after the kill the Internet Settings differ from the user's"
say "passed"
