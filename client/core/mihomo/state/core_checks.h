#pragma once

#include "client/shared/json.h"

#include <QString>

#include <optional>

namespace vesk {

// Pure readings of the core's output and running configuration, used while a core starts and while it runs.

// True when the core printed every listener line its configuration needs: always the controller's
// ("RESTful API listening at:"), and the mixed listener's when "mixed-port" is a non-zero integer (absent or
// null counts as 0). `configText` is the configuration's JSON text, `listenerText` the listener lines seen.
// Throws FormatError when the configuration is not JSON and TypeError when it is not a map or "mixed-port" is
// not an integer; callers treat that like a core that is not ready yet.
bool coreListenersReady(const QString &configText, const QString &listenerText);

// The user-facing listener failure in the core's recent output, or none: the newest line with "listen error:"
// or "server error:"; a bind failure becomes the bilingual port-in-use text naming the address, any other
// such line is returned as it is.
std::optional<QString> coreListenerStartupError(const QString &logText);

// The address ("127.0.0.1:7890") that the newest such line could not bind, or none when that line is no bind
// failure or names no address.
std::optional<QString> coreListenerTakenAddress(const QString &logText);

// Whether the running "tun" section (any value from the controller) agrees with the requested one (the
// configuration's "tun" map, empty when it has none): the same on/off, and when on the same "device",
// "auto-route" and "strict-route" where the request names them (a missing running bool counts as false).
bool tunRuntimeMatches(const Json &requested, const Json &running);

} // namespace vesk
