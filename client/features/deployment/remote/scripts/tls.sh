set -euo pipefail
export LC_ALL=C
umask 077
mode=${1:-}
name=${2:-}
email=${3:-}
cert_path=${4:-}
key_path=${5:-}
expected_pin=${6:-}
root=/usr/local/etc/xray/vesk-tls
acme=/usr/local/etc/vesk-acme
acme_server=@VESK_ACME_DIRECTORY@

fail() { printf '%s\n' "$1" >&2; exit 31; }

mkdir -p "$root"
chmod 755 "$root"
work=$(mktemp -d "$root/.work-XXXXXX")
trap 'rm -rf "$work"' EXIT

is_ip() { [[ "$1" == *:* || "$1" =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]]; }

fingerprint() {
  openssl x509 -in "$1" -noout -fingerprint -sha256 | sed 's/^[^=]*=//' | tr -d ':' | tr 'A-F' 'a-f'
}

validate_pair() {
  local cert=$1 key=$2
  openssl x509 -in "$cert" -noout -checkend 0 >/dev/null 2>&1 || fail "TLS certificate expired or invalid"
  if is_ip "$name"; then
    openssl x509 -in "$cert" -noout -checkip "$name" 2>/dev/null | grep -q 'does match certificate' \
      || fail "Certificate does not cover the server IP"
  else
    openssl x509 -in "$cert" -noout -checkhost "$name" 2>/dev/null | grep -q 'does match certificate' \
      || fail "Certificate does not cover the TLS hostname"
  fi
  openssl x509 -in "$cert" -noout -pubkey 2>/dev/null | openssl pkey -pubin -outform DER -out "$work/cert.pub" 2>/dev/null \
    || fail "TLS certificate and key do not match"
  openssl pkey -in "$key" -passin pass: -pubout -outform DER -out "$work/key.pub" 2>/dev/null \
    || fail "TLS certificate and key do not match"
  cmp -s "$work/cert.pub" "$work/key.pub" || fail "TLS certificate and key do not match"
  rm -f "$work/cert.pub" "$work/key.pub"
}

case "$mode" in
  selfsigned)
    id=$(printf '%s' "$name" | sha256sum | cut -d' ' -f1)
    pair=$root/selfsigned-$id
    if [ ! -f "$pair/cert.pem" ] || [ ! -f "$pair/key.pem" ]; then
      [ -z "$expected_pin" ] \
        || fail "Saved self-signed certificate is missing; restore it from the server backup to keep existing links valid"
      [ ! -e "$pair" ] || fail "Incomplete self-signed certificate directory; restore or remove it before retrying"
      if is_ip "$name"; then alt="IP:$name"; else alt="DNS:$name"; fi
      mkdir "$work/selfsigned"
      openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -sha256 -days 3650 -nodes \
        -subj /CN=Vesk -addext "subjectAltName=$alt" \
        -keyout "$work/selfsigned/key.pem" -out "$work/selfsigned/cert.pem" >/dev/null
      mv "$work/selfsigned" "$pair"
    fi
    cert=$pair/cert.pem
    key=$pair/key.pem
    validate_pair "$cert" "$key"
    if [ -n "$expected_pin" ] && [ "$(fingerprint "$cert")" != "$expected_pin" ]; then
      fail "Self-signed certificate fingerprint changed; restore the original certificate"
    fi
    ;;
  acme)
    if ! command -v certbot >/dev/null 2>&1; then
      if command -v apt-get >/dev/null 2>&1; then
        apt-get update -y >&2
        DEBIAN_FRONTEND=noninteractive apt-get install -y certbot >&2
      elif command -v dnf >/dev/null 2>&1; then
        dnf install -y certbot >&2
      elif command -v yum >/dev/null 2>&1; then
        yum install -y certbot >&2
      else
        fail "Install certbot on this server before using ACME"
      fi
    fi
    mkdir -p "$acme"
    chmod 700 "$acme"
    if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then
      firewall-cmd --permanent --add-port=80/tcp >/dev/null
      firewall-cmd --reload >/dev/null
    elif command -v ufw >/dev/null 2>&1; then
      ufw allow 80/tcp >/dev/null
    fi
    certbot certonly --non-interactive --agree-tos --email "$email" --server "$acme_server" \
      --config-dir "$acme/config" --work-dir "$acme/work" --logs-dir "$acme/logs" \
      --standalone --preferred-challenges http --cert-name vesk --domain "$name" --keep-until-expiring >&2 \
      || fail "ACME failed: point the domain DNS to this server and allow inbound TCP 80; port 80 must be free for issuance and renewal"
    cert=$acme/config/live/vesk/fullchain.pem
    key=$acme/config/live/vesk/privkey.pem
    validate_pair "$cert" "$key"
    ;;
  existing)
    cert=$cert_path
    key=$key_path
    validate_pair "$cert" "$key"
    ;;
  upload)
    IFS= read -r uploaded_cert && [ -n "$uploaded_cert" ] || fail "Missing uploaded TLS certificate"
    IFS= read -r uploaded_key && [ -n "$uploaded_key" ] || fail "Missing uploaded TLS private key"
    printf '%s' "$uploaded_cert" | base64 -d >"$work/upload-cert.pem" 2>/dev/null || fail "Invalid certificate upload"
    printf '%s' "$uploaded_key" | base64 -d >"$work/upload-key.pem" 2>/dev/null || fail "Invalid private key upload"
    unset uploaded_cert uploaded_key
    cert=$work/upload-cert.pem
    key=$work/upload-key.pem
    validate_pair "$cert" "$key"
    mode=existing
    ;;
  *)
    fail "Unknown TLS certificate mode"
    ;;
esac

xray_group=$(systemctl show xray -p Group --value 2>/dev/null || true)
if [ -z "$xray_group" ]; then
  xray_user=$(systemctl show xray -p User --value 2>/dev/null || true)
  xray_group=$(id -gn "${xray_user:-root}" 2>/dev/null || echo root)
fi
generation=$(mktemp -d "$root/certificate-XXXXXX")
chmod 750 "$generation"
chown "root:$xray_group" "$generation"
install -m 640 -o root -g "$xray_group" "$cert" "$generation/cert.pem"
install -m 640 -o root -g "$xray_group" "$key" "$generation/key.pem"
# Certificate and key change together: one rename of the link (relative, so the tree can be moved).
ln -s "$(basename "$generation")" "$work/current"
mv -Tf "$work/current" "$root/current"
printf '%s\n' "$mode" >"$root/mode"

if [ "$mode" = acme ]; then
  cat >"$acme/deploy.sh" <<'HOOK'
#!/bin/bash
set -euo pipefail
umask 077
root=/usr/local/etc/xray/vesk-tls
acme=/usr/local/etc/vesk-acme
[ "$(head -n 1 "$root/mode" 2>/dev/null || true)" = acme ] || exit 0
chain=$acme/config/live/vesk/fullchain.pem
privkey=$acme/config/live/vesk/privkey.pem
openssl x509 -in "$chain" -noout -checkend 0 >/dev/null
if cmp -s "$chain" "$root/current/cert.pem" && cmp -s "$privkey" "$root/current/key.pem"; then exit 0; fi
group=$(systemctl show xray -p Group --value 2>/dev/null || true)
if [ -z "$group" ]; then
  user=$(systemctl show xray -p User --value 2>/dev/null || true)
  group=$(id -gn "${user:-root}" 2>/dev/null || echo root)
fi
generation=$(mktemp -d "$root/certificate-XXXXXX")
chmod 750 "$generation"
chown "root:$group" "$generation"
install -m 640 -o root -g "$group" "$chain" "$generation/cert.pem"
install -m 640 -o root -g "$group" "$privkey" "$generation/key.pem"
openssl x509 -in "$generation/cert.pem" -noout -pubkey | openssl pkey -pubin -outform DER -out "$generation/.cert.pub"
openssl pkey -in "$generation/key.pem" -pubout -outform DER -out "$generation/.key.pub"
cmp -s "$generation/.cert.pub" "$generation/.key.pub"
rm -f "$generation/.cert.pub" "$generation/.key.pub"
previous=$(readlink "$root/current")
ln -sfn "$(basename "$generation")" "$root/.current-next"
mv -Tf "$root/.current-next" "$root/current"
xray_bin=$(command -v xray 2>/dev/null || echo /usr/local/bin/xray)
if "$xray_bin" run -test -format json -config /usr/local/etc/xray/config.json >/dev/null 2>&1 && systemctl restart xray; then
  sleep 2
  if systemctl is-active --quiet xray; then exit 0; fi
fi
ln -sfn "$previous" "$root/.current-next"
mv -Tf "$root/.current-next" "$root/current"
systemctl restart xray >/dev/null 2>&1 || true
echo "Certificate renewal deployment failed; previous certificate restored" >&2
exit 32
HOOK
  chmod 700 "$acme/deploy.sh"
  cat >/etc/systemd/system/vesk-acme-renew.service <<UNIT
[Unit]
Description=Vesk TLS certificate renewal
After=network-online.target
Wants=network-online.target

[Service]
Type=oneshot
ExecStart=/usr/bin/env certbot renew --non-interactive --config-dir $acme/config --work-dir $acme/work --logs-dir $acme/logs
ExecStart=$acme/deploy.sh
UNIT
  cat >/etc/systemd/system/vesk-acme-renew.timer <<'UNIT'
[Unit]
Description=Check Vesk TLS certificate renewal twice daily

[Timer]
OnCalendar=*-*-* 00,12:00:00
RandomizedDelaySec=3600
Persistent=true

[Install]
WantedBy=timers.target
UNIT
  chmod 644 /etc/systemd/system/vesk-acme-renew.service /etc/systemd/system/vesk-acme-renew.timer
  systemctl daemon-reload
  systemctl enable --now vesk-acme-renew.timer >&2
elif [ -e /etc/systemd/system/vesk-acme-renew.timer ]; then
  systemctl disable --now vesk-acme-renew.timer >/dev/null 2>&1 || true
fi

printf 'VESK_TLS_SHA256=%s\n' "$(fingerprint "$root/current/cert.pem")"
