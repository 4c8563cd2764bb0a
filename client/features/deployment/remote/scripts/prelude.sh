# Shared by the scripts: where the core is and whose account its service runs under.
vesk_xray() { command -v xray 2>/dev/null || printf '%s\n' /usr/local/bin/xray; }
vesk_owner() {
  vesk_user=$(systemctl show xray -p User --value 2>/dev/null || true)
  [ -n "$vesk_user" ] || vesk_user=root
  vesk_group=$(systemctl show xray -p Group --value 2>/dev/null || true)
  [ -n "$vesk_group" ] || vesk_group=$(id -gn "$vesk_user" 2>/dev/null || printf '%s\n' root)
}
