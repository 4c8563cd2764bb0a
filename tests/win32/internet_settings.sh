# Sourced by the wine scripts that connect: the prefix's Internet Settings (the system proxy Vesk sets and puts
# back) and loopback ports for the seeded store. Needs WINEPREFIX set.
#   free_port              a port of 127.0.0.1 free now
#   registry               the proxy values, one "Name REG_TYPE value" line each, sorted
#   wait_registry RE SECS  until a line matches RE, at most SECS seconds (status 1 when it never did)
#   users_proxy            writes the user's own proxy, as it is before Vesk ever ran
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
registry() {
  wine reg query "$settings" 2>/dev/null | tr -d '\r' | grep -E '^ *Proxy(Enable|Server|Override) ' | sed 's/^ *//' |
    sort || true
}
wait_registry() {
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    registry | grep -qE "$1" && return 0
    sleep 0.5
  done
  return 1
}
users_proxy() {
  wine reg add "$settings" /v ProxyEnable /t REG_DWORD /d 1 /f >/dev/null 2>&1
  wine reg add "$settings" /v ProxyServer /t REG_SZ /d "proxy.user.example:3128" /f >/dev/null 2>&1
  wine reg add "$settings" /v ProxyOverride /t REG_SZ /d "<local>;*.corp.example" /f >/dev/null 2>&1
}
