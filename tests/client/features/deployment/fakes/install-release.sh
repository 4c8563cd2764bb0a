#!/bin/bash
# Stand-in for the Xray project's installer: puts the fake core and its unit in place.
set -euo pipefail
fakes=/usr/local/share/vesk-fakes
printf '%s\n' "$*" >>"$fakes/installer.log"
[ "${1:-}" = install ] || { echo "unsupported: $*" >&2; exit 1; }
install -m 755 "$fakes/xray-bin" /usr/local/bin/xray
mkdir -p /usr/local/etc/xray
printf '[Unit]\nDescription=Xray Service\n[Service]\nUser=nobody\nExecStart=/usr/local/bin/xray run -config /usr/local/etc/xray/config.json\n' \
  >/etc/systemd/system/xray.service
echo "info: Xray ${3:-} is installed."
