/*
 * Turns the user's choice of exit, policy and front proxy into provider values, stored settings
 * and a running core. Choosing a node, group, policy or front proxy applies the configuration
 * again if the core runs, while choosing a subscription stops the core and leaves connecting to a
 * separate call. Subscription connects pass through a queue under a generation number: newer work
 * raises m_generation, and older runs notice at their checkpoints and end quietly. When the core
 * reports failed egress, a recovery is scheduled that connects the subscription again without the
 * failed node. Once m_disposed is set, coroutines stop at their next check of it.
 */
#include "client/features/connect/controller/desktop_connection_controller.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/subscription/subscription_candidates.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/features/node_groups/models/subscription_binding.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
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
    // Tasks are awaited in vector order, and a failure does not cut the wait short, so none of
    // them is still running when this returns. With several failures, the one raised is the first
    // in vector order, not the first in time.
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

} // namespace

DesktopConnectionController::DesktopConnectionController(ProviderContainer &container, Options options)
    : m_container(&container)
    , m_options(std::move(options))
    , m_bridge(container.read(mihomoBridgeProvider))
    , m_storage(container.read(appStorageProvider))
{
    // Missing hooks are filled in here, so later code can call both without checking; hooks given
    // by the caller stay.
    if (!m_options.isAdministrator) {
        m_options.isAdministrator = [] { return WindowsPrivilege::isAdministrator(); };
    }
    if (!m_options.restartElevated) {
        m_options.restartElevated = [] { return WindowsPrivilege::restartElevated(); };
    }
    // m_context is the receiver, so Qt drops the connection when that object is destroyed and the
    // captured `this` is not used beyond it.
    QObject::connect(&m_bridge->state(), &Notifier::changed, &m_context, [this] { onCoreState(); });
}

DesktopConnectionController::~DesktopConnectionController() = default;

// Setting the flag makes coroutines already under way leave the providers alone from their next
// check on. The core keeps running: stopping it is the job of stopBeforeExit() or disconnect().
void DesktopConnectionController::dispose()
{
    m_disposed = true;
    QObject::disconnect(&m_bridge->state(), nullptr, &m_context, nullptr);
}

QDateTime DesktopConnectionController::nowUtc() const
{
    return (m_options.clock ? *m_options.clock : systemClock()).nowUtc();
}

// Starts an instance with administrator rights in place of this one. ElevatedRestartStarted means
// success although it arrives as an exception, and a plain return counts the same. For other
// exceptions `step` names the reason in the log, the failure goes to the caller and m_handedOver
// is not set.
QCoro::Task<> DesktopConnectionController::restartElevatedFor(QString step)
{
    const auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        co_await m_options.restartElevated();
    } catch (const ElevatedRestartStarted &) {
        // The elevated instance runs and this one ends: handed over below.
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        log(QStringLiteral("WARNING"), QStringLiteral("connection"),
            step + QStringLiteral(" needs administrator rights; the restart with them failed: ") + errorText(failure));
        std::rethrow_exception(failure);
    }
    // Whatever asked for it (an apply, the subscription walk above it, the kill switch) ends here, as superseded
    // work does: nothing is marked, started or shown by this instance any more.
    m_handedOver = true;
}

// Tells the candidate walk, which gets it as endsWalk, whether the next node would fail for the
// same reason. Exception types not named here are put down to the node, so the walk may go on. The
// pointer must hold an exception, since rethrowing an empty one is undefined.
bool DesktopConnectionController::failureIsNotTheNodes(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const ProcessError &) {
        return true; // administrator rights that cannot be had
    } catch (const MihomoUnavailableException &) {
        return true; // no core program, or one that cannot be launched
    } catch (...) {
        return false;
    }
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

// Picks one of four ways: nothing during a preflight, the queued connect for a current
// subscription, an error for a selected key without a subscription, and otherwise a direct apply
// of the chosen node or group. `restart` matters for the last of these; a subscription connect
// stops the core itself.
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
    // The key is still selected but its subscription has left the list. Without this check a plain
    // apply would run although the user had chosen a subscription.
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

// Subscription work is ended first, so that a candidate walk cannot start the core again after it
// was stopped. Ports and traffic history are cleared even when the stop fails, and the failure is
// raised last.
QCoro::Task<> DesktopConnectionController::disconnect()
{
    const auto self = shared_from_this();
    const qint64 generation = co_await cancelSubscriptionConnection();
    // Newer work may have begun during the wait, and stopping the core now would take it away from
    // that work. If this call got number 5 and a new connect raised it to 6, the disconnect ends
    // here.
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

// Differs from disconnect() in that it does not wait for the queue, stops the core even after
// dispose(), and leaves ports and traffic history as they are.
QCoro::Task<> DesktopConnectionController::stopBeforeExit()
{
    const auto self = shared_from_this();
    ++m_generation; // a subscription connect in flight ends quietly at its next step
    if (!m_disposed) {
        read(subscriptionConnectionProgressProvider)->setValue(SubscriptionConnectionProgress::idleProgress());
    }
    co_await stopCore();
}

void DesktopConnectionController::clearListenerPorts()
{
    // The ports are cleared before the credentials: in the opposite order, a listener reacting to
    // the credentials would still find a port it can no longer log in to.
    read(speedTestProxyPortProvider)->setValue(std::nullopt);
    read(sourceGeoProxyPortProvider)->setValue(std::nullopt);
    read(speedTestProxyCredentialsProvider)->setValue(std::nullopt);
    read(sourceGeoProxyCredentialsProvider)->setValue(std::nullopt);
}

// --- selections

QCoro::Task<> DesktopConnectionController::selectNode(Node node)
{
    const auto self = shared_from_this();
    if (m_disposed) {
        co_return;
    }
    // The node id alone does not prove that this node is the chosen exit, because a subscription
    // connect also puts its candidate there. Only with no subscription and no group selected does
    // the id stand for the user's own choice.
    if (!read(selectedSubscriptionKeyProvider)->value() && !read(currentNodeGroupIdProvider)->value()
        && read(currentNodeIdProvider)->value() == node.id) {
        co_return; // the exit already in force: nothing to change, no restart
    }
    // Has to finish before the new id is set, or a candidate walk still under way could overwrite
    // it with its next node.
    co_await clearSubscriptionSelection();
    if (m_disposed) {
        co_return;
    }
    read(currentNodeIdProvider)->setValue(node.id);
    read(currentNodeGroupIdProvider)->setValue(std::nullopt);
    // Node and group are stored as a pair, one set and the other cleared, so that storage names a
    // single exit.
    std::vector<QCoro::Task<>> writes;
    writes.push_back(m_storage->setLastNodeId(node.id));
    writes.push_back(m_storage->setLastNodeGroupId(std::nullopt));
    co_await whenAll(std::move(writes));
    if (m_disposed) {
        co_return;
    }
    // Front proxies are stored per outbound key, so the one for the new exit is read before the
    // configuration is applied.
    read(currentFrontProxyNodeIdProvider)->recompute();
    co_await reconfigureIfConnected(false);
}

QCoro::Task<> DesktopConnectionController::selectNodeGroup(NodeGroup group)
{
    // Unlike selectNode(), this takes the choice back when the apply fails, which includes the
    // preflight it asks for. The rollback covers the group and node ids; the subscription
    // selection dropped beforehand stays dropped.
    const auto self = shared_from_this();
    if (m_disposed) {
        co_return;
    }
    // The test for an id comes first because an unsaved group's empty id would equal the empty
    // current id when no group is selected.
    if (group.id && !read(selectedSubscriptionKeyProvider)->value()
        && read(currentNodeGroupIdProvider)->value() == group.id) {
        co_return; // the exit already in force: nothing to change, no preflight, no restart
    }
    co_await clearSubscriptionSelection();
    if (!group.id) {
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral("The node group has not been saved"), QStringLiteral("节点组尚未保存")));
    }
    if (m_disposed) {
        co_return;
    }
    // The notifiers are fetched before the awaits, so the rollback works on the same objects
    // without going back to the container.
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
    // The outbound key depends on these two values, so they go back before the front proxy is
    // recomputed below.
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
    // Activates a policy and restores the previous one when storing or applying fails. The
    // activating id doubles as a lock: while it is set, another call returns without doing
    // anything. It is cleared on both outcomes, after the rollback, so a second activation cannot
    // slip in between.
    const auto self = shared_from_this();
    if (!policy.id) {
        throw FormatError(
            AppI18n::pickCurrent(QStringLiteral("The policy has not been saved"), QStringLiteral("策略尚未保存")));
    }
    const std::shared_ptr<PolicyIdNotifier> activating = read(activatingPolicyIdProvider);
    if (activating->value()) {
        co_return; // another activation is being applied
    }
    // The policy in force, the built-in default of a profile that never stored a choice included.
    const std::optional<Policy> inForce = read(activePolicyProvider)->value();
    if (inForce && inForce->id == policy.id) {
        co_return;
    }
    const std::shared_ptr<PolicyIdNotifier> active = read(activePolicyIdProvider);
    const std::optional<qint64> previousActive = active->value();
    // The stored id is remembered apart from the active one, because the two can differ. A stored
    // value of the wrong type raises TypeError and counts as none, so a rollback then writes none.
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

// Changes the source without connecting to it. Subscription work is cancelled, the core stopped,
// and only then are the providers switched and the choice stored. The generation is compared after
// the awaits that come before the switch, so a newer operation is not overwritten by this older
// one.
QCoro::Task<> DesktopConnectionController::selectSubscription(NodeSubscription subscription)
{
    const auto self = shared_from_this();
    if (m_disposed) {
        co_return;
    }
    if (read(selectedSubscriptionKeyProvider)->value() == subscriptionSourceKey(subscription.id, subscription.url)) {
        co_return; // already the source: its connection (or its connect under way) stays
    }
    const qint64 generation = co_await cancelSubscriptionConnection();
    if (m_disposed || m_generation != generation) {
        co_return;
    }
    const QString key = subscriptionSourceKey(subscription.id, subscription.url);
    const std::vector<NodeSubscription> list = read(subscriptionsProvider)->subscriptions();
    // Checked after the wait, during which the subscription may have been removed, and before the
    // core is stopped, so a removed source leaves the core as it is.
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

// The proxy is stored under the current outbound key, so a node, a group and a subscription can
// have different ones. An empty `node` means no front proxy and skips the check against the exit.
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
        // For a group, being a member is enough to count as the exit: with members 3 and 5, node 5
        // is refused, while node 8 is accepted unless it is the current node.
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
    // The value was stored just above, so it is set directly; a later recompute reads it back from
    // storage.
    read(currentFrontProxyNodeIdProvider)->setValue(nodeId);
    co_await reconfigureIfConnected(false);
}

// Brings a running core in line with a changed selection. With the core stopped nothing happens
// here, and the choice waits in the providers for the next connect. `preflightGroup` is passed on
// as it is; selectNodeGroup() is the caller that sets it.
QCoro::Task<> DesktopConnectionController::reconfigureIfConnected(bool preflightGroup)
{
    const auto self = shared_from_this();
    if (m_disposed) {
        co_return;
    }
    if (!read(subscriptionConnectionProgressProvider)->value().isSettled()) {
        co_return; // a subscription connect owns the core
    }
    if (mihomoRuns(read(mihomoStateProvider)->value().status())) {
        co_await applyConfiguration(true, preflightGroup);
    }
}

// --- subscription work

QCoro::Task<qint64> DesktopConnectionController::cancelSubscriptionConnection()
{
    const auto self = shared_from_this();
    // Raising the number makes queued and running subscription work obsolete, and waiting for the
    // queue's tail lets that work let go of the core before the caller goes on. The returned
    // number tells the caller, after its own awaits, whether something newer has begun. Calling
    // this from inside a queued run would make the run wait for itself.
    const qint64 generation = ++m_generation;
    read(subscriptionConnectionProgressProvider)->setValue(SubscriptionConnectionProgress::idleProgress());
    const SharedFuture<> tail = m_queue.tail(); // settles without an error
    co_await tail.wait();
    co_return generation;
}

// Clears the provider and then the stored key, after running subscription work has ended. It also
// returns normally when the controller was disposed during the wait, so callers check m_disposed
// again.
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
    const auto self = shared_from_this();
    // The number is taken before the run is queued, so an earlier run sees at its next check that
    // it is superseded and frees the queue early. `failedNode` is empty for a connect the user
    // asked for; recovery passes the exit that stopped working.
    const qint64 generation = ++m_generation;
    SubscriptionConnectionProgress waiting;
    waiting.subscriptionId = subscription.id;
    waiting.phase = SubscriptionConnectionPhase::waiting;
    publishSubscriptionProgress(generation, waiting);
    // The queue's tail swallows this run's failure; the caller gets it.
    std::function<QCoro::Task<>()> body = [self, generation, subscription, failedNode] {
        return self->subscriptionConnectRun(generation, subscription, failedNode);
    };
    const SharedFuture<> run = m_queue.enqueue<void>(std::move(body));
    co_await run.wait();
}

// Looks the subscription up again by id and URL together, so one whose URL was changed counts as
// removed. It throws instead of returning nothing, which ends the connect run that asked.
NodeSubscription DesktopConnectionController::latestSubscription(const QString &sourceKey)
{
    for (const NodeSubscription &entry : read(subscriptionsProvider)->subscriptions()) {
        if (subscriptionSourceKey(entry.id, entry.url) == sourceKey) {
            return entry;
        }
    }
    throw subscriptionRemovedError();
}

// Drops progress from superseded runs, so a late test callback cannot overwrite the phase of a
// newer run.
void DesktopConnectionController::publishSubscriptionProgress(
    qint64 generation, SubscriptionConnectionProgress progress)
{
    if (isSubscriptionRunCurrent(generation)) {
        read(subscriptionConnectionProgressProvider)->setValue(std::move(progress));
    }
}

QCoro::Task<> DesktopConnectionController::recordSubscriptionResults(
    std::map<qint64, qint64> results, std::map<qint64, QString> keys)
{
    const auto self = shared_from_this();
    const std::shared_ptr<NodesNotifier> nodes = read(nodesProvider);
    std::optional<std::map<qint64, QString>> connectionKeys = std::move(keys);
    QString url = defaultNodeProbeUrl();
    co_await nodes->recordConnectionTestResults(std::move(results), std::move(connectionKeys), std::move(url));
}

// Judges a candidate by the present state, because the candidate list was made before the walk and
// things may have changed since. The subscription must still contain the node, the node list must
// hold it neither disabled nor expired, and its connection key must be the one the candidate had.
bool DesktopConnectionController::isSubscriptionCandidateEligible(const QString &sourceKey, const Node &candidate)
{
    if (m_disposed) {
        return false;
    }
    std::optional<NodeSubscription> latest;
    for (const NodeSubscription &entry : read(subscriptionsProvider)->subscriptions()) {
        if (subscriptionSourceKey(entry.id, entry.url) == sourceKey) {
            latest = entry;
            break;
        }
    }
    if (!latest
        || std::find(latest->nodeIds.begin(), latest->nodeIds.end(), candidate.id) == latest->nodeIds.end()) {
        return false;
    }
    const std::vector<Node> nodes = read(nodesProvider)->nodes();
    const auto listed = std::find_if(
        nodes.begin(), nodes.end(), [&candidate](const Node &node) { return node.id == candidate.id; });
    if (listed == nodes.end() || listed->status == NodeStatus::disabled || listed->status == NodeStatus::expired) {
        return false;
    }
    // This is the outbound key in force while a subscription is selected. A node that serves as
    // its front proxy cannot be its exit as well, or the chain would lead through the same node
    // twice.
    if (m_storage->frontProxyNodeId(QStringLiteral("subscription:") + sourceKey) == candidate.id) {
        return false;
    }
    return nodeConnectionKey(*listed) == nodeConnectionKey(candidate);
}

// applyConfiguration() is given no node, so the candidate becomes the current node first and its
// front proxy is recomputed. It is applied without a restart and without a group preflight.
QCoro::Task<> DesktopConnectionController::connectSubscriptionCandidate(Node node)
{
    const auto self = shared_from_this();
    read(currentNodeIdProvider)->setValue(node.id);
    co_await m_storage->setLastNodeId(node.id);
    if (m_disposed) {
        co_return;
    }
    read(currentFrontProxyNodeIdProvider)->recompute();
    co_await applyConfiguration(false, false);
}

// Wraps the connect steps with the handling of their failure. For a run that is still current, the
// core is stopped, the ports are cleared, the failed phase is published and the error goes on to
// whoever waits in runSubscriptionConnect(). An error from a superseded run is dropped.
QCoro::Task<> DesktopConnectionController::subscriptionConnectRun(
    qint64 generation, NodeSubscription subscription, std::optional<Node> failedNode)
{
    const auto self = shared_from_this();
    const qint64 subscriptionId = subscription.id;
    std::exception_ptr failure;
    try {
        co_await subscriptionConnectBody(generation, std::move(subscription), std::move(failedNode));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !isSubscriptionRunCurrent(generation)) {
        co_return; // a superseded run ends quietly: the newer operation owns the core
    }
    try {
        // A failing stop is logged and then passed over, so that it does not hide the connection
        // failure reported below.
        co_await stopCore();
    } catch (const std::exception &error) {
        if (!m_disposed) {
            log(QStringLiteral("WARNING"), QStringLiteral("connection"),
                QStringLiteral("Core stop after a failed subscription connection failed: ") + errorText(error));
        }
    }
    // Checked again because a newer operation may have begun while the core was stopping; the
    // ports and the progress would then belong to it.
    if (!isSubscriptionRunCurrent(generation)) {
        co_return;
    }
    clearListenerPorts();
    const QString text = errorText(failure);
    log(QStringLiteral("ERROR"), QStringLiteral("connection"), QStringLiteral("Subscription connection failed: ") + text);
    SubscriptionConnectionProgress failed;
    failed.subscriptionId = subscriptionId;
    failed.phase = SubscriptionConnectionPhase::failed;
    failed.error = text;
    publishSubscriptionProgress(generation, failed);
    std::rethrow_exception(failure);
}

// Carries out the numbered steps from selecting the source to finding a node that works. The
// generation is checked again between them, since the user may have disconnected or chosen
// something else during an await. A normal return means either success or being superseded; an
// exception means that the connect failed.
QCoro::Task<> DesktopConnectionController::subscriptionConnectBody(
    qint64 generation, NodeSubscription subscription, std::optional<Node> failedNode)
{
    const auto self = shared_from_this();
    const auto current = [this, generation] { return isSubscriptionRunCurrent(generation); };
    const auto progress = [&subscription](SubscriptionConnectionPhase phase, int completed, int total) {
        SubscriptionConnectionProgress value;
        value.subscriptionId = subscription.id;
        value.phase = phase;
        value.completed = completed;
        value.total = total;
        return value;
    };

    // 1. and 2. The source, selected and stored.
    if (!current()) {
        co_return;
    }
    const QString sourceKey = subscriptionSourceKey(subscription.id, subscription.url);
    // Looked up before the providers are changed, so a subscription that is gone ends the run with
    // the selection untouched.
    NodeSubscription latest = latestSubscription(sourceKey);
    read(selectedSubscriptionKeyProvider)->setValue(sourceKey);
    read(currentNodeGroupIdProvider)->setValue(std::nullopt);
    read(currentNodeIdProvider)->setValue(std::nullopt);
    co_await m_storage->setLastNodeId(std::nullopt);
    const QString selectedKey = selectedSubscriptionSourceKey();
    Json storedKey = toJson(sourceKey);
    co_await m_storage->box().put(selectedKey, std::move(storedKey));
    co_await m_storage->setLastNodeGroupId(std::nullopt);

    // 3. and 4.
    co_await stopCore();
    if (!current()) {
        co_return;
    }
    const std::shared_ptr<NodesNotifier> nodesHolder = read(nodesProvider);
    // The freshness checks and the choice of candidates below work on the node list, so it has to
    // be loaded by now.
    co_await nodesHolder->loaded();
    if (!current()) {
        co_return;
    }

    // 5. The exit that stopped carrying traffic is marked failed first.
    std::optional<QString> failedKey;
    // A recorded latency of 0 marks the failed exit unreachable. Its connection key is kept as
    // well, because step 10 filters by key, which also removes another node entry with the same
    // key under a different id.
    if (failedNode) {
        failedKey = nodeConnectionKey(*failedNode);
        std::map<qint64, qint64> results { { failedNode->id, 0 } };
        std::map<qint64, QString> keys { { failedNode->id, *failedKey } };
        co_await recordSubscriptionResults(std::move(results), std::move(keys));
        if (!current()) {
            co_return;
        }
    }

    // 6. A download a day old is refreshed first.
    if (!subscriptionUpdateIsFresh(latest, nowUtc())) {
        publishSubscriptionProgress(generation, progress(SubscriptionConnectionPhase::updating, 0, 0));
        const std::shared_ptr<SubscriptionsNotifier> subscriptions = read(subscriptionsProvider);
        co_await subscriptions->refreshSubscription(latest.id);
        if (!current()) {
            co_return;
        }
        // The refresh may have changed which nodes belong to the subscription, and the copy held
        // so far still has the earlier ids.
        latest = latestSubscription(sourceKey);
    }

    // 7. to 9. Stale results are measured again.
    const bool testsFresh = subscriptionTestsAreFresh(latest, nodesHolder->nodes(), nowUtc());
    // Fresh results with no usable candidate lead two ways. A connect by the user measures again,
    // while a recovery keeps the results and goes on with an empty list, so a failing exit does
    // not set off a complete new test.
    const bool reuseTests = testsFresh
        && (failedNode || !orderedSubscriptionCandidates(latest, nodesHolder->nodes(), nowUtc()).empty());
    if (!reuseTests) {
        publishSubscriptionProgress(generation, progress(SubscriptionConnectionPhase::waiting, 0, 0));
        // A node test the user started on the nodes page runs its private cores first.
        const std::shared_ptr<NodeTestProgressNotifier> nodeTest = read(nodeTestProgressProvider);
        Clock &clock = m_options.clock ? *m_options.clock : systemClock();
        // Looks five times a second (every 200 ms) and also stops when this run is superseded, so
        // that it does not hold up the queue behind it.
        while (current() && nodeTest->value().isRunning) {
            co_await clock.sleep(std::chrono::milliseconds(200));
        }
        if (!current()) {
            co_return;
        }
        latest = latestSubscription(sourceKey);
        const std::vector<Node> members = subscriptionMembers(latest, nodesHolder->nodes());
        const int total = static_cast<int>(members.size());
        publishSubscriptionProgress(generation, progress(SubscriptionConnectionPhase::testing, 0, total));
        std::vector<qint64> ids;
        std::map<qint64, QString> keys;
        for (const Node &member : members) {
            ids.push_back(member.id);
            // Keys are taken before the test starts, so a node edited while it is being measured
            // no longer matches and its result is not recorded.
            keys[member.id] = nodeConnectionKey(member);
        }
        const int step = subscriptionTestProgressStep(total);
        // The progress callback holds a weak pointer, so a long test does not keep the controller
        // alive through it; once the controller is gone the callback does nothing.
        const std::weak_ptr<DesktopConnectionController> weak = weak_from_this();
        const qint64 id = subscription.id;
        NodesService::Progress onProgress = [weak, generation, id, step](int done, int count) {
            const auto controller = weak.lock();
            // Thins out the updates but lets the last one through: with a step of 5 and 12 nodes,
            // 5, 10 and 12 are published. The step must not be 0, as it is used as a divisor.
            if (!controller || (done != count && done % step != 0)) {
                return;
            }
            SubscriptionConnectionProgress value;
            value.subscriptionId = id;
            value.phase = SubscriptionConnectionPhase::testing;
            value.completed = done;
            value.total = count;
            controller->publishSubscriptionProgress(generation, value);
        };
        const std::shared_ptr<NodesService> service = read(nodesServiceProvider);
        std::map<qint64, qint64> results = co_await service->testConnectionNodes(std::move(ids), std::move(onProgress));
        if (!current()) {
            co_return;
        }
        co_await recordSubscriptionResults(std::move(results), std::move(keys));
        if (!current()) {
            co_return;
        }
    }

    // 10. The tested nodes, fastest first, without the exit that just failed.
    latest = latestSubscription(sourceKey);
    std::vector<Node> candidates = orderedSubscriptionCandidates(latest, nodesHolder->nodes(), nowUtc());
    if (failedKey) {
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                             [&failedKey](const Node &node) { return nodeConnectionKey(node) == *failedKey; }),
            candidates.end());
    }

    // 11. The walk.
    SubscriptionCandidateOperations operations;
    // The callbacks may use `this` and a reference to `progress` because this coroutine's frame,
    // which holds `self` and `progress`, stays in place until the walk has been awaited.
    operations.isCurrent = current;
    operations.reportAttempt = [this, generation, &progress](int number, int count) {
        publishSubscriptionProgress(generation, progress(SubscriptionConnectionPhase::connecting, number, count));
    };
    operations.reportFailure = [this](const Node &node, const QString &error) {
        log(QStringLiteral("WARNING"), QStringLiteral("connection"),
            QStringLiteral("Subscription node %1 failed: ").arg(node.id) + error);
    };
    operations.recordResult = [this](Node node, qint64 latency) {
        std::map<qint64, qint64> results { { node.id, latency } };
        std::map<qint64, QString> keys { { node.id, nodeConnectionKey(node) } };
        return recordSubscriptionResults(std::move(results), std::move(keys));
    };
    operations.connectCandidate = [this](Node node) { return connectSubscriptionCandidate(std::move(node)); };
    operations.isEligible = [this, sourceKey](const Node &node) {
        return isSubscriptionCandidateEligible(sourceKey, node);
    };
    operations.stopCore = [this] { return stopCore(); };
    const std::shared_ptr<MihomoBridge> bridge = m_bridge;
    operations.verifyEgress = [bridge] { return bridge->verifySelectedConnection(); };
    operations.endsWalk = &DesktopConnectionController::failureIsNotTheNodes;
    const std::optional<Node> winner
        = co_await connectSubscriptionCandidates(std::move(candidates), std::move(operations));

    // 12. and 13.
    if (!current()) {
        co_return;
    }
    // Tested after the generation, because a superseded walk can also end without a winner and
    // that is not a failure to report.
    if (!winner) {
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral(
                "No node in this subscription passed the connection test. Test again or switch subscriptions."),
            QStringLiteral("该订阅没有通过真连接检测的可用节点，请检测或切换其他订阅")));
    }
    publishSubscriptionProgress(generation, SubscriptionConnectionProgress::idleProgress());
}

// Called on changes of the core state; the one that matters here is recovering together with
// failed egress. Exceptions are caught because Qt does not support letting them pass through a
// signal's delivery.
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

// Notes which source and node failed and leaves the work to the next turn of the event loop, so
// the core's state change is delivered first. m_recoveryScheduled keeps repeated notifications
// from starting a second timer.
void DesktopConnectionController::scheduleSubscriptionRecovery()
{
    if (m_disposed || m_recoveryScheduled) {
        return;
    }
    // While a subscription connect is under way, its own walk deals with failing nodes.
    if (!read(subscriptionConnectionProgressProvider)->value().isSettled()) {
        return;
    }
    const std::optional<NodeSubscription> subscription = read(currentSubscriptionProvider)->value();
    const std::optional<Node> node = read(currentNodeProvider)->value();
    if (!subscription || !node) {
        return;
    }
    // The number is read, not raised: the recovery claims its own later, in
    // runSubscriptionConnect(). An operation that raises it before the timer fires therefore wins.
    const qint64 generation = m_generation;
    const QString sourceKey = subscriptionSourceKey(subscription->id, subscription->url);
    m_recoveryScheduled = true;
    std::weak_ptr<DesktopConnectionController> weak = weak_from_this();
    // The timer is tied to m_context and holds a weak pointer, so it neither fires after that
    // object is gone nor keeps the controller alive.
    QTimer::singleShot(0, &m_context, [weak, generation, sourceKey, failed = *node] {
        if (const auto self = weak.lock()) {
            self->runScheduledRecovery(generation, sourceKey, failed);
        }
    });
}

// Nobody awaits this task, so its errors have to end inside it. The conditions are tested again
// because the user or the core may have moved on since the timer was set.
QCoro::Task<> DesktopConnectionController::runScheduledRecovery(qint64 generation, QString sourceKey, Node node)
{
    const auto self = shared_from_this();
    // Lowered before the first early return, so a later failure can be scheduled even when this
    // recovery is called off.
    m_recoveryScheduled = false;
    try {
        if (m_disposed || m_generation != generation) {
            co_return;
        }
        const std::optional<NodeSubscription> subscription = read(currentSubscriptionProvider)->value();
        const MihomoState &state = m_bridge->state().value();
        // The recovery goes ahead when the same source and node are still selected, no
        // subscription connect is running and the core still reports failed egress. If the core
        // recovered by itself or another node was picked, nothing is done.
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
