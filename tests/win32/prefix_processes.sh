# Sourced by the wine scripts. Wine runs every Windows program as a process of this machine, so a pattern of a
# Windows command line also matches the programs of another run's prefix (another clone's tests, at the same
# time): only those started in this WINEPREFIX count, told by the environment wine hands to each of them.
#   prefix_pids PATTERN    the matching processes of this prefix, one process id a line
prefix_pids() {
  local pid
  for pid in $(pgrep -f "$1" || true); do
    if { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qxF "WINEPREFIX=$WINEPREFIX"; then
      echo "$pid"
    fi
  done
  return 0
}
#   core_running           whether this prefix runs a mihomo.exe
#   app_logs               the app's log files in this prefix
#   trays_up               how many of the app's starts so far brought their tray up (every start appends to its log)
core_running() { [[ -n "$(prefix_pids '[\\/]mihomo\.exe')" ]]; }
app_logs() { find "$WINEPREFIX/drive_c/users" -path '*Vesk*' -name '*.log' 2>/dev/null | sort; }
trays_up() {
  find "$WINEPREFIX/drive_c/users" -path '*Vesk*' -name '*.log' -exec cat {} + 2>/dev/null |
    grep -c '\[startup\] tray initialization completed' || true
}
#   crash_reports_to FILE  a crash in this prefix waits on no dialog: wine's debugger writes its report to FILE
crash_reports_to() {
  local report="Z:${1//\//\\}"
  printf '@echo off\r\nC:\\windows\\system32\\winedbg.exe --auto %%1 %%2 > %s 2>&1\r\n' "$report" \
    >"$WINEPREFIX/drive_c/vesk-crash-report.bat"
  wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /t REG_SZ \
    /d 'cmd /c C:\vesk-crash-report.bat %ld %ld' /f >/dev/null 2>&1
}
