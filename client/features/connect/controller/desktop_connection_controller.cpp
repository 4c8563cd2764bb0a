#include "client/features/connect/controller/desktop_connection_controller.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/features/node_groups/models/subscription_binding.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/platform/privilege.h"

#include <QTimer>

#include <algorithm>
#include <exception>
#include <vector>

namespace vesk {

namespace {

// Awaits every write, then raises the first failure: writes that belong together are started at once.
QCoro::Task<> whenAll(std::vector<QCoro::Task<>> tasks)
{
    std::exception_ptr first;
    for (QCoro::Task<> &task : tasks) {
        try {
            co_await std::move(task);
        } catch (...) {
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    if (first) {
        std::rethrow_exception(first);
    }
}

FormatError subscriptionRemovedError()
{
    return FormatError(AppI18n::pickCurrent(
        QStringLiteral("Subscription removed. Select another source."), QStringLiteral("订阅已删除，请重新选择")));
}

bool isRunning(MihomoStatus status)
{
    return status == MihomoStatus::connected || status == MihomoStatus::recovering;
}

} // namespace

DesktopConnectionController::DesktopConnectionController(ProviderContainer &container, Options options)
    : m_container(&container)
    , m_options(std::move(options))
    , m_bridge(container.read(mihomoBridgeProvider))
    , m_storage(container.read(appStorageProvider))
{
    if (!m_options.isAdministrator) {
        m_options.isAdministrator = [] { return WindowsPrivilege::isAdministrator(); };
    }
    if (!m_options.restartElevated) {
        m_options.restartElevated = [] { return WindowsPrivilege::restartElevated(); };
    }
    QObject::connect(&m_bridge->state(), &Notifier::changed, &m_context, [this] { onCoreState(); });
}

DesktopConnectionController::~DesktopConnectionController() = default;

void DesktopConnectionController::dispose()
{
    m_disposed = true;
    QObject::disconnect(&m_bridge->state(), nullptr, &m_context, nullptr);
}

QDateTime DesktopConnectionController::nowUtc() const
{
    return (m_options.clock ? *m_options.clock : systemClock()).nowUtc();
}

void DesktopConnectionController::log(const QString &level, const QString &category, const QString &message) const
{
    processConnectionLog()->record(level, category, message);
}

// --- connect, reconnect, disconnect

QCoro::Task<> DesktopConnectionController::connect()
{
    return connectOrReconnect(false);
}

QCoro::Task<> DesktopConnectionController::reconnect()
{
    return connectOrReconnect(true);
}

QCoro::Task<> DesktopConnectionController::connectOrReconnect(bool restart)
{
    const auto self = shared_from_this();
    if (read(nodeGroupPreflightProvider)->value()) {
        co_return; // the press is ignored while a group's members are being tested
    }
    if (const std::optional<NodeSubscription> current = read(currentSubscriptionProvider)->value()) {
        NodeSubscription subscription = *current;
        std::optional<Node> noFailedNode;
        co_await runSubscriptionConnect(std::move(subscription), std::move(noFailedNode));
        co_return;
    }
    if (read(selectedSubscriptionKeyProvider)->value()) {
        throw subscriptionRemovedError();
    }
    co_await applyConfiguration(restart, true);
}

QCoro::Task<> DesktopConnectionController::connectSubscription(NodeSubscription subscription)
{
    const auto self = shared_from_this();
    std::optional<Node> noFailedNode;
    co_await runSubscriptionConnect(std::move(subscription), std::move(noFailedNode));
}

QCoro::Task<> DesktopConnectionController::disconnect()
{
    const auto self = shared_from_this();
    const qint64 generation = co_await cancelSubscriptionConnection();
    if (m_disposed || m_generation != generation) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await stopCore();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!m_disposed) {
        clearListenerPorts();
        read(trafficHistoryProvider)->clear();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void DesktopConnectionController::clearListenerPorts()
{
    read(speedTestProxyPortProvider)->setValue(std::nullopt);
    read(sourceGeoProxyPortProvider)->setValue(std::nullopt);
    read(speedTestProxyCredentialsProvider)->setValue(std::nullopt);
    read(sourceGeoProxyCredentialsProvider)->setValue(std::nullopt);
}

// --- selections

QCoro::Task<> DesktopConnectionController::selectNode(Node node)
{
    const auto self = shared_from_this();
    co_await clearSubscriptionSelection();
    if (m_disposed) {
        co_return;
    }
    read(currentNodeIdProvider)->setValue(node.id);
    read(currentNodeGroupIdProvider)->setValue(std::nullopt);
    std::vector<QCoro::Task<>> writes;
    writes.push_back(m_storage->setLastNodeId(node.id));
    writes.push_back(m_storage->setLastNodeGroupId(std::nullopt));
    co_await whenAll(std::move(writes));
    if (m_disposed) {
        co_return;
    }
    read(currentFrontProxyNodeIdProvider)->recompute();
    co_await reconfigureIfConnected(false);
}

QCoro::Task<> DesktopConnectionController::selectNodeGroup(NodeGroup group)
{
    const auto self = shared_from_this();
    co_await clearSubscriptionSelection();
    if (!group.id) {
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral("The node group has not been saved"), QStringLiteral("节点组尚未保存")));
    }
    if (m_disposed) {
        co_return;
    }
    const std::shared_ptr<NodeGroupIdNotifier> groupId = read(currentNodeGroupIdProvider);
    const std::shared_ptr<NodeIdNotifier> nodeId = read(currentNodeIdProvider);
    const auto frontProxyId = read(currentFrontProxyNodeIdProvider);
    const std::optional<qint64> previousGroup = groupId->value();
    const std::optional<qint64> previousNode = nodeId->value();
    groupId->setValue(group.id);
    nodeId->setValue(std::nullopt);
    std::vector<QCoro::Task<>> writes;
    writes.push_back(m_storage->setLastNodeGroupId(group.id));
    writes.push_back(m_storage->setLastNodeId(std::nullopt));
    co_await whenAll(std::move(writes));
    frontProxyId->recompute();

    std::exception_ptr failure;
    try {
        co_await reconfigureIfConnected(true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    groupId->setValue(previousGroup);
    nodeId->setValue(previousNode);
    std::vector<QCoro::Task<>> restores;
    restores.push_back(m_storage->setLastNodeGroupId(previousGroup));
    restores.push_back(m_storage->setLastNodeId(previousNode));
    try {
        co_await whenAll(std::move(restores));
    } catch (...) {
        // The apply's failure is what the user has to see; the providers hold the previous choice.
    }
    frontProxyId->recompute();
    std::rethrow_exception(failure);
}

QCoro::Task<> DesktopConnectionController::selectPolicy(Policy policy)
{
    const auto self = shared_from_this();
    if (!policy.id) {
        throw FormatError(
            AppI18n::pickCurrent(QStringLiteral("The policy has not been saved"), QStringLiteral("策略尚未保存")));
    }
    const std::shared_ptr<PolicyIdNotifier> activating = read(activatingPolicyIdProvider);
    if (activating->value()) {
        co_return; // another activation is being applied
    }
    const std::shared_ptr<PolicyIdNotifier> active = read(activePolicyIdProvider);
    const std::optional<qint64> previousActive = active->value();
    std::optional<qint64> previousStored;
    try {
        previousStored = m_storage->lastPolicyId();
    } catch (const TypeError &) {
        previousStored = std::nullopt;
    }
    activating->setValue(policy.id);

    std::exception_ptr failure;
    try {
        active->setValue(policy.id);
        co_await m_storage->setLastPolicyId(policy.id);
        co_await reconfigureIfConnected(false);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        active->setValue(previousActive);
        try {
            co_await m_storage->setLastPolicyId(previousStored);
        } catch (...) {
            // The apply's failure is the one to report.
        }
    }
    activating->setValue(std::nullopt);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> DesktopConnectionController::selectSubscription(NodeSubscription subscription)
{
    const auto self = shared_from_this();
    const qint64 generation = co_await cancelSubscriptionConnection();
    if (m_disposed || m_generation != generation) {
        co_return;
    }
    const QString key = subscriptionSourceKey(subscription.id, subscription.url);
    const std::vector<NodeSubscription> list = read(subscriptionsProvider)->subscriptions();
    const bool listed = std::any_of(list.begin(), list.end(),
        [&key](const NodeSubscription &entry) { return subscriptionSourceKey(entry.id, entry.url) == key; });
    if (!listed) {
        throw subscriptionRemovedError();
    }
    co_await stopCore();
    if (m_disposed || m_generation != generation) {
        co_return;
    }
    read(selectedSubscriptionKeyProvider)->setValue(key);
    read(currentNodeGroupIdProvider)->setValue(std::nullopt);
    read(currentNodeIdProvider)->setValue(std::nullopt);
    clearListenerPorts();
    std::vector<QCoro::Task<>> writes;
    writes.push_back(m_storage->box().put(selectedSubscriptionSourceKey(), toJson(key)));
    writes.push_back(m_storage->setLastNodeId(std::nullopt));
    writes.push_back(m_storage->setLastNodeGroupId(std::nullopt));
    co_await whenAll(std::move(writes));
    if (!m_disposed && m_generation == generation) {
        read(currentFrontProxyNodeIdProvider)->recompute();
    }
}

QCoro::Task<> DesktopConnectionController::setFrontProxy(std::optional<Node> node)
{
    const auto self = shared_from_this();
    const std::optional<QString> key = read(currentOutboundKeyProvider)->value();
    if (!key) {
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral("Select a node or node group first"), QStringLiteral("请先选择节点或节点组")));
    }
    if (node) {
        const std::optional<qint64> exitNode = read(currentNodeIdProvider)->value();
        const std::optional<NodeGroup> exitGroup = read(currentNodeGroupProvider)->value();
        const bool isExit = (exitNode && *exitNode == node->id)
            || (exitGroup
                && std::find(exitGroup->nodeIds.begin(), exitGroup->nodeIds.end(), node->id)
                    != exitGroup->nodeIds.end());
        if (isExit) {
            throw FormatError(AppI18n::pickCurrent(QStringLiteral("The front proxy cannot be the same as the exit"),
                QStringLiteral("前置节点不能与落地出口相同")));
        }
    }
    const std::optional<qint64> nodeId = node ? std::optional<qint64>(node->id) : std::nullopt;
    co_await m_storage->setFrontProxyNodeId(*key, nodeId);
    if (m_disposed) {
        co_return;
    }
    read(currentFrontProxyNodeIdProvider)->setValue(nodeId);
    co_await reconfigureIfConnected(false);
}

QCoro::Task<> DesktopConnectionController::reconfigureIfConnected(bool preflightGroup)
{
    const auto self = shared_from_this();
    if (m_disposed) {
        co_return;
    }
    if (!read(subscriptionConnectionProgressProvider)->value().isSettled()) {
        co_return; // a subscription connect owns the core
    }
    if (isRunning(read(mihomoStateProvider)->value().status())) {
        co_await applyConfiguration(true, preflightGroup);
    }
}

// --- subscription work

QCoro::Task<qint64> DesktopConnectionController::cancelSubscriptionConnection()
{
    const auto self = shared_from_this();
    const qint64 generation = ++m_generation;
    read(subscriptionConnectionProgressProvider)->setValue(SubscriptionConnectionProgress::idleProgress());
    const SharedFuture<> tail = m_queue.tail(); // settles without an error
    co_await tail.wait();
    co_return generation;
}

QCoro::Task<> DesktopConnectionController::clearSubscriptionSelection()
{
    const auto self = shared_from_this();
    co_await cancelSubscriptionConnection();
    if (m_disposed) {
        co_return;
    }
    read(selectedSubscriptionKeyProvider)->setValue(std::nullopt);
    const QString key = selectedSubscriptionSourceKey();
    co_await m_storage->remove(key);
}

QCoro::Task<> DesktopConnectionController::runSubscriptionConnect(
    NodeSubscription subscription, std::optional<Node> failedNode)
{
    Q_UNUSED(failedNode);
    const auto self = shared_from_this();
    const qint64 generation = ++m_generation;
    SubscriptionConnectionProgress waiting;
    waiting.subscriptionId = subscription.id;
    waiting.phase = SubscriptionConnectionPhase::waiting;
    read(subscriptionConnectionProgressProvider)->setValue(waiting);
    std::function<QCoro::Task<>()> body
        = [self, generation, subscription] { return self->subscriptionConnectBody(generation, subscription); };
    const SharedFuture<> run = m_queue.enqueue<void>(std::move(body));
    co_await run.wait();
}

// Connecting through a subscription (refresh, member tests, the walk over the tested nodes) is not
// built yet: the run fails clearly and leaves the core as it is.
QCoro::Task<> DesktopConnectionController::subscriptionConnectBody(qint64 generation, NodeSubscription subscription)
{
    if (m_disposed || m_generation != generation) {
        co_return;
    }
    const FormatError error(
        AppI18n::pickCurrent(QStringLiteral("Connecting through a subscription is not available yet"),
            QStringLiteral("暂不支持通过订阅连接")));
    log(QStringLiteral("ERROR"), QStringLiteral("connection"),
        QStringLiteral("Subscription connection failed: ") + error.message());
    SubscriptionConnectionProgress failed;
    failed.subscriptionId = subscription.id;
    failed.phase = SubscriptionConnectionPhase::failed;
    failed.error = error.message();
    read(subscriptionConnectionProgressProvider)->setValue(failed);
    throw error;
}

void DesktopConnectionController::onCoreState()
{
    if (m_disposed) {
        return;
    }
    const MihomoState &state = m_bridge->state().value();
    if (state.status() == MihomoStatus::recovering && state.egressFailed()) {
        try {
            scheduleSubscriptionRecovery();
        } catch (const std::exception &error) {
            log(QStringLiteral("WARNING"), QStringLiteral("connection"),
                QStringLiteral("Subscription recovery could not be scheduled: ") + errorText(error));
        }
    }
}

void DesktopConnectionController::scheduleSubscriptionRecovery()
{
    if (m_disposed || m_recoveryScheduled) {
        return;
    }
    if (!read(subscriptionConnectionProgressProvider)->value().isSettled()) {
        return;
    }
    const std::optional<NodeSubscription> subscription = read(currentSubscriptionProvider)->value();
    const std::optional<Node> node = read(currentNodeProvider)->value();
    if (!subscription || !node) {
        return;
    }
    const qint64 generation = m_generation;
    const QString sourceKey = subscriptionSourceKey(subscription->id, subscription->url);
    m_recoveryScheduled = true;
    std::weak_ptr<DesktopConnectionController> weak = weak_from_this();
    QTimer::singleShot(0, &m_context, [weak, generation, sourceKey, failed = *node] {
        if (const auto self = weak.lock()) {
            self->runScheduledRecovery(generation, sourceKey, failed);
        }
    });
}

QCoro::Task<> DesktopConnectionController::runScheduledRecovery(qint64 generation, QString sourceKey, Node node)
{
    const auto self = shared_from_this();
    m_recoveryScheduled = false;
    try {
        if (m_disposed || m_generation != generation) {
            co_return;
        }
        const std::optional<NodeSubscription> subscription = read(currentSubscriptionProvider)->value();
        const MihomoState &state = m_bridge->state().value();
        const bool stillWanted = read(selectedSubscriptionKeyProvider)->value() == sourceKey
            && read(currentNodeIdProvider)->value() == node.id
            && read(subscriptionConnectionProgressProvider)->value().isSettled()
            && state.status() == MihomoStatus::recovering && state.egressFailed() && subscription;
        if (!stillWanted) {
            co_return;
        }
        log(QStringLiteral("WARNING"), QStringLiteral("connection"),
            QStringLiteral("Subscription exit failed; trying the next tested node"));
        NodeSubscription target = *subscription;
        std::optional<Node> failedNode = node;
        co_await runSubscriptionConnect(std::move(target), std::move(failedNode));
    } catch (...) {
        // The subscription connect reports its failure through its progress.
    }
}

const Provider<DesktopConnectionController> desktopConnectionControllerProvider { "desktopConnectionController",
    [](ProviderContainer &container) { return std::make_shared<DesktopConnectionController>(container); } };

} // namespace vesk
