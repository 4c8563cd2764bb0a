# shellcheck shell=bash
# Sourced by the scripts that need an X display of their own. scripts/test runs several of them side by side, and
# other clones' runs may be on the machine at the same time: a number drawn at random can be taken. A number whose
# lock file is there is skipped; a server that finds its number taken meanwhile ends, and another number is drawn.
# The server says when it listens (-displayfd), so nothing sleeps for a fixed time before the first client.
#   start_display FIRST SCREEN [FIXED]   Xvfb on a free number from FIRST to FIRST+99, or on FIXED alone (":N" or
#                                        "N"), with one screen of SCREEN (e.g. 1600x1000x24); sets display (":N")
#                                        and xvfb_pid. Status 1 when no server could be started.
start_display() {
  local first=$1 screen=$2 fixed=${3:-} number ready tries=20 attempt waited
  [[ -z "$fixed" ]] || tries=1
  ready=$(mktemp)
  for ((attempt = 0; attempt < tries; attempt++)); do
    number=${fixed:-$((first + RANDOM % 100))}
    number=${number#:}
    [[ -n "$fixed" || ! -e "/tmp/.X$number-lock" ]] || continue
    : >"$ready"
    Xvfb ":$number" -screen 0 "$screen" -nolisten tcp -displayfd 3 3>"$ready" >/dev/null 2>&1 &
    xvfb_pid=$!
    # Until it writes its number (it listens) or ends (the number was taken); bounded, should it hang.
    for ((waited = 0; waited < 300; waited++)); do
      [[ ! -s "$ready" ]] || break
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.1
    done
    if [[ -s "$ready" ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
      rm -f "$ready"
      # shellcheck disable=SC2034 # for the script that sourced this
      display=":$number"
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  rm -f "$ready"
  return 1
}
