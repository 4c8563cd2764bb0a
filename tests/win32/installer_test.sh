#!/usr/bin/env bash
# The installer as the app's updater starts it (every switch one argument), silently, in a fresh wine prefix. Every
# program runs as Windows starts it for an administrator in admin approval mode (vesk-test-limited-start: the
# limited token; wine starts everything elevated otherwise), on an X display of the test's own. The user's store is
# seeded for an automatic connection.
# For the current user:
#   1. it installs into the given folder (a name with a space), writes its log, records itself for "Apps &
#      features", the package carries no core, and the vesk.exe it starts again runs and, connecting without a
#      core beside it, says that none was found (the app's log) and leaves the user's proxy alone;
#   2. run again while that Vesk runs (an update), it asks the running Vesk to close, waits for it, replaces every
#      file (nothing of the old copy is left), starts the new vesk.exe and leaves the user's data alone;
#   3. an update that cannot replace a file (held open, as an indexer holds it) puts the old installation back whole
#      and, with /VESKAUTOUPDATE=1, starts the old Vesk again, which tells that the update failed and names its log;
#      a copy that cannot complete and a start without /CLOSEAPPLICATIONS while Vesk runs leave it as it was;
#   4. the uninstaller, run while Vesk runs, closes it, removes the launch-at-sign-in entry that the app wrote
#      through its own settings switch and everything it installed, and keeps the user's data.
# For all users (/ALLUSERS):
#   5. it asks for administrator rights once and installs into Program Files, recorded below HKLM;
#   6. with the background sharing service registered from there (as tests/win32/sharing_service_manager.sh
#      registers it) and running, an update asks for administrator rights once, stops the service, replaces every
#      file and starts the service again; an update that cannot replace a file starts it again after the roll-back
#      and brings the old Vesk back;
#   7. the uninstaller removes the service ("admin-remove": stopped, deleted, its settings in HKLM with it), the
#      sign-in entry the app wrote and everything else it installed.
#   tests/win32/installer_test.sh PATH/Vesk-Setup.exe HELPERS_FOLDER WORK_DIR
# HELPERS_FOLDER holds vesk-e2e-seed.exe, vesk-test-limited-start.exe, vesk-test-hold-file.exe and
# vesk-test-file-security.exe.
set -euo pipefail
# Seconds the seeding helper may take: it writes a small store, so a run past this hangs (its log tells where).
seed_bound=${SEED_BOUND:-120}
setup=$(realpath "$1")
helpers=$(realpath "$2")
work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Wine links the prefix's Documents and Desktop to $HOME: a home of the test's own keeps the user's untouched.
export HOME="$work/home"
mkdir -p "$HOME"
# The apps the installer starts show their windows as for a user: an X display of the test's own, there before the
# prefix's desktop starts.
# The seeding helper is a test program of the build and may need DLLs of the SDK the package does not carry
# (OpenSSL's TLS library): the caller's WINEPATH (scripts/test's, the SDK's) serves it alone. The installed app
# finds its DLLs by itself.
seed_dlls=${WINEPATH:-}
unset WINEQT_QPA_PLATFORM WINEPATH
# shellcheck source=tests/win32/x_display.sh
source "$(dirname "${BASH_SOURCE[0]}")/x_display.sh"
start_display 400 1600x1000x24 "${VESK_INSTALLER_DISPLAY:-}" ||
  { echo "installer test: FAILED: no X display could be started" >&2; exit 1; }
trap 'wineserver -k 2>/dev/null || true; kill "$xvfb_pid" 2>/dev/null || true' EXIT
export DISPLAY=$display
wineboot --init >/dev/null 2>&1 || true
# The next program starts the prefix's session anew with one service manager: right after wineboot, two at once
# could each serve its pipe, and a service registered with one would be missing for every second client.
wineserver -w 2>/dev/null || true
fail() { echo "installer test: FAILED: $*" >&2; wineserver -k 2>/dev/null || true; exit 1; }
say() { echo "installer test: $*"; }
here=$(dirname "${BASH_SOURCE[0]}")
. "$here/prefix_processes.sh"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
package=$(dirname "$setup")/Vesk
setup_win=$(winpath "$setup")
# Every start of a program as the user's; run_as_user PROGRAM ARGUMENT... waits (bounded) for its end, and what it
# and the programs it starts print goes to programs.log.
as_user=(wine "$helpers/vesk-test-limited-start.exe")
run_as_user() { timeout 300 "${as_user[@]}" "$@" >>"$work/programs.log" 2>&1; }

wine_user=${USER:-$(id -un)}
users="$WINEPREFIX/drive_c/users/$wine_user"
target_win="C:\\users\\$wine_user\\AppData\\Local\\Programs\\Vesk Updated"
target="$users/AppData/Local/Programs/Vesk Updated"
# The running installed app of a folder (its Windows path, any separator, as a pattern).
app_pid() { prefix_pids "${app_pattern}vesk\\.exe" | head -n 1 || true; }
app_pattern='Vesk Updated.'
# Whether a process still runs: one that ended is gone or, until its parent reaps it, a zombie.
alive() { [[ -r "/proc/$1/stat" ]] && ! grep -q '^[0-9]* (.*) Z ' "/proc/$1/stat" 2>/dev/null; }
wait_app() { # seconds; the app's process id in $app, empty when none came
  local i
  app=
  for ((i = 0; i < $1 * 2; i++)); do
    app=$(app_pid)
    [[ -n "$app" ]] && return 0
    sleep 0.5
  done
  return 1
}
app_window() { xdotool search --onlyvisible --name '^Vesk$' 2>/dev/null | head -n 1 || true; }
# The app's log with the files it has rotated.
app_logs() { find "$users" -path '*Vesk*' -name 'connection.log*' 2>/dev/null; }
wait_app_log() { # fixed text, seconds
  local i files
  for ((i = 0; i < $2 * 2; i++)); do
    files=$(app_logs)
    [[ -n "$files" ]] && grep -qF -- "$1" $files 2>/dev/null && return 0
    sleep 0.5
  done
  return 1
}
# Each start of the app says in its log when its activation window answers: the app is ready then.
activations() {
  local files
  files=$(app_logs)
  if [[ -z "$files" ]]; then
    echo 0
    return
  fi
  cat $files | grep -c 'window activation completed' || true
}
activations_seen=0
# Waits (bounded) until the app started last is ready and shows its window; call once after each start.
wait_ready() {
  local i
  for ((i = 0; i < 240; i++)); do
    (($(activations) > activations_seen)) && break
    sleep 0.5
  done
  (($(activations) > activations_seen)) || fail "the started Vesk did not get ready within 120 s"
  activations_seen=$(activations)
  for ((i = 0; i < 120; i++)); do
    [[ -n "$(app_window)" ]] && return 0
    sleep 0.5
  done
  fail "the started Vesk shows no window"
}
# Everything of the installation but the uninstaller, which the installer writes anew: "sum path" lines.
tree_sums() { (cd "$target" && find . -type f ! -name uninstall.exe -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }
package_sums() { (cd "$package" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 md5sum); }
log_has() { grep -qF -- "$2" "$1" || fail "the log $1 does not say \"$2\": $(cat "$1")"; }
# A file of the installation held open as an indexer holds it, until release_file.
hold_file() {
  wine "$helpers/vesk-test-hold-file.exe" "$1" >"$work/hold.out" 2>&1 &
  for _ in $(seq 1 60); do
    grep -q '^held' "$work/hold.out" 2>/dev/null && return 0
    sleep 0.5
  done
  fail "the file $1 could not be held: $(cat "$work/hold.out")"
}
release_file() {
  local pid
  for pid in $(prefix_pids 'vesk-test-hold-file\.exe'); do kill "$pid" 2>/dev/null || true; done
}
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
approved_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'
run_value() { wine reg query "$run_key" /v Vesk 2>/dev/null | tr -d '\r' | sed -n 's/^ *Vesk *REG_SZ *//p'; }
# Closes the failed-update notice over the window as a user does: a click into the window, then Escape. The click
# goes into the page's margin right of the sidebar (150 pixels): on the notice's barrier, which takes it and does
# nothing, and on no control when no notice shows.
close_notice() {
  local X Y WIDTH HEIGHT
  read -r X Y WIDTH HEIGHT < <(import -display "$display" -window root -depth 8 ppm:- | "$here/window_on_screen.py") ||
    fail "no window of the running Vesk on the screen"
  xdotool mousemove --sync $((X + WIDTH / 2)) $((Y + HEIGHT / 2))
  sleep 0.2
  xdotool mousemove --sync $((X + 160)) $((Y + HEIGHT / 2)) click 1
  sleep 0.5
  xdotool key Escape
  sleep 1
}
# Turns "Launch Vesk at startup" on in the running app's settings, by keyboard through its own switch, and waits for
# the Run value and the approval it writes: the app's entry, in the app's own form, is what the uninstaller must
# remove.
app_writes_sign_in_entry() {
  local i
  [[ -z "$(run_value)" ]] || fail "a launch-at-sign-in entry is there before the app's switch was used: $(run_value)"
  if ! "$here/click_launch_at_startup.sh" 2>"$work/click.log"; then
    import -display "$display" -window root "$work/no-sign-in-switch.png"
    fail "the settings page's \"Launch Vesk at startup\" switch was not reached: $(cat "$work/click.log")" \
      "(screen: $work/no-sign-in-switch.png)"
  fi
  for ((i = 0; i < 60; i++)); do
    [[ -n "$(run_value)" ]] && break
    sleep 0.5
  done
  if [[ -z "$(run_value)" ]]; then
    import -display "$display" -window root "$work/no-sign-in-entry.png"
    fail "the app wrote no launch-at-sign-in entry after its switch was switched (screen: $work/no-sign-in-entry.png)"
  fi
  for ((i = 0; i < 20; i++)); do
    wine reg query "$approved_key" /v Vesk >/dev/null 2>&1 && return 0
    sleep 0.5
  done
  fail "the app wrote no launch-at-sign-in approval"
}
# The user's Internet Settings, to see that no start "connects" without a core.
settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
proxy_settings() {
  wine reg query "$settings" 2>/dev/null | tr -d '\r' | grep -E '^ *Proxy(Enable|Server) ' | sed 's/^ *//' | sort || true
}

# The user's store: a connection at every start, through one node on loopback.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
mixed=$(free_port)
WINEPATH="$(winpath "$package")${seed_dlls:+;$seed_dlls}" timeout "$seed_bound" wine "$helpers/vesk-e2e-seed.exe" - "$mixed" "$(free_port)" "$(free_port)" 1 \
  >"$work/seed.log" 2>&1 || fail "seeding failed (exit $?, 124: still running after $seed_bound s): $(cat "$work/seed.log")"
proxy_before=$(proxy_settings)

# ---- 1. For the current user.
[[ ! -e "$package/mihomo.exe" ]] || fail "the package carries a mihomo.exe"
log_win='C:\vesk-install.log'
log="$WINEPREFIX/drive_c/vesk-install.log"
install_started=$(date +%s)
run_as_user "$setup_win" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=$target_win" \
  "/LOG=$log_win" || fail "the installer ended with $?: $(cat "$log" 2>/dev/null)"
for f in vesk.exe data/app.so vesk-sharing-service.exe Qt6Core.dll plugins/platforms/qwindows.dll uninstall.exe qt.conf; do
  [[ -f "$target/$f" ]] || fail "$f is not in $target"
done
[[ ! -e "$target/mihomo.exe" ]] || fail "the installation holds a mihomo.exe"
log_has "$log" "installing for the current user"
log_has "$log" "installing into $target_win"
grep -q '^installed' "$log" || fail "the log does not say it installed: $(cat "$log")"
! grep -q 'administrator rights' "$log" || fail "an installation for the current user asked for administrator rights"
wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk' /v InstallLocation 2>/dev/null |
  tr -d '\r' | grep -qF "$target_win" || fail "no uninstall record for $target_win"
! wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk' >/dev/null 2>&1 ||
  fail "an installation for the current user is recorded for all users"

# /VESKAUTOUPDATE=1: the installed vesk.exe is started again and keeps running.
wait_app 60 || fail "the installed vesk.exe was not started"
sleep 5
[[ -n "$(app_pid)" ]] || fail "the installed vesk.exe ended right after its start"
say "installed for the current user into $target_win in $(( $(date +%s) - install_started )) s, log written," \
  "uninstall record kept, no mihomo.exe, vesk.exe started and running"
# The automatic connection finds no core beside vesk.exe: the app says so, and nothing pretends to connect.
no_core='未找到 Mihomo 内核。请重新安装完整桌面包。'
wait_app_log "$no_core" 90 || fail "connecting without a core did not say \"$no_core\": $(tail -n 20 $(app_logs))"
say "connecting without a core: $(grep -hF -- "$no_core" $(app_logs) | tail -n 1)"
sleep 2
import -display "$display" -window root "$work/connect-without-core.png"
[[ "$(proxy_settings)" == "$proxy_before" ]] || fail "without a core the Internet Settings changed: $(proxy_settings)"
say "the user's Internet Settings are unchanged (screen: $work/connect-without-core.png)"

# The user's data: what the app keeps in its own folders, and a file of the user's there.
roaming="$users/AppData/Roaming/Vesk"
mkdir -p "$roaming"
echo "the user's own" >"$roaming/user-file.txt"

# ---- 2. An update while the app runs: a DLL of the old version that the new one no longer has must go too.
echo old >"$target/libold-only.dll"
echo old >"$target/data/old-only.txt"
old_pid=$(app_pid)
[[ -n "$old_pid" ]] || fail "no running vesk.exe before the update"
wait_ready
log2_win='C:\vesk-update.log'
log2="$WINEPREFIX/drive_c/vesk-update.log"
started=$(date +%s)
run_as_user "$setup_win" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=$target_win" \
  "/LOG=$log2_win" || fail "the update ended with $?: $(cat "$log2" 2>/dev/null)"
took=$(( $(date +%s) - started ))
grep -q '^asked the running Vesk to close' "$log2" || fail "the update did not ask Vesk to close: $(cat "$log2")"
grep -q '^installed' "$log2" || fail "the update does not say it installed: $(cat "$log2")"
! alive "$old_pid" || fail "the old vesk.exe still runs after the update"
[[ ! -e "$target/libold-only.dll" && ! -e "$target/data/old-only.txt" ]] || fail "files of the old copy are left"
[[ -z "$(ls -A "$target" | grep '^\.vesk-update')" ]] || fail "the update left its working folders"
diff <(package_sums) <(tree_sums) >"$work/update.diff" ||
  fail "the installation differs from the package after the update: $(head -n 20 "$work/update.diff")"
wait_app 60 || true
new_pid=$(app_pid)
[[ -n "$new_pid" && "$new_pid" != "$old_pid" ]] || fail "the update did not start the new vesk.exe"
[[ "$(cat "$roaming/user-file.txt")" == "the user's own" ]] || fail "the update touched the user's data"
say "the update closed the running Vesk, replaced every file and started the new one in $took s"

# ---- 3. An update that cannot replace a file: everything goes back, and the old Vesk comes back and says so.
# Checks the failed update of log $1 (Windows path $2) that ended with code $3: nothing changed against $4 (the
# sums before), the running Vesk ($5) closed and a new one started with "--update-failed" and the log, which logs
# what it tells the user.
expect_failed_update() {
  local log=$1 log_win=$2 code=$3 sums=$4 old=$5 line
  [[ $code -eq 2 ]] || fail "an update that could not replace a file ended with $code, not 2: $(cat "$log")"
  log_has "$log" "replacing the files failed: the previous installation is put back"
  log_has "$log" "which tells that the update failed"
  [[ "$(tree_sums)" == "$sums" ]] || fail "the failed update changed the installation"
  [[ -z "$(ls -A "$target" | grep '^\.vesk-update')" ]] || fail "the failed update left its working folders"
  ! alive "$old" || fail "the Vesk that ran before the failed update still runs"
  wait_app 60 || fail "the failed update did not start the old Vesk again"
  [[ "$app" != "$old" ]] || fail "the failed update did not start the old Vesk again"
  tr '\0' ' ' <"/proc/$app/cmdline" | tr -d '"' | grep -qF -- "--update-failed $log_win" ||
    fail "the old Vesk was started without --update-failed and the log: $(tr '\0' ' ' <"/proc/$app/cmdline")"
  line="The installer could not install the update and started this version again; its log: $log_win"
  wait_app_log "$line" 60 || fail "the old Vesk did not tell of the failed update: $(tail -n 20 $(app_logs))"
  wait_ready
  sleep 3 # the notice follows the first frame
}
old_pid=$(app_pid)
wait_ready
before=$(tree_sums)
hold_file "$target_win\\qt.conf"
log3_win='C:\vesk-failed-update.log'
log3="$WINEPREFIX/drive_c/vesk-failed-update.log"
code=0
run_as_user "$setup_win" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=$target_win" \
  "/LOG=$log3_win" || code=$?
release_file
expect_failed_update "$log3" "$log3_win" "$code" "$before" "$old_pid"
import -display "$display" -window root "$work/failed-update.png"
say "an update with qt.conf held open put the installation back (exit code 2) and started the old Vesk again" \
  "with --update-failed $log3_win, which tells the user (screen: $work/failed-update.png):"
grep -hF "started this version again" $(app_logs) | tail -n 1 | sed 's/^/  /'

# Nothing changes when the copy cannot complete (here its working folder cannot be made) ...
echo "in the way" >"$target/.vesk-update-new"
before=$(tree_sums)
code=0
run_as_user "$setup_win" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/DIR=$target_win" "/LOG=$log2_win" ||
  code=$?
[[ $code -eq 2 ]] || fail "a copy that could not complete ended with $code, not 2: $(cat "$log2")"
grep -q 'nothing was changed' "$log2" || fail "the failed copy's log: $(cat "$log2")"
[[ "$(tree_sums)" == "$before" ]] || fail "a copy that could not complete changed the installation"
rm -f "$target/.vesk-update-new"
before=$(tree_sums)
say "a copy that could not complete left the installation as it was (exit code 2)"
# ... and when Vesk runs and the installer was not told to close it.
if [[ -z "$(app_pid)" ]]; then
  "${as_user[@]}" "$target_win\\vesk.exe" >"$work/restarted.log" 2>&1 &
  wait_app 60 || fail "vesk.exe did not start again"
  wait_ready
fi
code=0
run_as_user "$setup_win" "/SILENT" "/NORESTART" "/DIR=$target_win" "/LOG=$log2_win" || code=$?
[[ $code -eq 2 ]] || fail "an install over a running Vesk ended with $code, not 2: $(cat "$log2")"
grep -q 'Vesk is still running: nothing was changed' "$log2" || fail "the refused install's log: $(cat "$log2")"
[[ "$(tree_sums)" == "$before" ]] || fail "an install over a running Vesk changed the installation"
say "without /CLOSEAPPLICATIONS a running Vesk was left alone and nothing changed"

# ---- 4. The uninstaller while Vesk runs, with Vesk set to start at sign-in by its own settings switch.
running=$(app_pid)
[[ -n "$running" ]] || fail "no running vesk.exe before the uninstall"
close_notice # the failed update's, when the Vesk it started again still runs
app_writes_sign_in_entry
say "the app's \"Launch Vesk at startup\" wrote the sign-in entry $(run_value)"
# Waits until the uninstaller's copy in the temporary folder has removed the folder and ended.
wait_uninstalled() {
  local i
  for ((i = 0; i < 240; i++)); do
    [[ -e "$target" ]] || break
    sleep 0.5
  done
  for ((i = 0; i < 120; i++)); do
    [[ -z "$(prefix_pids 'Un_[A-Z]\.exe')" ]] && break
    sleep 0.5
  done
}
started=$(date +%s)
run_as_user "$target_win\\uninstall.exe" /S || fail "the uninstaller ended with $?"
wait_uninstalled
took=$(( $(date +%s) - started ))
[[ ! -e "$target" ]] || fail "the uninstaller left $(cd "$target" && find . | head -n 20)"
! alive "$running" || fail "vesk.exe still runs after the uninstall"
[[ -z "$(run_value)" ]] || fail "the launch-at-sign-in entry is left: $(run_value)"
! wine reg query "$approved_key" /v Vesk >/dev/null 2>&1 || fail "the launch-at-sign-in approval is left"
! wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk' >/dev/null 2>&1 ||
  fail "the uninstall record is left"
[[ ! -e "$users/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Vesk.lnk" ]] ||
  fail "the Start menu shortcut is left"
[[ "$(cat "$roaming/user-file.txt")" == "the user's own" ]] || fail "the uninstaller touched the user's data"
say "the uninstaller closed the running Vesk and removed it, the sign-in entry the app wrote and its record in" \
  "$took s; the user's data in $roaming is kept"

# ---- 5. For all users, into Program Files.
target_win='C:\Program Files\Vesk'
target="$WINEPREFIX/drive_c/Program Files/Vesk"
app_pattern='Program Files.Vesk.'
all_log_win='C:\vesk-all-users.log'
all_log="$WINEPREFIX/drive_c/vesk-all-users.log"
started=$(date +%s)
run_as_user "$setup_win" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/ALLUSERS" \
  "/LOG=$all_log_win" || fail "the installation for all users ended with $?: $(cat "$all_log" 2>/dev/null)"
# Asked once: the copy it started with administrator rights asked nothing.
asked() { grep -c 'needs administrator rights: asking for them' "$1" || true; }
[[ $(asked "$all_log") -eq 1 ]] || fail "the installation for all users did not ask for administrator rights once: $(cat "$all_log")"
log_has "$all_log" "installing for all users"
log_has "$all_log" "installing into $target_win"
log_has "$all_log" "the installer with administrator rights ended with exit code 0"
diff <(package_sums) <(tree_sums) >"$work/all-users.diff" ||
  fail "the installation for all users differs from the package: $(head -n 20 "$work/all-users.diff")"
wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk' /v InstallLocation 2>/dev/null |
  tr -d '\r' | grep -qF "$target_win" || fail "no uninstall record below HKLM for $target_win"
[[ -f "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vesk.lnk" ]] ||
  fail "no Start menu shortcut for all users"
wait_app 60 || fail "the installation for all users did not start vesk.exe"
say "installed for all users into $target_win in $(( $(date +%s) - started )) s, asking for administrator rights" \
  "once; recorded below HKLM, the Start menu shortcut for all users, vesk.exe started"

# ---- 6. The background service from there, as admin-install registers it where wine lets it (see
# tests/win32/sharing_service_manager.sh: wine owns every file by the Unix user, so the install-path check refuses).
service='C:\Program Files\Vesk\vesk-sharing-service.exe'
service_state() { wine sc query VeskNetworkSharing 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
wait_service() { # state, seconds
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    [[ $(service_state) == "$1" ]] && return 0
    sleep 0.5
  done
  return 1
}
service_pid() { prefix_pids 'vesk-sharing-service\.exe run-service' | head -n 1 || true; }
touch "$work/probe"
owner=$(wine "$helpers/vesk-test-file-security.exe" --show "$(winpath "$work/probe")" 2>/dev/null | tr -d '\r' |
  sed -n 's/^O:\([^D]*\)D:.*/\1/p')
[[ $owner == S-1-* ]] || fail "cannot read the current user's SID"
created=$(wine sc create VeskNetworkSharing binPath= "\"$service\" run-service" start= auto \
  obj= 'NT AUTHORITY\LocalService' DisplayName= 'Vesk Network Sharing' 2>&1 | tr -d '\r') || fail "sc create: $created"
wine reg add 'HKLM\SOFTWARE\Vesk\NetworkSharingService' /v Owner /t REG_SZ /d "$owner" /f >/dev/null 2>&1 ||
  fail "reg add Owner"
wine reg add 'HKLM\SOFTWARE\Vesk\NetworkSharingService\State' /f >/dev/null 2>&1 || fail "reg add State"
started_service=$(wine "$service" admin-start 2>&1 | tr -d '\r') || fail "admin-start: $started_service"
wait_service RUNNING 30 ||
  fail "the service did not run: $(wine sc query VeskNetworkSharing 2>&1 | tr -d '\r') (admin-start: $started_service)"
service_before=$(service_pid)
say "the background service of $service runs (process $service_before)"

# An update with the service and the app running.
echo old >"$target/libold-only.dll"
old_pid=$(app_pid)
wait_ready
started=$(date +%s)
run_as_user "$setup_win" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=$target_win" \
  "/LOG=$all_log_win" || fail "the update for all users ended with $?: $(cat "$all_log")"
took=$(( $(date +%s) - started ))
[[ $(asked "$all_log") -eq 1 ]] || fail "the update did not ask for administrator rights once: $(cat "$all_log")"
# In this order: the service stops, the files are replaced, the service runs again.
grep -nE '^(stopping the background sharing service|the background sharing service stopped|installing into|starting the background sharing service again|the background sharing service runs again|installed)' \
  "$all_log" | cut -d: -f2- | tr -d '\r' >"$work/service-order.txt"
printf '%s\n' "stopping the background sharing service" "the background sharing service stopped" \
  "installing into $target_win" "starting the background sharing service again" \
  "the background sharing service runs again" "installed" | diff - "$work/service-order.txt" >/dev/null ||
  fail "the update's steps around the service: $(cat "$all_log")"
[[ ! -e "$target/libold-only.dll" ]] || fail "files of the old copy are left"
diff <(package_sums) <(tree_sums) >"$work/all-users-update.diff" ||
  fail "the installation differs from the package after the update: $(head -n 20 "$work/all-users-update.diff")"
wait_service RUNNING 30 || fail "the service does not run after the update: $(service_state)"
service_after=$(service_pid)
[[ -n "$service_after" && "$service_after" != "$service_before" ]] ||
  fail "the service's process is the one from before the update ($service_before, now $service_after)"
wait_app 60 || true
[[ -n "$app" && "$app" != "$old_pid" ]] || fail "the update for all users did not start the new vesk.exe"
say "the update for all users asked for administrator rights once, stopped the service, replaced every file and" \
  "started the service again (process $service_before, now $service_after) and the new vesk.exe in $took s:"
sed 's/^/  /' "$work/service-order.txt"

# An update that cannot replace a file while the service runs: the service runs again after the roll-back.
old_pid=$(app_pid)
wait_ready
before=$(tree_sums)
service_before=$(service_pid)
hold_file "$target_win\\qt.conf"
code=0
run_as_user "$setup_win" "/SILENT" "/CLOSEAPPLICATIONS" "/NORESTART" "/VESKAUTOUPDATE=1" "/DIR=$target_win" \
  "/LOG=$all_log_win" || code=$?
release_file
[[ $(asked "$all_log") -eq 1 ]] || fail "the failed update did not ask for administrator rights once: $(cat "$all_log")"
log_has "$all_log" "the background sharing service stopped"
log_has "$all_log" "the background sharing service runs again"
wait_service RUNNING 30 || fail "the service does not run after the failed update: $(service_state)"
[[ "$(service_pid)" != "$service_before" ]] || fail "the failed update did not stop the service"
expect_failed_update "$all_log" "$all_log_win" "$code" "$before" "$old_pid"
say "an update for all users with qt.conf held open put the installation back (exit code 2), started the service" \
  "again and the old Vesk with --update-failed $all_log_win"

# ---- 7. The uninstaller removes the service, its settings and the sign-in entry the app wrote.
running=$(app_pid)
[[ -n "$running" ]] || fail "no running vesk.exe before the uninstall"
close_notice
app_writes_sign_in_entry
say "the app's \"Launch Vesk at startup\" wrote the sign-in entry $(run_value)"
started=$(date +%s)
run_as_user "$target_win\\uninstall.exe" /S || fail "the uninstaller for all users ended with $?"
wait_uninstalled
took=$(( $(date +%s) - started ))
[[ ! -e "$target" ]] || fail "the uninstaller left $(cd "$target" && find . | head -n 20)"
! alive "$running" || fail "vesk.exe still runs after the uninstall"
! wine sc query VeskNetworkSharing >/dev/null 2>&1 || fail "the service is still registered"
[[ -z "$(service_pid)" ]] || fail "the service's process still runs"
! wine reg query 'HKLM\SOFTWARE\Vesk\NetworkSharingService' >/dev/null 2>&1 || fail "the service's settings are left"
[[ -z "$(run_value)" ]] || fail "the launch-at-sign-in entry is left: $(run_value)"
! wine reg query "$approved_key" /v Vesk >/dev/null 2>&1 || fail "the launch-at-sign-in approval is left"
! wine reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Vesk' >/dev/null 2>&1 ||
  fail "the uninstall record below HKLM is left"
[[ ! -e "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Vesk.lnk" ]] ||
  fail "the Start menu shortcut for all users is left"
[[ "$(cat "$roaming/user-file.txt")" == "the user's own" ]] || fail "the uninstaller touched the user's data"
say "the uninstaller for all users closed Vesk and removed the service (no longer registered, its settings below" \
  "HKLM gone), the sign-in entry the app wrote, the record and the folder in $took s; the user's data is kept"
say "passed"
wineserver -k 2>/dev/null || true
