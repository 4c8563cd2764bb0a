#pragma once

#include <QString>

#include <optional>

namespace vesk {

class DesktopStartup;
class TerminationSignals;

// SIGTERM, SIGINT and SIGHUP from the app's first moment until its lifecycle listens for them. The runner holds
// them blocked from its own first line; the app's entry takes them over before it shows anything. A request that
// comes while the start runs is held (and logged) until the lifecycle takes it over and runs the ordered shutdown;
// while the start-up error view is shown it closes the store and the window, which ends the process with exit 0.
// Event-loop thread only.
namespace early_termination {

// Starts listening (the app's entry does so before anything else).
void listen();
// The start-up view whose failure makes a request end the app at once.
void watchStartup(DesktopStartup *startup);
// What the lifecycle takes over: the listener itself (so that the handlers never change hands and no signal
// meets its default action meanwhile; none when nothing listened) and the reason of a request that was held.
struct HandOver {
    TerminationSignals *listener = nullptr;
    std::optional<QString> held;
};
// Ends the early handling: from now on the listener's requests are the caller's, who also owns the listener.
HandOver handOver();

} // namespace early_termination
} // namespace vesk
