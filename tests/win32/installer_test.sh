#!/usr/bin/env bash
# The installer as the app's updater starts it (every switch one argument), silently, in
# a fresh wine prefix: it must install into the given folder (a name with a space, as "Program Files" has), write
# its log, record itself for "Apps & features", and the vesk.exe it starts again must run.
#   tests/win32/installer_test.sh PATH/Vesk-Setup.exe WORK_DIR
set -euo pipefail
setup=$(realpath "$1")
work=$(realpath -m "$2")
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the prefix's Documents and Desktop to $HOME: a home of the test's own keeps the user's untouched.
export HOME="$work/home"
mkdir -p "$HOME"
wineboot --init >/dev/null 2>&1 || true
fail() { echo "installer test: $*" >&2; wineserver -k 2>/dev/null || true; exit 1; }

target_win='C:\Program Files\Vesk Updated'
target="$WINEPREFIX/drive_c/Program Files/Vesk Updated"
log_win='C:\vesk-install.log'
log="$WINEPREFIX/drive_c/vesk-install.log"
# The app started again by the installer shows its window as for a user: an X display of the test's own.
unset WINEQT_QPA_PLATFORM WINEPATH
display=${VESK_E2E_DISPLAY:-:$((300 + RANDOM % 100))}
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
trap 'wineserver -k 2>/dev/null || true; kill "$xvfb_pid" 2>/dev/null || true' EXIT
export DISPLAY=$display
sleep 1

timeout 300 wine "$setup" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=$target_win" \
  "/LOG=$log_win" || fail "the installer ended with $?"

for f in vesk.exe data/app.so vesk-sharing-service.exe mihomo.exe Qt6Core.dll plugins/platforms/qwindows.dll \
    uninstall.exe qt.conf; do
  [[ -f "$target/$f" ]] || fail "$f is not in $target"
done
grep -qF "installing into $target_win" "$log" || fail "the log does not name the folder: $(cat "$log")"
grep -q '^installed' "$log" || fail "the log does not say it installed: $(cat "$log")"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk' /v InstallLocation 2>/dev/null |
  tr -d '\r' | grep -qF "$target_win" || fail "no uninstall record for $target_win"

# /VESKAUTOUPDATE=1: the installed vesk.exe is started again and keeps running.
started=0
for _ in $(seq 1 120); do
  if pgrep -f 'Vesk Updated.vesk\.exe' >/dev/null; then
    started=1
    break
  fi
  sleep 0.5
done
[[ $started -eq 1 ]] || fail "the installed vesk.exe was not started"
sleep 5
pgrep -f 'Vesk Updated.vesk\.exe' >/dev/null || fail "the installed vesk.exe ended right after its start"
echo "installer test: installed into $target_win, log written, uninstall record kept, vesk.exe started and running"
wineserver -k 2>/dev/null || true
