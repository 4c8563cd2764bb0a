#!/usr/bin/env bash
# Times a disconnect of the running package under wine up to the end of the core it stops (the packaged stand-in
# "mihomo.exe", a console program without a message loop as the real core is), and prints it: from the click on the
# connect button, and from the request as the app's diagnostic log records it ("Stop requested"). Called by
# package_end_to_end.sh while the app is connected; DISPLAY and WINEPREFIX are its.
#   tests/win32/core_stop_time.sh WINDOW_ID
# Fails when no core runs, when it outlives the click by 30 s, or when the app's stop, from its request to the end of
# the core as Windows reports it ("disconnecting -> disconnected" in the app's log), took as long as the 5-second
# grace after which the app would kill a core that missed its stop request. (Wine may keep the Linux process of a
# terminated program for seconds more on a busy machine: that process's end is shown, not judged by the grace.)
set -euo pipefail
window=$1
say() { echo "core stop time: $*"; }

# The Linux process of this prefix's core: wine runs each Windows program as one.
. "$(dirname "${BASH_SOURCE[0]}")/prefix_processes.sh"
core_pid() { prefix_pids '[\\/]mihomo\.exe' | head -n 1 || true; }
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
say "disconnect: the core's process ended $(( ended - clicked )) ms after the click"
if [[ -z "$log" ]]; then
  say "the app wrote no connection log" >&2
  exit 1
fi
# The log is written a moment after its lines are made: the request and the state that ends the stop after it.
line_time() { date -d "${1%% *}" +%s%3N 2>/dev/null || true; }
request= stopped=
for _ in $(seq 150); do
  request_line=$(grep '\] Stop requested' "$log" | sed -n "$(( requests_before + 1 ))p" || true)
  stopped_line=$(awk -v n=$(( requests_before + 1 )) '/\] Stop requested/ { seen++ }
    seen == n && /\[connection\] disconnecting -> disconnected/ { print; exit }' "$log")
  [[ -z "$request_line" ]] || request=$(line_time "$request_line")
  [[ -z "$stopped_line" ]] || stopped=$(line_time "$stopped_line")
  [[ -z "$request" || -z "$stopped" ]] || break
  sleep 0.1
done
if [[ -z "$request" ]]; then
  say "the app's log shows no stop request after the click" >&2
  exit 1
fi
if [[ -z "$stopped" ]]; then
  say "the app's log shows no end of the stop it requested" >&2
  exit 1
fi
took=$(( stopped - request ))
say "disconnect: the core ended ${took} ms after the app's stop request (goal: under 1000 ms)"
if (( took >= 4500 )); then
  say "the core ended only after the grace: it missed its stop request" >&2
  exit 1
fi
