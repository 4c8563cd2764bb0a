#pragma once

#include "client/core/async/clock.h"
#include "client/core/async/generation.h"
#include "client/core/async/serial_queue.h"
#include "client/core/mihomo/listener/proxy_listener_settings.h"
#include "client/core/state/provider.h"
#include "client/core/state/provider_container.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"
#include "client/features/policy/models/policy.h"

#include <QMap>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace vesk {

class AppStorage;
class MihomoBridge;
struct TakenAddressHandler;
class ProviderContainer;

// What the connection controller takes from the platform; empty members are the real ones.
struct ConnectionControllerOptions {
    std::function<QCoro::Task<bool>()> isAdministrator {};
    // Starts the app again elevated to connect there; ends this instance.
    std::function<QCoro::Task<>()> restartElevated {};
    Clock *clock = nullptr;
};

// The one entry point through which the app starts, stops and reshapes the connection: connect,
// reconnect, disconnect, the choice of exit (node, node group or subscription), policy and front proxy,
// and the system-proxy, kill-switch and LAN-listener switches. The choices live in providers mirrored
// into the settings store; every change that affects a running core re-applies the configuration.
//
// Event-loop thread only; hold it in a shared_ptr (operations keep it alive until they end). Errors
// are raised to the caller with a user-facing message; work that a newer action superseded ends quietly.
// Overlap: core starts and stops run one after another in the order the actions reached them; a start
// whose action was superseded by a newer start or a stop publishes nothing; connect and reconnect are
// ignored while a node-group preflight runs; a second policy activation or listener change is ignored
// while one runs.
class DesktopConnectionController : public std::enable_shared_from_this<DesktopConnectionController> {
public:
    using Options = ConnectionControllerOptions;

    explicit DesktopConnectionController(ProviderContainer &container, Options options = {});
    ~DesktopConnectionController();
    DesktopConnectionController(const DesktopConnectionController &) = delete;
    DesktopConnectionController &operator=(const DesktopConnectionController &) = delete;

    // Stops every late continuation and stops following the core state. Called by the container.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    // Connects through the current subscription, node group (after its preflight) or node. With TUN or
    // the kill switch on and no administrator rights, the app restarts elevated instead (no error).
    QCoro::Task<> connect();
    // As connect, but a running core is stopped and started again.
    QCoro::Task<> reconnect();
    // Ends subscription work, stops the core and clears the loopback listeners and the traffic history.
    QCoro::Task<> disconnect();
    // The app's shutdown and an update's hand-over: stops the core in the same order as every other start and
    // stop (after one already under way), voids every start that has not published yet, and ends subscription
    // work without waiting for it to wind down.
    QCoro::Task<> stopBeforeExit();
    // Connects through a node of the subscription: refreshes it when its last download is a day old,
    // tests its members when their results are stale, then tries the tested nodes from the fastest on
    // until one carries traffic. Progress goes to subscriptionConnectionProgressProvider. Runs queue
    // behind each other; a newer run or a cancellation makes an older one end quietly. Fails with a
    // FormatError when the subscription is gone or no node passed, or with the refresh's or test's error
    // (the core is stopped and the progress shows the failure).
    QCoro::Task<> connectSubscription(NodeSubscription subscription);

    QCoro::Task<> selectNode(Node node);
    // FormatError for a group that has not been saved; on a failed re-apply the previous choice comes back.
    QCoro::Task<> selectNodeGroup(NodeGroup group);
    // FormatError for a policy that has not been saved; on a failed re-apply the previous one comes back.
    QCoro::Task<> selectPolicy(Policy policy);
    // Makes the subscription the connection source without connecting; the core is stopped.
    QCoro::Task<> selectSubscription(NodeSubscription subscription);
    // The node the exit is reached through (none: directly), stored for the current outbound.
    QCoro::Task<> setFrontProxy(std::optional<Node> node);
    // Re-applies the configuration when the core is connected or recovering; nothing otherwise.
    QCoro::Task<> reconfigureIfConnected(bool preflightGroup = false);

    QCoro::Task<> setSystemProxyEnabled(bool enabled);
    QCoro::Task<> setKillSwitchEnabled(bool enabled);
    QCoro::Task<> setProxyListeners(ProxyListenerSettings settings);

private:
    struct PreflightOutcome {
        NodeGroup runtimeGroup;
        std::optional<QString> winnerLink;
    };

    // A provider's object of the scope; StateError once the controller is disposed.
    template<typename T> std::shared_ptr<T> read(const Provider<T> &provider)
    {
        if (m_disposed) {
            throw StateError(QStringLiteral("The connection controller is no longer available"));
        }
        return m_container->read(provider);
    }
    QDateTime nowUtc() const;
    void log(const QString &level, const QString &category, const QString &message) const;
    // The elevated restart for `step` (what needs administrator rights); a failure is logged with the step and
    // passed on. Once the elevated instance runs, this one is handed over (m_handedOver).
    QCoro::Task<> restartElevatedFor(QString step);
    // A failure to connect that is no node's doing (elevation refused or impossible, no core program).
    static bool failureIsNotTheNodes(std::exception_ptr failure);

    QCoro::Task<> connectOrReconnect(bool restart);
    QCoro::Task<> applyConfiguration(bool restart, bool preflightGroup);
    QCoro::Task<> applySteps(bool restart, bool preflightGroup);
    QCoro::Task<PreflightOutcome> runGroupPreflight(
        NodeGroup group, std::vector<Node> nodes, Generation::Token stopsAtStart);
    QCoro::Task<> validateProxyListeners(ProxyListenerSettings settings);
    QCoro::Task<> selectPrimaryFirstTarget();
    QCoro::Task<bool> startCore(
        Generation::Token token, bool restart, QString config, TakenAddressHandler onTakenAddress);
    QCoro::Task<> stopCoreNow();
    QCoro::Task<> stopCore();
    void clearListenerPorts();
    QCoro::Task<> recordGroupDelays(std::map<QString, qint64> proxyNodeIds, std::map<qint64, QString> connectionKeys,
        QMap<QString, int> delays, QString testUrl);

    QCoro::Task<qint64> cancelSubscriptionConnection();
    QCoro::Task<> clearSubscriptionSelection();
    QCoro::Task<> runSubscriptionConnect(NodeSubscription subscription, std::optional<Node> failedNode);
    QCoro::Task<> subscriptionConnectRun(
        qint64 generation, NodeSubscription subscription, std::optional<Node> failedNode);
    QCoro::Task<> subscriptionConnectBody(
        qint64 generation, NodeSubscription subscription, std::optional<Node> failedNode);
    bool isSubscriptionRunCurrent(qint64 generation) const
    {
        return !m_disposed && !m_handedOver && m_generation == generation;
    }
    // The listed subscription with that source key; FormatError when it was removed.
    NodeSubscription latestSubscription(const QString &sourceKey);
    // Publishes the progress of run `generation` while it is current.
    void publishSubscriptionProgress(qint64 generation, SubscriptionConnectionProgress progress);
    QCoro::Task<> recordSubscriptionResults(std::map<qint64, qint64> results, std::map<qint64, QString> keys);
    bool isSubscriptionCandidateEligible(const QString &sourceKey, const Node &candidate);
    QCoro::Task<> connectSubscriptionCandidate(Node node);
    void onCoreState();
    void scheduleSubscriptionRecovery();
    QCoro::Task<> runScheduledRecovery(qint64 generation, QString sourceKey, Node node);

    ProviderContainer *m_container;
    Options m_options;
    std::shared_ptr<MihomoBridge> m_bridge;
    std::shared_ptr<AppStorage> m_storage;
    QObject m_context; // receiver of the core-state listener
    bool m_disposed = false;
    // The elevated instance was started and this one is ending: every later step of any work ends quietly.
    bool m_handedOver = false;
    bool m_recoveryScheduled = false;
    int m_preflightsRunning = 0;
    std::optional<QString> m_lastGroupSignature;
    std::optional<NodeGroup> m_lastRuntimeGroup;
    // Subscription work: its generation and serial queue.
    qint64 m_generation = 0;
    SerialQueue m_queue;
    // Core starts and stops run one after another; each start takes a token, and a newer start or any
    // stop makes older tokens stale. A stop also voids every apply that began before it.
    SerialQueue m_coreQueue;
    Generation m_coreToken;
    Generation m_stopCount;
};

// The one controller of the scope, following the core bridge of the scope.
extern const Provider<DesktopConnectionController> desktopConnectionControllerProvider;

} // namespace vesk
