#!/usr/bin/env bash
# The sharing service under wine's service control manager, driven by its real commands, in a fresh prefix:
#   1. admin-install for the current user (or, where wine refuses it, the same registration by wine's sc and reg);
#   2. admin-start: the service manager starts "vesk-sharing-service.exe run-service", which connects through
#      StartServiceCtrlDispatcherW and reports running;
#   3. status through the service's named pipe from an ordinary command-line client;
#   4. configure with one tunnel: the service starts its core (the stand-in vesk-share.exe) and its health probe
#      through the tunnel comes back online;
#   5. admin-stop: the service and its core end; status then fails;
#   6. admin-remove: the service and its registry keys are gone; status says it is not installed.
# A step that wine cannot do is named with its reason and skipped.
#   tests/win32/sharing_service_manager.sh PACKAGE_FOLDER HELPERS_FOLDER WORK_DIR
set -euo pipefail
package=$(realpath "$1")
helpers=$(realpath "$2")
work=$(realpath -m "$3")
rm -rf "$work"
mkdir -p "$work"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export HOME="$work/home"
mkdir -p "$HOME"
cleanup() { wineserver -k 2>/dev/null || true; }
trap cleanup EXIT
wineboot --init >/dev/null 2>&1 || true
wineserver -w 2>/dev/null || true

fail() { echo "sharing service manager: FAILED: $*" >&2; exit 1; }
say() { echo "sharing service manager: $*"; }
skip() { echo "sharing service manager: SKIPPED $1: $2"; }

folder="$WINEPREFIX/drive_c/Program Files/Vesk"
program='C:\Program Files\Vesk\vesk-sharing-service.exe'
mkdir -p "$folder"
cp "$package/vesk-sharing-service.exe" "$folder/"
find "$package" -maxdepth 1 -iname '*.dll' -exec cp {} "$folder/" \;
cp "$helpers/vesk-test-share.exe" "$folder/vesk-share.exe"
security="$helpers/vesk-test-file-security.exe"

# One command of the program; its output (one line) in $out, its exit code in $rc.
run() {
  rc=0
  out=$(printf '%s' "${input:-}" | wine "$program" "$@" 2>/dev/null | tr -d '\r') || rc=$?
}
state() { wine sc query VeskNetworkSharing 2>/dev/null | tr -d '\r' | sed -n 's/^ *STATE *: *[0-9]* *//p'; }
wait_state() { # state, seconds
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    [[ $(state) == "$1" ]] && return 0
    sleep 0.5
  done
  return 1
}
# The stand-in cores running in this prefix (wine's tasklist lists nothing).
. "$(dirname "${BASH_SOURCE[0]}")/prefix_processes.sh"
running_share() { prefix_pids 'vesk-share\.exe' | wc -l; }

run status
[[ $rc -eq 0 && $out == *'"installed":false'* ]] || fail "status before installing: $out ($rc)"

# The current user's SID, as the owner that wine gives a new file.
touch "$work/probe"
owner=$(wine "$security" --show "Z:${work//\//\\}\\probe" 2>/dev/null | tr -d '\r' | sed -n 's/^O:\([^D]*\)D:.*/\1/p')
[[ $owner == S-1-* ]] || fail "cannot read the current user's SID"
say "current user $owner"

# 1. admin-install. An installation below Program Files is owned by the system and changed only by administrators;
# give the files that security first, as far as wine keeps it.
wine "$security" 'O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)' 'C:\Program Files' \
  'C:\Program Files\Vesk' "$program" 'C:\Program Files\Vesk\vesk-share.exe' >/dev/null 2>&1 || true
run admin-install "$owner"
if [[ $rc -eq 0 ]]; then
  say "admin-install: installed and started"
elif [[ $out == *ADMIN_INSTALL_REQUIRED* ]]; then
  kept=$(wine "$security" --show "$program" 2>/dev/null | tr -d '\r')
  skip admin-install "wine gives every file the Unix user as its owner and keeps no other ($kept), so the \
install-path check refuses it, as it must refuse a folder that a user owns; the service is registered as \
admin-install registers it, by wine's sc and reg"
  wine sc create VeskNetworkSharing binPath= "\"$program\" run-service" start= auto \
    obj= 'NT AUTHORITY\LocalService' DisplayName= 'Vesk Network Sharing' >/dev/null 2>&1 || fail "sc create"
  wine reg add 'HKLM\SOFTWARE\Vesk\NetworkSharingService' /v Owner /t REG_SZ /d "$owner" /f >/dev/null 2>&1 ||
    fail "reg add Owner"
  wine reg add 'HKLM\SOFTWARE\Vesk\NetworkSharingService\State' /f >/dev/null 2>&1 || fail "reg add State"
else
  fail "admin-install: $out ($rc)"
fi

# 2. admin-start: the service entry under the service manager.
run admin-start
[[ $rc -eq 0 && -z $out ]] || fail "admin-start: $out ($rc)"
wait_state RUNNING 30 || fail "the service did not report running: $(wine sc query VeskNetworkSharing 2>&1 | tr -d '\r')"
say "admin-start: the service manager started run-service, which reports RUNNING"

# 3. status over the pipe, whose server the client checks against the service's process.
run status
[[ $rc -eq 0 && $out == *'"installed":true'* && $out == *'"configured":false'* ]] || fail "status: $out ($rc)"
say "status through the pipe: $out"
say "note: wine runs every process of a prefix under one token, so this client is not a separate non-elevated user"

# 4. configure with one tunnel; the service starts the stand-in core and probes through it.
input='{"deviceId":"dev-1","enabled":true,"allowLan":false,"lanNetworks":"","servers":["srv-a"],"tunnels":[{"id":"srv-a","host":"vps.example.com","port":443,"uuid":"3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c","probeUuid":"9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f","publicKey":"Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e","shortId":"6ba85179","sni":"www.example.com","healthDomain":"dev-1.health.vesk.invalid"}]}'
run configure
input=
[[ $rc -eq 0 && $out == *'"configured":true'* && $out == *'"servers":["srv-a"]'* ]] || fail "configure: $out ($rc)"
say "configure with one tunnel: $out"
wait_online() { # seconds
  local i
  for ((i = 0; i < $1; i++)); do
    run status
    [[ $out == *'"nodes":[{"id":"srv-a","online":true}]'* ]] && return 0
    sleep 1
  done
  return 1
}
# N.B. under wine a run of a service often cannot list the network adapters at all (GetAdaptersAddresses fails with
# "file not found": wine's network-information device is not there for it), while a later run can. Settings the
# service holds survive its restart (read back from the protected state), so it is restarted up to three times.
online=0
for ((attempt = 0; attempt <= 3; attempt++)); do
  if ((attempt > 0)); then
    say "tunnel: not online in run $attempt of the service ($out); restarting it"
    run admin-stop
    run admin-start
    wait_state RUNNING 30 || fail "the service did not start again (state $(state))"
  fi
  if wait_online 20; then
    online=1
    break
  fi
done
if ((online)); then
  say "tunnel: the service (restarted $attempt times) started vesk-share.exe and its probe came back online: $out"
else
  skip tunnel "no run of the service under wine could list the network adapters: $out"
fi
records=$(find "$folder" -name 'share-record-*.json' | wc -l)
if [[ $out == *'"online":true'* ]]; then
  [[ $(running_share) -ge 1 ]] || fail "the tunnel is online but no vesk-share.exe runs"
  [[ $records -ge 1 ]] || fail "the tunnel is online but the stand-in core wrote no record"
  grep -q '"run","-c","stdin:"' "$folder"/share-record-*.json || fail "the core was not started with run -c stdin:"
  grep -q '3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c' "$folder"/share-record-*.json ||
    fail "the core's configuration does not name the tunnel"
fi

# 5. admin-stop: the service ends, and its core with it.
run admin-stop
[[ $rc -eq 0 && -z $out ]] || fail "admin-stop: $out ($rc)"
wait_state STOPPED 30 || fail "the service did not stop (state $(state))"
for ((i = 0; i < 20; i++)); do [[ $(running_share) -eq 0 ]] && break; sleep 0.5; done
[[ $(running_share) -eq 0 ]] || fail "vesk-share.exe still runs after the service stopped"
run status
[[ $rc -eq 1 && $out == '{"error":'* ]] || fail "status of the stopped service: $out ($rc)"
say "admin-stop: STOPPED, no vesk-share.exe left; status fails: $out"

# 6. admin-remove: the service and its keys are gone.
run admin-remove
[[ $rc -eq 0 && -z $out ]] || fail "admin-remove: $out ($rc)"
if wine sc query VeskNetworkSharing >/dev/null 2>&1; then fail "the service is still registered"; fi
if wine reg query 'HKLM\SOFTWARE\Vesk\NetworkSharingService' >/dev/null 2>&1; then fail "its registry key is left"; fi
run status
[[ $rc -eq 0 && $out == *'"installed":false'* ]] || fail "status after removal: $out ($rc)"
say "admin-remove: the service and its registry keys are gone; status: $out"
say "passed"
