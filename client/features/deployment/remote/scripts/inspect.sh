set -eu
dir=/usr/local/etc/xray
config=$dir/config.json
if [ ! -e "$config" ]; then
  printf 'VESK_REMOTE_V1\nmissing\n'
  exit 0
fi
exec 9>>"$dir/.vesk.lock"
flock -s -w 30 9
size=$(wc -c <"$config")
if [ "$size" -gt 2097152 ]; then
  echo "Deployment configuration is too large"
  exit 32
fi
state=inactive
if systemctl is-active --quiet xray; then state=active; fi
if ! "$(vesk_xray)" run -test -format json -config "$config" >/dev/null 2>&1; then state=invalid; fi
digest=$(sha256sum "$config" | cut -d' ' -f1)
body=$(base64 "$config" | tr -d '\n')
tls=$dir/vesk-tls
mode=
if [ -f "$tls/mode" ]; then
  word=$(head -n 1 "$tls/mode")
  case "$word" in selfsigned|acme|existing) mode=$word ;; esac
fi
fingerprint=
name=
if [ -f "$tls/current/cert.pem" ]; then
  fingerprint=$(openssl x509 -in "$tls/current/cert.pem" -noout -fingerprint -sha256 | sed 's/^[^=]*=//' | tr -d ':' | tr 'A-F' 'a-f')
  name=$(openssl x509 -in "$tls/current/cert.pem" -noout -ext subjectAltName 2>/dev/null | sed '1d' | tr ',' '\n' \
    | sed 's/^[[:space:]]*//' | grep -E '^(DNS:|IP Address:)' | head -n 1 | sed -E 's/^(DNS:|IP Address:)[[:space:]]*//' || true)
  if [ -n "$name" ]; then name=$(printf '%s' "$name" | base64 | tr -d '\n'); fi
fi
printf 'VESK_REMOTE_V1\n%s\n%s\n%s\n%s\n%s\n%s\nVESK_REMOTE_END\n' "$state" "$digest" "$body" "$mode" "$fingerprint" "$name"
