#pragma once

#include <functional>
#include <memory>

namespace vesk::runner {

// What the running instance does when a second start hands over.
struct ActivationHandlers {
    // Show the app, or remember the request until the app is ready.
    std::function<void()> activate;
    // Pass "shutdownForUpdate" to the app; false when it was dropped (the app is not ready).
    std::function<bool()> shutdownForUpdate;
};

// The running instance's listening end for second starts: on Windows the message-only window of class
// "VESK_RUNNER_WIN32_WINDOW" that receives the registered messages, on Linux the user-only socket beside the
// instance lock. It listens until it is destroyed. Main thread only.
class ActivationEndpoint {
public:
    virtual ~ActivationEndpoint() = default;
};

// Opens this platform's endpoint; nullptr when it cannot listen (second starts then wait for this instance to end).
std::unique_ptr<ActivationEndpoint> openActivationEndpoint(ActivationHandlers handlers);

} // namespace vesk::runner
