#include "client/core/errors/app_exception.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/subscriptions/state/subscriptions_notifier_impl.h"

namespace vesk {

QCoro::Task<SubscriptionUpdate> SubscriptionsNotifier::Impl::refreshRun(QPointer<SubscriptionsNotifier> self,
    std::shared_ptr<NodesService> service, std::shared_ptr<NodesNotifier> nodes, qint64 id)
{
    SubscriptionUpdate update = co_await service->refreshSubscriptionWithReport(id);
    if (!self) {
        co_return update;
    }
    co_await nodes->refresh();
    if (!self) {
        co_return update;
    }
    self->reload();
    co_return update;
}

QCoro::Task<> SubscriptionsNotifier::Impl::forgetWhenDone(
    QPointer<SubscriptionsNotifier> self, qint64 id, SharedFuture<SubscriptionUpdate> run)
{
    try {
        co_await run.wait();
    } catch (...) {
        // The callers of the run get its error; this only clears the entry.
    }
    if (!self) {
        co_return;
    }
    // Entries are only ever replaced after they were dropped, so a finished one is this run's.
    auto &running = self->m_impl->running;
    if (const auto it = running.find(id); it != running.end() && it->second.isDone()) {
        running.erase(it);
    }
}

QCoro::Task<> SubscriptionsNotifier::refreshSubscription(qint64 id)
{
    co_await refreshSubscriptionWithReport(id);
}

QCoro::Task<SubscriptionUpdate> SubscriptionsNotifier::refreshSubscriptionWithReport(qint64 id)
{
    SharedFuture<SubscriptionUpdate> run;
    if (const auto it = m_impl->running.find(id); it != m_impl->running.end()) {
        run = it->second;
    } else {
        run = SharedFuture<SubscriptionUpdate>(
            Impl::refreshRun(QPointer<SubscriptionsNotifier>(this), m_impl->service, m_impl->nodes, id));
        m_impl->running.emplace(id, run);
        // N.B. this waiter comes first, so the entry is gone before any caller resumes (and at once
        // when the run has already ended).
        Impl::forgetWhenDone(QPointer<SubscriptionsNotifier>(this), id, run);
    }
    co_return co_await run.wait();
}

QCoro::Task<> SubscriptionsNotifier::deleteSubscription(qint64 id)
{
    QPointer<SubscriptionsNotifier> self(this);
    std::shared_ptr<NodesService> service = m_impl->service;
    std::shared_ptr<NodesNotifier> nodes = m_impl->nodes;
    co_await service->deleteSubscription(id);
    if (!self) {
        co_return;
    }
    co_await nodes->refresh();
    if (!self) {
        co_return;
    }
    self->reload();
}

} // namespace vesk
