#pragma once

#include "client/shared/json.h"

#include <QString>

namespace vesk {

// The LAN listener: whether the core also listens on a LAN address, and which (an IPv4 address or empty).
struct ProxyListenerSettings {
    bool lanEnabled = false;
    QString lanAddress;

    bool operator==(const ProxyListenerSettings &) const = default;

    // Reads any stored value. Anything but a map reads as an empty map; a missing (or null) key gives
    // its default. A value of another type under a key is a TypeError.
    static ProxyListenerSettings fromJson(const Json &value);
    // {"lanEnabled": boolean, "lanAddress": text}, in this order.
    Json toJson() const;
};

} // namespace vesk
