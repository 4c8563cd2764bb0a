/*
 * Takes the ids of imported subscriptions, tests their nodes and publishes each stage as a status
 * that sidebarFreeImportText() turns into banner text. start() wraps run(), which collects the
 * node ids, waits until no other test runs, asks for its own test and then reads the latencies
 * back from the node list. Statuses go from waiting to testing, back to waiting if the test is
 * refused, and end in complete or failed. The workflow may be destroyed during a wait, so run()
 * checks a QPointer before it touches members again.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include <QPointer>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <algorithm>
#include <set>

namespace vesk {

namespace {

QCoro::Task<> pause(std::chrono::milliseconds step)
{
    // The timer lives in the coroutine frame and so lasts until the wait is over.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(step);
    co_await timer;
}

} // namespace

QString sidebarFreeImportText(const SidebarFreeImportStatus &status)
{
    switch (status.phase) {
    case SidebarFreeImportPhase::idle:
        return QString();
    case SidebarFreeImportPhase::waiting:
        return AppI18n::pickCurrent(
            QStringLiteral("Waiting for the current check before testing the new subscription…"),
            QStringLiteral("等待当前节点检测结束，即将检测新订阅…"));
    case SidebarFreeImportPhase::testing:
        return AppI18n::pickCurrent(QStringLiteral("Testing the new subscription; you can keep using this page…"),
            QStringLiteral("正在检测新订阅节点，您可以继续操作页面…"));
    case SidebarFreeImportPhase::complete:
        if (status.available > 0) {
            // The placeholders are filled after the language is picked, so both texts can place
            // the numbers where they like.
            return AppI18n::pickCurrent(
                QStringLiteral(
                    "Check complete: {available}/{total} nodes available. Connect directly with the subscription."),
                QStringLiteral("检测完成：{available}/{total} 个节点可用，可以直接使用订阅连接。"))
                .replace(QStringLiteral("{available}"), QString::number(status.available))
                .replace(QStringLiteral("{total}"), QString::number(status.total));
        }
        return AppI18n::pickCurrent(
            QStringLiteral("Check complete: no node passed the connection test. Retry or import another subscription."),
            QStringLiteral("检测完成：没有通过真连接检测的节点，请重试或导入其他订阅。"));
    case SidebarFreeImportPhase::failed:
        return AppI18n::pickCurrent(QStringLiteral("Automatic check failed; retry from the subscription card"),
                   QStringLiteral("自动检测失败，请在订阅卡片中重试"))
            + QStringLiteral(": ") + status.error.value_or(QString());
    }
    return QString();
}

SidebarFreeImportWorkflow::SidebarFreeImportWorkflow(ProviderContainer &container)
    : m_container(container)
{ }

void SidebarFreeImportWorkflow::publish(SidebarFreeImportStatus status)
{
    // An equal status emits nothing, for example clear() when already idle.
    if (m_status == status) {
        return;
    }
    m_status = std::move(status);
    Q_EMIT changed();
}

SidebarFreeImportStatus SidebarFreeImportWorkflow::clear()
{
    publish(SidebarFreeImportStatus {});
    return m_status;
}

QCoro::Task<> SidebarFreeImportWorkflow::start(SidebarFreeImportRequest request)
{
    QPointer<SidebarFreeImportWorkflow> self(this);
    try {
        auto running = run(std::move(request));
        co_await std::move(running);
    } catch (...) {
        // run() turns its own failures into the failed phase; anything else (the scope went away) ends here.
    }
    Q_UNUSED(self);
}

QCoro::Task<> SidebarFreeImportWorkflow::run(SidebarFreeImportRequest request)
{
    QPointer<SidebarFreeImportWorkflow> self(this);
    // These shared pointers keep the notifiers alive through the waits, even if the scope drops
    // them meanwhile.
    const std::shared_ptr<SubscriptionsNotifier> subscriptions = m_container.read(subscriptionsProvider);
    const std::shared_ptr<NodesNotifier> nodes = m_container.read(nodesProvider);
    const std::shared_ptr<NodeTestProgressNotifier> progress = m_container.read(nodeTestProgressProvider);

    const std::set<qint64> requested(request.subscriptionIds.begin(), request.subscriptionIds.end());
    std::vector<qint64> ids;
    // A node listed by two requested subscriptions is tested and counted once: lists {1, 2} and
    // {2, 3} give ids 1, 2, 3 and a total of 3.
    std::set<qint64> seen;
    for (const NodeSubscription &subscription : subscriptions->subscriptions()) {
        if (!requested.contains(subscription.id)) {
            continue;
        }
        for (const qint64 id : subscription.nodeIds) {
            if (seen.insert(id).second) {
                ids.push_back(id);
            }
        }
    }
    const int total = int(ids.size());
    publish(SidebarFreeImportStatus { SidebarFreeImportPhase::waiting, total, 0, std::nullopt, std::nullopt });

    try {
        if (ids.empty()) {
            throw StateError(QStringLiteral("No nodes were imported for testing"));
        }
        // One count for all rounds, so refusals do not extend the bound: 100 steps spent waiting
        // (20 seconds) leave 500 for later rounds. The time the test itself takes is not counted.
        int polls = 0;
        // The test is asked for only when no other runs; when one starts in between, the request is refused
        // (busy) and the workflow waits again. A test that finds none of the nodes in the store ends at once.
        for (;;) {
            while (progress->value().isRunning && polls < kMaxPolls) {
                co_await pause(kPollStep);
                ++polls;
                if (!self) {
                    co_return;
                }
            }
            // Still running here means the steps are used up, since the loop above ends only for
            // that reason or because the other test finished.
            if (progress->value().isRunning) {
                throw StateError(QStringLiteral("Another node check is still running"));
            }
            publish(SidebarFreeImportStatus { SidebarFreeImportPhase::testing, total, 0, std::nullopt, std::nullopt });
            const NodeTestRun run = co_await nodes->testNodes(ids);
            if (!self) {
                co_return;
            }
            if (run == NodeTestRun::tested) {
                break;
            }
            if (run == NodeTestRun::noNodes) {
                throw StateError(QStringLiteral("No nodes were imported for testing"));
            }
            // Reached only when the test was refused; without this check, repeated refusals could
            // go on past the bound.
            if (polls >= kMaxPolls) {
                throw StateError(QStringLiteral("Another node check is still running"));
            }
            publish(SidebarFreeImportStatus { SidebarFreeImportPhase::waiting, total, 0, std::nullopt, std::nullopt });
            // Pausing before asking again gives the event loop a turn, even if the progress does
            // not yet show the other test as running.
            co_await pause(kPollStep);
            ++polls;
            if (!self) {
                co_return;
            }
        }

        // The test returns only its outcome, so the results are read from the node list, which may
        // also hold nodes outside this import.
        const std::set<qint64> wanted(ids.begin(), ids.end());
        std::vector<Node> passing;
        for (const Node &node : nodes->nodes()) {
            // Only a latency above 0 counts as passed. With latencies of 80, 0 and 40 ms, two
            // nodes pass and the 40 ms one comes first after the sort.
            if (wanted.contains(node.id) && node.latencyMs > 0) {
                passing.push_back(node);
            }
        }
        // Stable, so nodes of equal latency keep their list order and the choice of the fastest is
        // repeatable.
        std::stable_sort(
            passing.begin(), passing.end(), [](const Node &a, const Node &b) { return a.latencyMs < b.latencyMs; });
        std::optional<qint64> fastestSubscription;
        if (!passing.empty()) {
            const qint64 fastest = passing.front().id;
            // If several requested subscriptions list the fastest node, the first in stored order
            // is named.
            for (const NodeSubscription &subscription : subscriptions->subscriptions()) {
                if (requested.contains(subscription.id)
                    && std::find(subscription.nodeIds.begin(), subscription.nodeIds.end(), fastest)
                        != subscription.nodeIds.end()) {
                    fastestSubscription = subscription.id;
                    break;
                }
            }
        }
        publish(SidebarFreeImportStatus {
            SidebarFreeImportPhase::complete, total, int(passing.size()), fastestSubscription, std::nullopt });
    } catch (const std::exception &error) {
        // A failure can arrive after the workflow is gone; then there is no status left to
        // publish.
        if (self) {
            publish(
                SidebarFreeImportStatus { SidebarFreeImportPhase::failed, total, 0, std::nullopt, errorText(error) });
        }
    }
}

} // namespace vesk
