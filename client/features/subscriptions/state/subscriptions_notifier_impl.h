#pragma once

#include "client/core/async/shared_future.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include <QPointer>

#include <map>
#include <memory>

namespace vesk {

// The notifier's collaborators and the refreshes now running (one entry per subscription id, removed
// when that refresh ends either way).
class SubscriptionsNotifier::Impl {
public:
    std::shared_ptr<NodesCache> cache;
    std::shared_ptr<NodesService> service;
    std::shared_ptr<NodesNotifier> nodes;
    std::map<qint64, SharedFuture<SubscriptionUpdate>> running;

    // Download and merge, then reload the node list and the subscription list.
    static QCoro::Task<SubscriptionUpdate> refreshRun(QPointer<SubscriptionsNotifier> self,
        std::shared_ptr<NodesService> service, std::shared_ptr<NodesNotifier> nodes, qint64 id);
    // Drops the entry of `run` once it has ended (never fails).
    static QCoro::Task<> forgetWhenDone(
        QPointer<SubscriptionsNotifier> self, qint64 id, SharedFuture<SubscriptionUpdate> run);
};

} // namespace vesk
