#!/usr/bin/env bash
# Times a disconnect of the running package under wine up to the end of the core it stops (the packaged stand-in
# "mihomo.exe", a console program without a message loop as the real core is), and prints it: from the click on the
# connect button, and from the request as the app's diagnostic log records it ("Stop requested"). Called by
# package_end_to_end.sh while the app is connected; DISPLAY and WINEPREFIX are its.
#   tests/win32/core_stop_time.sh WINDOW_ID
# Fails when no core runs, when it outlives the click by 30 s, or when it ended only after the 5-second grace at
# which the app kills a core that missed its stop request.
set -euo pipefail
window=$1
say() { echo "core stop time: $*"; }

# The Linux process of the core: wine runs each Windows program as one.
core_pid() { pgrep -f '[\\/]mihomo\.exe' | head -n 1 || true; }
# Runs and is no zombie (the state follows the last parenthesis of /proc/PID/stat).
alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ -n "$stat" && ${stat:0:1} != Z && ${stat:0:1} != X ]]
}
now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

pid=$(core_pid)
[[ -n "$pid" ]] || { say "no core process runs while connected" >&2; exit 1; }
log=$(find "$WINEPREFIX/drive_c/users" -path '*/Vesk/logs/connection.log' 2>/dev/null | head -n 1)
requests_before=0
[[ -z "$log" ]] || requests_before=$(grep -c '\] Stop requested' "$log" || true)
sleep 3 # the page shows the connection and takes clicks again
click=$(dirname "${BASH_SOURCE[0]}")/click_connect_button.sh
"$click" "$window" approach
clicked=$(now_ms)
"$click" "$window" press
while alive "$pid"; do
  if (( $(now_ms) - clicked > 30000 )); then
    say "the core (pid $pid) still runs 30 s after the click" >&2
    exit 1
  fi
  sleep 0.01
done
ended=$(now_ms)
say "disconnect: the core ended $(( ended - clicked )) ms after the click"
request=
if [[ -n "$log" ]]; then
  line=$(grep '\] Stop requested' "$log" | sed -n "$(( requests_before + 1 ))p")
  [[ -z "$line" ]] || request=$(date -d "${line%% *}" +%s%3N 2>/dev/null || true)
fi
if [[ -z "$request" ]]; then
  say "the app's log shows no stop request after the click" >&2
  exit 1
fi
took=$(( ended - request ))
say "disconnect: the core ended ${took} ms after the app's stop request (goal: under 1000 ms)"
if (( took >= 4500 )); then
  say "the core ended only after the grace: it missed its stop request" >&2
  exit 1
fi
