#pragma once

#include "client/core/state/provider.h"
#include "client/features/subscriptions/automation/subscription_refresh_scheduler.h"

#include <QCoro/QCoroTask>

#include <vector>

namespace vesk {

class Clock;
class ProviderContainer;

// The clock of the automatic subscription refresh: the system clock unless a test overrides this
// provider with its own.
struct SubscriptionRefreshClock {
    Clock *clock = nullptr;
};
extern const Provider<SubscriptionRefreshClock> subscriptionRefreshClockProvider;

// The subscriptions the automatic refresh watches: those whose source key a node group's binding names
// or that is the selected connection source, in list order, each with its interval and last update.
// Fails (and the scheduler skips that check) when the node groups cannot be loaded.
QCoro::Task<std::vector<SubscriptionRefreshEntry>> dueSubscriptionRefreshEntries(ProviderContainer &container);

// The scheduler of the scope, started when first read and disposed with the scope. Its refresh is the
// subscriptions list's refreshSubscription, so an automatic and a user's refresh of one subscription
// share one run.
extern const Provider<SubscriptionRefreshScheduler> subscriptionRefreshSchedulerProvider;

} // namespace vesk
