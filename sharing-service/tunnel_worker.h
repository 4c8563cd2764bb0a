#pragma once

#include "sharing-service/engine.h"

#include <memory>
#include <string>
#include <vector>

// The engine's start hook: one tunnel core process with a loopback health server answering a per-worker token.
namespace vesk::sharing {

// Starts one tunnel: health listener, 48-hex-digit token, probe port, configuration on the core's standard input
// ("run", "-c", "stdin:"), the core put into the service's job. Every failure undoes what was started.
Result<std::shared_ptr<Worker>> startWorker(
    const std::string &corePath, const Network &network, const std::vector<std::string> &lan, const TunnelSpec &tunnel);

// 24 bytes from the system's secure random source as 48 lowercase hexadecimal digits.
Result<std::string> randomToken();

} // namespace vesk::sharing
