#pragma once

#include "client/shared/json.h"

#include <QString>

#include <optional>

namespace vesk {

// What the proxy core requires of one proxy entry before it builds it. The core refuses its whole
// configuration at the first entry it cannot build, so an entry that fails here must never be written:
// the translator's supported reading (imports, subscriptions, probes and every configuration build) refuses
// it with the reason. Each check looks at one entry only. Pure; any thread.

// "network: ..." when a vless, vmess or trojan entry names a transport the core does not have for that type
// (mKCP, QUIC, ...); none otherwise.
std::optional<QString> coreTransportProblem(const Json &entry);

// "<key>: <English> / <Chinese>" for the first key the core would refuse: a server that is no host name or
// address, a port outside 1–65535, a missing credential, a key of the wrong length, an address that does not
// parse, a transport the core lacks; none when the core can build the entry.
std::optional<QString> coreEntryProblem(const Json &entry);

} // namespace vesk
