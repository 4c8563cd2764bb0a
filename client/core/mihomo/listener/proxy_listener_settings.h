#pragma once

#include "client/shared/json.h"

#include <QString>

#include <optional>

namespace vesk {

// The stored choice of the LAN listener: whether the core also offers its mixed proxy on one LAN
// address of this computer (same port as the loopback listener), and which address. The address is
// kept when the listener is switched off. A value type.
struct ProxyListenerSettings {
    bool lanEnabled = false;
    QString lanAddress; // dotted IPv4, or empty

    bool operator==(const ProxyListenerSettings &) const = default;

    // Reads any stored value. Anything but a map reads as an empty map; a missing (or null) key gives
    // its default. A value of another type under a key is a TypeError.
    static ProxyListenerSettings fromJson(const Json &value);
    // {"lanEnabled": boolean, "lanAddress": text}, in this order.
    Json toJson() const;
    // The address stays unless a new one is given.
    ProxyListenerSettings copyWith(bool lanEnabled, std::optional<QString> lanAddress = std::nullopt) const;

    // True only for dotted IPv4 text in 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or 169.254.0.0/16.
    // IPv6, host names and anything unparsable are false.
    static bool isLanAddress(const QString &text);

    // The listener keys of the core configuration for the mixed port: {"mixed-port", "allow-lan":
    // false, "bind-address": "127.0.0.1", "listeners": [] or the one LAN listener "vesk-lan-proxy"}.
    // Throws ArgumentError "port" for a port outside 1..65535 and, with the LAN listener on,
    // ArgumentError "lanAddress" for an address that is not a LAN address.
    Json configuration(qint64 port) const;
};

} // namespace vesk
