#!/usr/bin/env bash
# The installer as the app's updater starts it (every switch one argument), silently, in a fresh wine prefix:
#   1. it installs into the given folder (a name with a space, as "Program Files" has), writes its log, records
#      itself for "Apps & features", and the vesk.exe it starts again runs;
#   2. run again while that Vesk runs (an update), it asks the running Vesk to close, waits for it, replaces every
#      file (nothing of the old copy is left), starts the new vesk.exe and leaves the user's data alone;
#   3. a copy that cannot complete leaves the installation as it was, and so does a start without
#      /CLOSEAPPLICATIONS while Vesk runs;
#   4. the uninstaller, run while Vesk runs, closes it, removes the launch-at-sign-in entry and everything it
#      installed, and keeps the user's data.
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
. "$(dirname "${BASH_SOURCE[0]}")/prefix_processes.sh"
# The running installed app of this prefix.
app_pid() { prefix_pids 'Vesk Updated.vesk\.exe' | head -n 1 || true; }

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

install_started=$(date +%s)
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
  if [[ -n "$(app_pid)" ]]; then
    started=1
    break
  fi
  sleep 0.5
done
[[ $started -eq 1 ]] || fail "the installed vesk.exe was not started"
sleep 5
[[ -n "$(app_pid)" ]] || fail "the installed vesk.exe ended right after its start"
echo "installer test: installed into $target_win in $(( $(date +%s) - install_started )) s, log written, uninstall record" \
  "kept, vesk.exe started and running"

# Everything of the installation but the uninstaller, which the installer writes anew: "size path" lines.
tree_sums() { (cd "$target" && find . -type f ! -name uninstall.exe -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }
package=$(dirname "$setup")/Vesk
# The user's data: what the app keeps in its own folders, and a file of the user's there.
wine_user=${USER:-$(id -un)}
roaming="$WINEPREFIX/drive_c/users/$wine_user/AppData/Roaming/Vesk"
mkdir -p "$roaming"
echo "the user's own" >"$roaming/user-file.txt"
wait_ready() { # the runner's activation window answers once the app is ready; the log says so
  for _ in $(seq 1 120); do
    grep -q 'window activation completed' $(find "$WINEPREFIX/drive_c/users" -path '*Vesk*' -name '*.log' 2>/dev/null) \
      2>/dev/null && return 0
    sleep 0.5
  done
  return 0 # the installer asks again until its own limit
}

# 2. An update while the app runs: a DLL of the old version that the new one no longer has must go too.
echo old >"$target/libold-only.dll"
echo old >"$target/data/old-only.txt"
old_pid=$(app_pid)
[[ -n "$old_pid" ]] || fail "no running vesk.exe before the update"
wait_ready
log2_win='C:\vesk-update.log'
log2="$WINEPREFIX/drive_c/vesk-update.log"
started=$(date +%s)
timeout 300 wine "$setup" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=$target_win" \
  "/LOG=$log2_win" || fail "the update ended with $?: $(cat "$log2" 2>/dev/null)"
took=$(( $(date +%s) - started ))
grep -q '^asked the running Vesk to close' "$log2" || fail "the update did not ask Vesk to close: $(cat "$log2")"
grep -q '^installed' "$log2" || fail "the update does not say it installed: $(cat "$log2")"
! kill -0 "$old_pid" 2>/dev/null || fail "the old vesk.exe still runs after the update"
[[ ! -e "$target/libold-only.dll" && ! -e "$target/data/old-only.txt" ]] || fail "files of the old copy are left"
[[ -z "$(ls -A "$target" | grep '^\.vesk-update')" ]] || fail "the update left its working folders"
diff <(cd "$package" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum) <(tree_sums) >"$work/update.diff" ||
  fail "the installation differs from the package after the update: $(head -n 20 "$work/update.diff")"
for _ in $(seq 1 120); do
  [[ -n "$(app_pid)" ]] && break
  sleep 0.5
done
new_pid=$(app_pid)
[[ -n "$new_pid" && "$new_pid" != "$old_pid" ]] || fail "the update did not start the new vesk.exe"
[[ "$(cat "$roaming/user-file.txt")" == "the user's own" ]] || fail "the update touched the user's data"
echo "installer test: the update closed the running Vesk, replaced every file and started the new one in $took s"

# 3. Nothing changes when the copy cannot complete (here its working folder cannot be made) ...
wait_ready
echo "in the way" >"$target/.vesk-update-new"
before=$(tree_sums)
code=0
timeout 300 wine "$setup" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/DIR=$target_win" "/LOG=$log2_win" || code=$?
[[ $code -eq 2 ]] || fail "a copy that could not complete ended with $code, not 2: $(cat "$log2")"
grep -q 'nothing was changed' "$log2" || fail "the failed copy's log: $(cat "$log2")"
[[ "$(tree_sums)" == "$before" ]] || fail "a copy that could not complete changed the installation"
rm -f "$target/.vesk-update-new"
before=$(tree_sums)
echo "installer test: a copy that could not complete left the installation as it was (exit code 2)"
# ... and when Vesk runs and the installer was not told to close it.
if [[ -z "$(app_pid)" ]]; then
  wine "$target/vesk.exe" >"$work/restarted.log" 2>&1 &
  sleep 10
fi
code=0
timeout 300 wine "$setup" "/SILENT" "/NORESTART" "/DIR=$target_win" "/LOG=$log2_win" || code=$?
[[ $code -eq 2 ]] || fail "an install over a running Vesk ended with $code, not 2: $(cat "$log2")"
grep -q 'Vesk is still running: nothing was changed' "$log2" || fail "the refused install's log: $(cat "$log2")"
[[ "$(tree_sums)" == "$before" ]] || fail "an install over a running Vesk changed the installation"
echo "installer test: without /CLOSEAPPLICATIONS a running Vesk was left alone and nothing changed"

# 4. The uninstaller while Vesk runs, with Vesk set to start at sign-in.
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
wine reg add "$run_key" /v Vesk /t REG_SZ /d "\"$target_win\\vesk.exe\"" /f >/dev/null 2>&1
wine reg add "$approved_key" /v Vesk /t REG_BINARY /d 020000000000000000000000 /f >/dev/null 2>&1
running=$(app_pid)
[[ -n "$running" ]] || fail "no running vesk.exe before the uninstall"
wait_ready
started=$(date +%s)
timeout 300 wine "$target/uninstall.exe" /S || fail "the uninstaller ended with $?"
# It runs from a copy of itself in the temporary folder: wait for it to have removed the folder.
for _ in $(seq 1 240); do
  [[ -e "$target" ]] || break
  sleep 0.5
done
took=$(( $(date +%s) - started ))
[[ ! -e "$target" ]] || fail "the uninstaller left $(cd "$target" && find . | head -n 20)"
! kill -0 "$running" 2>/dev/null || fail "vesk.exe still runs after the uninstall"
! wine reg query "$run_key" /v Vesk >/dev/null 2>&1 || fail "the launch-at-sign-in entry is left"
! wine reg query "$approved_key" /v Vesk >/dev/null 2>&1 || fail "the launch-at-sign-in approval is left"
! wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk' >/dev/null 2>&1 ||
  fail "the uninstall record is left"
[[ ! -e "$WINEPREFIX/drive_c/users/$wine_user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Vesk.lnk" ]] ||
  fail "the Start menu shortcut is left"
[[ "$(cat "$roaming/user-file.txt")" == "the user's own" ]] || fail "the uninstaller touched the user's data"
echo "installer test: the uninstaller closed the running Vesk and removed it, its sign-in entry and record in" \
  "$took s; the user's data in $roaming is kept"
wineserver -k 2>/dev/null || true
