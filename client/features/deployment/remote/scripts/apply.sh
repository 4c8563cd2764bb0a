set -eu
umask 077
dir=/usr/local/etc/xray
config=$dir/config.json
backup=$dir/config.json.quorvel-backup
mkdir -p "$dir"
exec 9>>"$dir/.vesk.lock"
flock -x -w 30 9
expected=${VESK_EXPECTED_SHA256:-}
if [ -n "$expected" ]; then
  if [ -e "$config" ]; then actual=$(sha256sum "$config" | cut -d' ' -f1); else actual=missing; fi
  if [ "$actual" != "$expected" ]; then
    echo "Server configuration changed; test the connection and retry"
    exit 33
  fi
fi
new=$(mktemp "$dir/.vesk-XXXXXX")
previous=$(mktemp "$dir/.vesk-backup-XXXXXX")
trap 'rm -f "$new" "$previous"' EXIT
cat >"$new"
xray_bin=$(vesk_xray)
# The core's own words are the error when it rejects the file; on success only our line is printed.
set +e
test_output=$("$xray_bin" run -test -format json -config "$new" 2>&1)
test_status=$?
set -e
if [ "$test_status" != 0 ]; then
  printf '%s\n' "$test_output"
  exit "$test_status"
fi
existed=0
if [ -e "$config" ]; then
  existed=1
  cp -p "$config" "$previous"
  if [ ! -e "$backup" ]; then
    # The first configuration we replace may hold the owner's own secrets: keep it private to root,
    # whatever mode it had.
    cp "$config" "$backup.tmp"
    chmod 600 "$backup.tmp"
    mv -f "$backup.tmp" "$backup"
  fi
fi
vesk_owner
chown "$vesk_user:$vesk_group" "$new"
chmod 600 "$new"
mv -f "$new" "$config"
if [ "${VESK_METADATA_ONLY:-}" = 1 ]; then
  echo metadata-updated
  exit 0
fi
if systemctl enable xray >/dev/null 2>&1 && systemctl restart xray; then
  sleep 2
  if systemctl is-active --quiet xray; then
    echo active
    exit 0
  fi
fi
if [ "$existed" = 1 ]; then
  cp -p "$previous" "$config"
  systemctl restart xray >/dev/null 2>&1 || true
else
  rm -f "$config"
fi
echo "Xray failed to start; previous configuration restored"
exit 30
