/*
 * Wires the automatic subscription refresh: it selects the subscriptions to keep fresh, refreshes
 * one by its id and gives both functions to a scheduler with a clock. A subscription counts when a
 * node group is bound to its source or when it is the selected one. Ids travel through the
 * scheduler as text, written when the entries are built and parsed again for the refresh.
 */
#include "client/features/subscriptions/automation/subscription_refresh_providers.h"

#include "client/core/async/clock.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include <set>

namespace vesk {

const Provider<SubscriptionRefreshClock> subscriptionRefreshClockProvider { "subscriptionRefreshClock",
    [](ProviderContainer &) {
        return std::make_shared<SubscriptionRefreshClock>(SubscriptionRefreshClock { &systemClock() });
    } };

// Reads the container only before the co_await; after it the shared pointers keep the three states
// alive. The selected subscription and the list are read after the wait, so they are current when
// the entries are built.
QCoro::Task<std::vector<SubscriptionRefreshEntry>> dueSubscriptionRefreshEntries(ProviderContainer &container)
{
    std::shared_ptr<NodeGroupsNotifier> groups = container.read(nodeGroupsProvider);
    std::shared_ptr<SubscriptionsNotifier> subscriptions = container.read(subscriptionsProvider);
    std::shared_ptr<DerivedValue<std::optional<NodeSubscription>>> current
        = container.read(currentSubscriptionProvider);

    auto loading = groups->loaded();
    const std::vector<NodeGroup> list = co_await std::move(loading);

    // A set, so a source used by two groups and also selected still gives one entry for its
    // subscription.
    std::set<QString> keys;
    for (const NodeGroup &group : list) {
        if (group.subscriptionBinding) {
            keys.insert(group.subscriptionBinding->sourceKeys.begin(), group.subscriptionBinding->sourceKeys.end());
        }
    }
    if (const std::optional<NodeSubscription> &selected = current->value()) {
        keys.insert(subscriptionSourceKey(selected->id, selected->url));
    }
    std::vector<SubscriptionRefreshEntry> entries;
    // Walks the stored subscriptions instead of the keys, so a binding to a source that is no
    // longer stored yields nothing.
    for (const NodeSubscription &subscription : subscriptions->subscriptions()) {
        if (keys.contains(subscriptionSourceKey(subscription.id, subscription.url))) {
            entries.push_back(SubscriptionRefreshEntry {
                QString::number(subscription.id), subscription.autoUpdateInterval, subscription.updatedAt });
        }
    }
    co_return entries;
}

const Provider<SubscriptionRefreshScheduler> subscriptionRefreshSchedulerProvider { "subscriptionRefreshScheduler",
    [](ProviderContainer &container) {
        // The weak pointer keeps the scheduler's refresh function from holding the notifier alive.
        // The entries function holds a plain container pointer and must run only while the
        // container exists.
        std::weak_ptr<SubscriptionsNotifier> weakList = container.read(subscriptionsProvider);
        ProviderContainer *scope = &container;
        SubscriptionRefreshScheduler::EntriesFunction entries
            = [scope] { return dueSubscriptionRefreshEntries(*scope); };
        SubscriptionRefreshScheduler::RefreshFunction refresh = [weakList](QString id) -> QCoro::Task<> {
            bool ok = false;
            const qint64 subscriptionId = id.toLongLong(&ok);
            std::shared_ptr<SubscriptionsNotifier> list = weakList.lock();
            // The text "12" becomes 12, while text that is not a number clears `ok`. Both that and
            // a notifier already gone end in an exception for the scheduler instead of a silent
            // skip.
            if (!ok || !list) {
                throw StateError(QStringLiteral("Subscription %1 cannot be refreshed").arg(id));
            }
            // `list` holds the notifier for the whole refresh. After the co_await only parameters
            // and locals are used, because captures live in the lambda object and not in the
            // coroutine frame.
            auto run = list->refreshSubscriptionWithReport(subscriptionId);
            const SubscriptionUpdate update = co_await std::move(run);
            // Nobody watches an automatic refresh: what it left out goes to the log (the subscription's row
            // shows it from the store).
            if (update.leftOut.count > 0) {
                ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("subscription"),
                    QStringLiteral("Automatic refresh of subscription %1: links left out: %2. First reason: %3")
                        .arg(id)
                        .arg(update.leftOut.count)
                        .arg(update.leftOut.firstReason));
            }
        };
        auto scheduler = std::make_shared<SubscriptionRefreshScheduler>(
            std::move(entries), std::move(refresh), *container.read(subscriptionRefreshClockProvider)->clock);
        // Starting is part of creation, so the first read of this provider sets the automatic
        // refresh going.
        scheduler->start();
        return scheduler;
    } };

} // namespace vesk
