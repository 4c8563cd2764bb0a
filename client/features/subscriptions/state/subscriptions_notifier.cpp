/*
 * Builds the observable subscription list from the cached JSON maps, once on construction and
 * again on each reload().
 */
#include "client/features/subscriptions/state/subscriptions_notifier_impl.h"

#include "client/core/errors/app_exception.h"
#include "client/core/storage/nodes_cache.h"

namespace vesk {

SubscriptionsNotifier::SubscriptionsNotifier(
    std::shared_ptr<NodesCache> cache, std::shared_ptr<NodesService> service, std::shared_ptr<NodesNotifier> nodes)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->cache = std::move(cache);
    m_impl->service = std::move(service);
    m_impl->nodes = std::move(nodes);
    reload();
}

// Defined here because deleting m_impl needs the complete Impl, which the public header only
// declares.
SubscriptionsNotifier::~SubscriptionsNotifier() = default;

std::vector<NodeSubscription> SubscriptionsNotifier::reload()
{
    std::vector<NodeSubscription> list;
    for (const Json &map : m_impl->cache->readSubscriptions()) {
        try {
            NodeSubscription subscription = NodeSubscription::fromJson(map);
            if (subscription.id > 0) {
                list.push_back(std::move(subscription));
            }
        } catch (const AppException &) {
            // A map that cannot be read is not shown; the store keeps it as it is.
        }
    }
    // The member is set before the signal, so listeners already read the new list.
    m_subscriptions = list;
    Q_EMIT changed();
    return list;
}

} // namespace vesk
