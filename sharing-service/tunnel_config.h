#pragma once

#include "sharing-service/records.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// The tunnel core's configuration for one sharing tunnel: the same document the app's in-app runtime gives the
// core, with the health domain from the descriptor, the LAN list as the engine computed it, and the members of
// every object in ascending key order (a sorted JSON object). Pure.
namespace vesk::sharing {

nlohmann::json clientConfig(const Network &network, const std::vector<std::string> &lan, const TunnelSpec &tunnel,
    std::uint16_t healthPort, std::uint16_t probePort);

} // namespace vesk::sharing
