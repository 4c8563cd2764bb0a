#pragma once

#include <QString>

#include <optional>

namespace vesk {

class DesktopStartup;

// SIGTERM, SIGINT and SIGHUP from the app's first moment until its lifecycle listens for them. The runner holds
// them blocked from its own first line; the app's entry takes them over before it shows anything. A request that
// comes while the start runs is held (and logged) until the lifecycle takes it over and runs the ordered shutdown;
// while the start-up error view is shown it closes the store and the window, which ends the process with exit 0.
// Event-loop thread only.
namespace early_termination {

// Starts listening; `startup` is the start-up view whose failure makes a request end the app at once.
void listen(DesktopStartup *startup);
// Stops listening, with the signals blocked so that none is lost before the next listener takes them (its
// installation unblocks them); yields the reason of a request that was held, if any.
std::optional<QString> handOver();

} // namespace early_termination
} // namespace vesk
