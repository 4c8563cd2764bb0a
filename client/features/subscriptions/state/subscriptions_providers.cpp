/*
 * Creates the subscriptions notifier from the cache, service and node list of the scope, and
 * derives from it the set of node ids the subscriptions brought. The set is computed once at
 * creation and again whenever the list changes.
 */
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include "client/core/state/provider_container.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/state/nodes_providers.h"

namespace vesk {

namespace {

// The nodes the subscriptions brought: what they list, less the nodes the user added themselves, which stay
// among the user's own.
std::set<qint64> listedNodeIds(const std::vector<NodeSubscription> &subscriptions)
{
    std::set<qint64> ids;
    std::set<qint64> users;
    for (const NodeSubscription &subscription : subscriptions) {
        ids.insert(subscription.nodeIds.begin(), subscription.nodeIds.end());
        users.insert(subscription.userNodeIds.begin(), subscription.userNodeIds.end());
    }
    // Subtracted only after all lists are merged: with one subscription listing {1, 2} and marking
    // 2 as the user's, and another listing {2, 3}, the result is {1, 3}.
    for (const qint64 id : users) {
        ids.erase(id);
    }
    return ids;
}

} // namespace

const Provider<SubscriptionsNotifier> subscriptionsProvider { "subscriptions",
    [](ProviderContainer &container) {
        return std::make_shared<SubscriptionsNotifier>(
            container.read(nodesCacheProvider), container.read(nodesServiceProvider), container.read(nodesProvider));
    } };

const Provider<NodeIdSetNotifier> subscriptionNodeIdsProvider { "subscriptionNodeIds",
    [](ProviderContainer &container) {
        std::shared_ptr<SubscriptionsNotifier> subscriptions = container.read(subscriptionsProvider);
        auto ids = std::make_shared<NodeIdSetNotifier>(listedNodeIds(subscriptions->subscriptions()));
        NodeIdSetNotifier *target = ids.get();
        // With the target as context object, the connection ends when the set notifier is
        // destroyed, so the lambda never sees a dangling target.
        QObject::connect(subscriptions.get(), &Notifier::changed, target,
            [target, source = subscriptions.get()] { target->setValue(listedNodeIds(source->subscriptions())); });
        return ids;
    } };

} // namespace vesk
