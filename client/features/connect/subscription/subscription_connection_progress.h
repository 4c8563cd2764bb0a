#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"

#include <QString>

#include <optional>

namespace vesk {

// Where a connect through a subscription stands, in the order of one run.
enum class SubscriptionConnectionPhase { idle, waiting, updating, testing, connecting, failed };

// "idle", "waiting", "updating", "testing", "connecting", "failed".
QString subscriptionConnectionPhaseName(SubscriptionConnectionPhase phase);

// The progress of one subscription connect, for the dashboard and the nodes page. A value type.
struct SubscriptionConnectionProgress {
    std::optional<qint64> subscriptionId; // none in the initial value
    SubscriptionConnectionPhase phase = SubscriptionConnectionPhase::idle;
    int completed = 0; // nodes tested so far (testing), or the number of the node being tried (connecting)
    int total = 0; // nodes to test (testing), or candidates (connecting)
    std::optional<QString> error; // the failure's text (failed)

    // Idle, 0 of 0, no subscription, no error: the initial value and the value after a cancellation.
    static SubscriptionConnectionProgress idleProgress() { return {}; }
    // True for idle and failed: no subscription connect owns the core.
    bool isSettled() const
    {
        return phase == SubscriptionConnectionPhase::idle || phase == SubscriptionConnectionPhase::failed;
    }

    bool operator==(const SubscriptionConnectionProgress &) const = default;
};

using SubscriptionConnectionProgressNotifier = ValueNotifier<SubscriptionConnectionProgress>;

// Set by the connection controller; starts idle.
extern const Provider<SubscriptionConnectionProgressNotifier> subscriptionConnectionProgressProvider;

} // namespace vesk
