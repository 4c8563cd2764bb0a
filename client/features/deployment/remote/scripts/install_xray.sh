set -eu
# The installer is fetched from a pinned revision and run only when its digest is the one this build
# was made with; a moving branch could hand a server anything.
case "$VESK_XRAY_INSTALLER_SHA256" in
  *[!0-9a-f]*|'') echo "Xray installer is not pinned in this build; refusing to install"; exit 21 ;;
esac
if [ "${#VESK_XRAY_INSTALLER_SHA256}" != 64 ] || [ -z "$VESK_XRAY_INSTALLER_URL" ] || [ -z "$VESK_XRAY_VERSION" ]; then
  echo "Xray installer is not pinned in this build; refusing to install"; exit 21
fi
installer=$(mktemp)
trap 'rm -f "$installer"' EXIT
curl -fsSL --connect-timeout 20 --max-time 180 --retry 2 -o "$installer" "$VESK_XRAY_INSTALLER_URL"
actual=$(sha256sum "$installer" | cut -d' ' -f1)
if [ "$actual" != "$VESK_XRAY_INSTALLER_SHA256" ]; then
  echo "Xray installer digest mismatch; refusing to run it"
  exit 22
fi
bash "$installer" install --version "$VESK_XRAY_VERSION"
"$(vesk_xray)" version
