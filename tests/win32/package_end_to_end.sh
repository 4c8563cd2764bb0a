#!/usr/bin/env bash
# The Windows package under wine, as a user starts it: in a fresh prefix on its own X display, vesk.exe starts and
# shows its window (a screenshot is kept), a second start hands over to the first and exits, and the user's own
# Internet Settings (the system proxy) are as they were after the app is killed.
#   tests/win32/package_end_to_end.sh PACKAGE_FOLDER WORK_DIR
set -euo pipefail
package=$1
work=$2
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the prefix's Documents and Desktop to $HOME: a home of the test's own keeps the user's untouched.
export HOME="$work/home"
mkdir -p "$HOME"
unset WINEQT_QPA_PLATFORM WINEPATH

display=${VESK_E2E_DISPLAY:-:$((200 + RANDOM % 100))}
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
app_pid=
cleanup() {
  wineserver -k 2>/dev/null || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
export DISPLAY=$display
sleep 1
wineboot --init >/dev/null 2>&1 || true
fail() { echo "package end to end: $*" >&2; exit 1; }

settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
registry() { wine reg query "$settings" 2>/dev/null | tr -d '\r' | grep -E 'Proxy(Enable|Server|Override)' | sed 's/^ *//' || true; }
# The user's own system proxy before Vesk ever ran.
wine reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
wine reg add "$settings" /v ProxyServer /t REG_SZ /d "proxy.user.example:3128" /f >/dev/null 2>&1
wine reg add "$settings" /v ProxyOverride /t REG_SZ /d "<local>;*.corp.example" /f >/dev/null 2>&1
before=$(registry)
printf 'registry before:\n%s\n' "$before" | tee "$work/registry-before.txt"

app_windows() { xwininfo -root -tree 2>/dev/null | grep -c '"Vesk' || true; }

wine "$package/vesk.exe" >"$work/first.log" 2>&1 &
app_pid=$!
shown=0
for _ in $(seq 1 120); do
  if [[ $(app_windows) -gt 0 ]]; then
    shown=1
    break
  fi
  kill -0 "$app_pid" 2>/dev/null || fail "vesk.exe ended at its start: $(tail -n 20 "$work/first.log")"
  sleep 0.5
done
[[ $shown -eq 1 ]] || fail "vesk.exe showed no window within 60 s"
sleep 4 # the first page draws
import -display "$display" -window root "$work/window.png"
echo "package end to end: window shown, screenshot $work/window.png"

# A second start finds the first one, asks it to come to the front and exits by itself.
started=$(date +%s)
if ! timeout 60 wine "$package/vesk.exe" >"$work/second.log" 2>&1; then
  fail "the second start did not exit by itself: $(tail -n 20 "$work/second.log")"
fi
echo "package end to end: the second start handed over and exited after $(( $(date +%s) - started )) s"
kill -0 "$app_pid" 2>/dev/null || fail "the first vesk.exe ended when the second started"

# Killed outright: the user's own settings are still (or again) there.
wineserver -k 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
after=$(registry)
printf 'registry after the kill:\n%s\n' "$after" | tee "$work/registry-after-kill.txt"
[[ "$after" == "$before" ]] || fail "the user's Internet Settings changed"
echo "package end to end: passed"
