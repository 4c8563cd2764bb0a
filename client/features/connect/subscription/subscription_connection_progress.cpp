/*
 * Gives each phase of a subscription connect its fixed text name and provides the notifier for the
 * run's progress, which starts as idle.
 */
#include "client/features/connect/subscription/subscription_connection_progress.h"

#include <memory>

namespace vesk {

QString subscriptionConnectionPhaseName(SubscriptionConnectionPhase phase)
{
    switch (phase) {
    case SubscriptionConnectionPhase::idle:
        return QStringLiteral("idle");
    case SubscriptionConnectionPhase::waiting:
        return QStringLiteral("waiting");
    case SubscriptionConnectionPhase::updating:
        return QStringLiteral("updating");
    case SubscriptionConnectionPhase::testing:
        return QStringLiteral("testing");
    case SubscriptionConnectionPhase::connecting:
        return QStringLiteral("connecting");
    case SubscriptionConnectionPhase::failed:
        return QStringLiteral("failed");
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer. The switch
    // has no default label, so a compiler can warn when a new phase is not handled.
    return QStringLiteral("idle");
}

const Provider<SubscriptionConnectionProgressNotifier> subscriptionConnectionProgressProvider {
    "subscriptionConnectionProgress",
    [](ProviderContainer &) {
        return std::make_shared<SubscriptionConnectionProgressNotifier>(SubscriptionConnectionProgress::idleProgress());
    }
};

} // namespace vesk
