#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/nodes/models/node_subscription.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <set>
#include <vector>

namespace vesk {

class NodesCache;
class NodesNotifier;
class NodesService;
struct SubscriptionUpdate;

// The stored subscriptions (id above 0, stored order) as one observable list. A refresh of one
// subscription never runs twice at once: callers that ask while one runs share it. Event-loop
// thread only; emits changed() after every new list.
class SubscriptionsNotifier : public Notifier {
    Q_OBJECT
public:
    class Impl;
    SubscriptionsNotifier(std::shared_ptr<NodesCache> cache, std::shared_ptr<NodesService> service,
        std::shared_ptr<NodesNotifier> nodes);
    ~SubscriptionsNotifier() override;

    const std::vector<NodeSubscription> &subscriptions() const { return m_subscriptions; }

    // Reads the list again, publishes and returns it.
    std::vector<NodeSubscription> reload();
    // The shared run of that subscription's refresh: download and merge, then the node list and
    // this list are reloaded.
    QCoro::Task<> refreshSubscription(qint64 id);
    // The same run, saying also which links of its download were left out.
    QCoro::Task<SubscriptionUpdate> refreshSubscriptionWithReport(qint64 id);
    // Deletes the subscription (and the nodes no other subscription lists), then reloads both lists.
    QCoro::Task<> deleteSubscription(qint64 id);

private:
    std::vector<NodeSubscription> m_subscriptions;
    std::unique_ptr<Impl> m_impl;
};

using NodeIdSetNotifier = ValueNotifier<std::set<qint64>>;

extern const Provider<SubscriptionsNotifier> subscriptionsProvider;
// Every node id listed by some subscription; follows the list.
extern const Provider<NodeIdSetNotifier> subscriptionNodeIdsProvider;

} // namespace vesk
