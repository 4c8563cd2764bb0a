// Applying the current choices to the proxy core: exit, policy, process rules, front proxy, node-group
// preflight, elevation, listener checks, loopback ports, the configuration, the core start, the primary
// target and the system proxy.

#include "client/features/connect/controller/desktop_connection_controller.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/controller/connection_scope.h"
#include "client/features/connect/controller/group_preflight.h"
#include "client/features/connect/controller/proxy_node_ids.h"
#include "client/features/connect/providers/listener_providers.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/services/node_connection_key.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/policy/config/yaml_builder.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/platform/system_proxy.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <set>

namespace vesk {

namespace {

// Thrown inside an apply that a newer start, a stop or the controller's end made void; the apply then
// ends quietly. Never leaves applyConfiguration.
struct SupersededApply { };

// The two loopback listeners' ports of one apply, with the builder's input and the configuration built from it;
// a port drawn by this apply is drawn again when another program took it before the core bound it.
struct LoopbackPorts {
    // True when this apply drew the port itself. A port kept from a running core leaves it false,
    // and such a port is not replaced when its address turns out to be taken.
    bool speedTestDrawn = false;
    bool sourceGeoDrawn = false;
    // Both ports in use at each replacement are added here and handed to the next draw, so that a
    // refused port does not come back.
    std::set<qint64> tried;
    // Kept after the first build because a replacement changes one port in it and builds the whole
    // configuration again.
    YamlBuildInput input;
    YamlBuildResult built;
};

// Shared by applySteps, when the scope has no usable node, and by runGroupPreflight, when the
// group gives no candidates.
FormatError noAvailableNodesError()
{
    return FormatError(AppI18n::pickCurrent(
        QStringLiteral("The current exit has no available nodes"), QStringLiteral("当前出口没有可用节点")));
}

// The first time a list finishes loading; a failed load leaves the list empty, which the steps report.
template<typename Holder> QCoro::Task<> settleLoading(std::shared_ptr<Holder> holder)
{
    // The exception is dropped on purpose: applySteps goes on with the empty list and ends in its
    // own error about a missing selection or missing nodes.
    try {
        co_await holder->loaded();
    } catch (...) { }
}

// Gives the delay callback a finished task to return when the controller no longer exists.
QCoro::Task<> nothingToRecord()
{
    co_return;
}

} // namespace

// Wraps applySteps so that a superseded apply looks like a normal end to the caller, while other
// exceptions pass through. A normal return therefore does not prove that the core runs with this
// apply's configuration.
QCoro::Task<> DesktopConnectionController::applyConfiguration(bool restart, bool preflightGroup)
{
    // Keeps the controller alive until the steps end, even when its other owners let go during a
    // wait.
    const auto self = shared_from_this();
    try {
        co_await applySteps(restart, preflightGroup);
    } catch (const SupersededApply &) {
        // A newer start or a stop owns the core now.
    }
}

// Runs the numbered steps in order. Up to the core start ensureCurrent guards the waits by the
// stop count; from then on ensureOwner guards them by the core token. A new wait needs the
// matching check after it, or the apply could act on a core that it no longer owns.
QCoro::Task<> DesktopConnectionController::applySteps(bool restart, bool preflightGroup)
{
    // Only stopCore advances this count here, not another apply. Two applies can therefore prepare
    // side by side, and the one that takes its core token last wins in step 19.
    const Generation::Token stopsAtStart = m_stopCount.current();
    // After each wait: the controller is still there and no stop came in since this apply began.
    const auto ensureCurrent = [this, stopsAtStart] {
        if (m_disposed || m_handedOver || !m_stopCount.isCurrent(stopsAtStart)) {
            throw SupersededApply {};
        }
    };
    ensureCurrent();

    // 1. The exit's lists are loaded.
    const std::shared_ptr<NodesNotifier> nodesHolder = read(nodesProvider);
    const std::shared_ptr<NodeGroupsNotifier> groupsHolder = read(nodeGroupsProvider);
    // A group needs both lists, because its members are ids that are looked up among the nodes; a
    // single node needs just the node list. With nothing selected there is no wait, and step 2
    // reports it.
    if (read(currentNodeGroupIdProvider)->value()) {
        co_await settleLoading(groupsHolder);
        ensureCurrent();
        co_await settleLoading(nodesHolder);
        ensureCurrent();
    } else if (read(currentNodeIdProvider)->value()) {
        co_await settleLoading(nodesHolder);
        ensureCurrent();
    }

    // 2. The exit.
    const std::optional<Node> node = read(currentNodeProvider)->value();
    const std::optional<NodeGroup> group = read(currentNodeGroupProvider)->value();
    if (!node && !group) {
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral("Select a node or node group first"), QStringLiteral("请先选择节点或节点组")));
    }

    // 3. and 4. Policy, process rules, lists, front proxy.
    const Policy policy = read(activePolicyProvider)->value().value_or(fallbackConnectionPolicy());
    const bool processRouting = read(processRoutingEnabledProvider)->value();
    const std::vector<ProcessRule> rules
        = processRouting ? read(processRulesProvider)->rules() : std::vector<ProcessRule>();
    // Not const, because the preflight records test results and the list is then read again.
    std::vector<Node> nodes = nodesHolder->nodes();
    const std::vector<NodeGroup> groups = groupsHolder->groups();
    const std::optional<qint64> frontProxyNodeId = read(currentFrontProxyNodeIdProvider)->value();

    // 5. and 6. The group as the core gets it: the member order of the last preflight stays while the
    // group and its member nodes are unchanged.
    std::optional<QString> signature;
    if (group) {
        signature = nodeGroupSignature(*group, nodes);
    }
    std::optional<NodeGroup> runtimeGroup = group;
    // An apply without a preflight, for example after a policy change, keeps the tested member
    // order this way. A different signature, or no earlier preflight, falls back to the group as
    // stored.
    if (group && !preflightGroup && signature == m_lastGroupSignature && m_lastRuntimeGroup) {
        runtimeGroup = m_lastRuntimeGroup;
    }

    // 7. Preflight.
    std::optional<QString> winnerLink;
    if (preflightGroup && group) {
        NodeGroup tested = *group;
        std::vector<Node> known = nodes;
        const PreflightOutcome outcome = co_await runGroupPreflight(std::move(tested), std::move(known), stopsAtStart);
        ensureCurrent();
        runtimeGroup = outcome.runtimeGroup;
        winnerLink = outcome.winnerLink;
        // The preflight has written its test results into the notifier, so the copy taken before
        // it is out of date. If the notifier has no data now, the older copy stays.
        if (nodesHolder->state().hasData()) {
            nodes = nodesHolder->state().value();
        }
    }

    // 8. to 10. What the configuration needs.
    std::vector<NodeGroup> configGroups = groups;
    // Puts the reordered group in the place of the stored one, so that the scope is built from the
    // same member order as the selected group. The test of entry.id matters: two empty ids would
    // compare equal and overwrite an unrelated group.
    if (runtimeGroup) {
        for (NodeGroup &entry : configGroups) {
            if (entry.id && entry.id == runtimeGroup->id) {
                entry = *runtimeGroup;
            }
        }
    }
    const ConnectionConfigurationScope scope
        = buildConnectionConfigurationScope(configGroups, nodes, frontProxyNodeId, rules, runtimeGroup, node);
    // A scope with nodes is not enough, since it is also built from the process rules and the
    // front proxy. With group members 4 and 5 and only node 9 in the scope, the group has no exit
    // and the apply fails. runtimeGroup is set whenever group is, so the lambda may dereference
    // it.
    const bool groupReachable
        = !group || std::any_of(scope.nodes.begin(), scope.nodes.end(), [&runtimeGroup](const Node &candidate) {
              return std::find(runtimeGroup->nodeIds.begin(), runtimeGroup->nodeIds.end(), candidate.id)
                  != runtimeGroup->nodeIds.end();
          });
    if (scope.nodes.empty() || !groupReachable) {
        throw noAvailableNodesError();
    }

    // 11. TUN and the kill switch need administrator rights: the elevated instance takes over.
    const bool tunEnabled = m_storage->tunEnabled();
    // The rights are queried only when one of the two settings needs them, so an ordinary
    // connection skips this wait.
    if (tunEnabled || m_storage->killSwitch()) {
        const bool administrator = co_await m_options.isAdministrator();
        ensureCurrent();
        if (!administrator) {
            co_await restartElevatedFor(
                tunEnabled ? QStringLiteral("Connect with TUN") : QStringLiteral("Connect with the kill switch"));
            throw SupersededApply {}; // the elevated instance connects; this one's callers end quietly too
        }
    }

    // 12. and 13. The LAN listener.
    const ProxyListenerSettings listeners = m_storage->proxyListeners();
    // Runs on each apply, also while a core runs, because the chosen LAN address may have gone
    // since the last one.
    co_await validateProxyListeners(listeners);
    ensureCurrent();
    const MihomoStatus status = m_bridge->state().value().status();
    // Taken once and used for both the binding check and the port choice, so the two decisions
    // agree even if the core's status changes in between.
    const bool running = mihomoRuns(status);
    const qint64 mixedPort = m_storage->mihomoMixedPort();
    const qint64 controllerPort = m_storage->mihomoApiPort();
    // Skipped while a core runs, since that core may itself hold the mixed port and the check
    // would then find it in use.
    if (listeners.lanEnabled && !running) {
        const std::shared_ptr<LanProxyBindingCheck> bindingCheck = read(lanProxyBindingCheckProvider);
        const QString address = listeners.lanAddress;
        co_await bindingCheck->check(address, static_cast<int>(mixedPort));
        ensureCurrent();
    }

    // 14. and 15. The two loopback listeners keep their ports while a core runs.
    const LoopbackPortDraw draw = *read(loopbackPortDrawProvider);
    const auto ports = std::make_shared<LoopbackPorts>();
    YamlBuildInput &input = ports->input;
    const std::optional<qint64> keptSpeedTestPort = read(speedTestProxyPortProvider)->value();
    // Kept only when a core runs and a port was published for it. After a stop, or on the first
    // start, a new one is drawn.
    ports->speedTestDrawn = !running || !keptSpeedTestPort;
    input.speedTestPort
        = ports->speedTestDrawn ? availableSpeedTestPort(mixedPort, controllerPort, {}, draw) : *keptSpeedTestPort;
    const std::optional<qint64> keptSourceGeoPort = read(sourceGeoProxyPortProvider)->value();
    // Decided separately from the speed-test port, so one can be kept while the other is drawn.
    // The draw is also given the speed-test port to avoid: with mixed port 7890, controller port
    // 9090 and speed-test port 50001, all three are passed in.
    ports->sourceGeoDrawn = !running || !keptSourceGeoPort;
    input.sourceGeoPort = ports->sourceGeoDrawn
        ? availableSpeedTestPort(mixedPort, controllerPort, { input.speedTestPort }, draw)
        : *keptSourceGeoPort;

    // 16. The configuration.
    input.apiPort = controllerPort;
    input.enableTun = tunEnabled;
    input.frontProxyNodeId = frontProxyNodeId;
    input.mixedPort = mixedPort;
    input.nodeGroups = scope.groups;
    input.nodes = scope.nodes;
    input.policy = policy;
    input.processRoutingEnabled = processRouting;
    input.processRules = rules;
    input.proxyListeners = listeners;
    input.secret = *read(mihomoControllerSecretProvider);
    input.selectedNodeGroup = runtimeGroup;
    input.selectedNodeId = node ? std::optional<qint64>(node->id) : std::nullopt;
    // The result stays in the shared struct because a replaced port builds it again; step 21 then
    // publishes the credentials of the build that the core was last given.
    ports->built = YamlBuilder::build(input);
    const YamlBuildResult &built = ports->built;

    // 17. and 18. Names back to nodes, for the group-delay results of this run.
    const std::map<QString, qint64> proxyNodeIds = proxyNodeIdsFromConfig(built.text, scope.nodes);
    std::map<qint64, QString> connectionKeys;
    for (const Node &member : scope.nodes) {
        connectionKeys.emplace(member.id, nodeConnectionKey(member));
    }
    // The controller owns the bridge and the bridge owns this callback, so a strong pointer here
    // would form a cycle and neither would be destroyed.
    std::weak_ptr<DesktopConnectionController> weak = weak_from_this();
    // Installed before the start, so that results of the new core meet the new name map. The maps
    // are captured by value because the callback outlives this coroutine.
    m_bridge->onGroupDelayResults = [weak, proxyNodeIds, connectionKeys](QMap<QString, int> delays, QString url) {
        if (const auto controller = weak.lock()) {
            return controller->recordGroupDelays(proxyNodeIds, connectionKeys, std::move(delays), std::move(url));
        }
        return nothingToRecord();
    };

    // 19. Start or restart, after the core's earlier starts and stops.
    const Generation::Token token = m_coreToken.next();
    const QString config = QString::fromUtf8(built.text);
    // A port drawn here can be taken by another program before the core listens on it: the core then starts
    // on another one. The configuration is the same apart from that port (and the listeners' credentials).
    const auto at
        = [](const QString &address, qint64 port) { return address == QStringLiteral("127.0.0.1:%1").arg(port); };
    MihomoBridge::TakenAddressHandler onTakenAddress;
    // Says whether a taken address is one of the ports drawn here. The mixed port, the controller
    // port and a kept port give false, since other parts rely on those numbers.
    onTakenAddress.picked = [ports, at](const QString &address) {
        return (ports->speedTestDrawn && at(address, ports->input.speedTestPort))
            || (ports->sourceGeoDrawn && at(address, ports->input.sourceGeoPort));
    };
    // With ports 50001 and 50002 and the first one taken, both go into tried and the speed-test
    // port is drawn anew while 50002 stays. The else branch takes the address to be the source-geo
    // port, so this function relies on picked having accepted the address first.
    onTakenAddress.replace = [ports, draw, mixedPort, controllerPort, at](const QString &address) {
        YamlBuildInput &next = ports->input;
        ports->tried.insert({ next.speedTestPort, next.sourceGeoPort });
        if (ports->speedTestDrawn && at(address, next.speedTestPort)) {
            next.speedTestPort = availableSpeedTestPort(mixedPort, controllerPort, ports->tried, draw);
        } else {
            next.sourceGeoPort = availableSpeedTestPort(mixedPort, controllerPort, ports->tried, draw);
        }
        ports->built = YamlBuilder::build(next);
        return QString::fromUtf8(ports->built.text);
    };
    // The step may wait in the queue behind others, so it holds the controller strongly and
    // carries copies of what it needs.
    std::function<QCoro::Task<bool>()> step = [self = shared_from_this(), token, restart, config, onTakenAddress] {
        return self->startCore(token, restart, config, onTakenAddress);
    };
    const SharedFuture<bool> started = m_coreQueue.enqueue<bool>(std::move(step));
    std::exception_ptr startFailure;
    // The failure is kept back until ownership is checked: a start that broke because of a newer
    // stop or start must end quietly, not as an error. The bool is ignored, because startCore
    // returns false only for a disposed controller or an old token, and ensureOwner catches both.
    try {
        co_await started.wait();
    } catch (...) {
        startFailure = std::current_exception();
    }
    // Compares the core token instead of the stop count, because now a newer start must end this
    // apply too; stopCore advances the token as well.
    const auto ensureOwner = [this, token] {
        if (m_disposed || !m_coreToken.isCurrent(token)) {
            throw SupersededApply {};
        }
    };
    ensureOwner();
    if (startFailure) {
        std::rethrow_exception(startFailure);
    }

    // 20. The primary target and the system proxy; when either fails the core is stopped again.
    std::exception_ptr failure;
    try {
        co_await selectPrimaryFirstTarget();
        ensureOwner();
        // With TUN on, the Windows system proxy is left alone even if its setting is enabled.
        if (!tunEnabled && m_storage->systemProxyEnabled()) {
            const std::shared_ptr<SystemProxy> systemProxy = read(systemProxyProvider);
            const QString host = QStringLiteral("127.0.0.1");
            co_await systemProxy->enable(host, static_cast<int>(mixedPort));
            ensureOwner();
        }
    } catch (const SupersededApply &) {
        throw;
    } catch (...) {
        // A stop or a newer start that came in meanwhile took the core away under these calls ("Connection
        // refused"): its own result stands, and this apply ends quietly.
        ensureOwner();
        // Only stored here, since C++ does not allow co_await inside a catch handler and stopping
        // the core has to be awaited.
        failure = std::current_exception();
    }
    if (failure) {
        try {
            // This advances the core token, so the apply is no longer the owner afterwards. That
            // is why ensureOwner is not called again and the first failure is rethrown directly.
            co_await stopCore();
        } catch (...) {
            // The first failure is the one to report.
        }
        // Ports published by an earlier apply must not stay visible once their core has been
        // stopped.
        if (!m_disposed) {
            clearListenerPorts();
        }
        std::rethrow_exception(failure);
    }

    // 21. The loopback listeners, credentials before ports.
    read(speedTestProxyCredentialsProvider)->setValue(ports->built.speedTestCredentials);
    read(sourceGeoProxyCredentialsProvider)->setValue(ports->built.mapSourceCredentials);
    read(speedTestProxyPortProvider)->setValue(ports->input.speedTestPort);
    read(sourceGeoProxyPortProvider)->setValue(ports->input.sourceGeoPort);

    // 22. What the preflight proved.
    if (preflightGroup && runtimeGroup) {
        m_lastGroupSignature = signature;
        m_lastRuntimeGroup = runtimeGroup;
        // The winner's link is stored for the next preflight, which passes it to the candidate
        // ordering. Failing to store it is logged and does not undo the connection.
        if (winnerLink && group->id) {
            try {
                const QString linkKey = groupPreflightLinkKey(*group->id);
                Json link = toJson(*winnerLink);
                co_await m_storage->box().put(linkKey, std::move(link));
            } catch (const std::exception &error) {
                log(QStringLiteral("WARNING"), QStringLiteral("connection"),
                    QStringLiteral("Group preflight winner could not be stored: ") + errorText(error));
            }
            // Storing the link was another wait. A stop or newer start during it must not have its
            // proxy names overwritten by the ones of this apply.
            if (m_disposed || !m_coreToken.isCurrent(token)) {
                co_return;
            }
        }
    }

    // 23.
    read(activeProxyNodeIdsProvider)->setValue(proxyNodeIds);
}

// Runs as a step of m_coreQueue. The token is checked when its turn comes, not when it is queued,
// which lets a later stop cancel a start that is still waiting. Returns true only after the bridge
// has finished starting.
QCoro::Task<bool> DesktopConnectionController::startCore(
    Generation::Token token, bool restart, QString config, MihomoBridge::TakenAddressHandler onTakenAddress)
{
    if (m_disposed || !m_coreToken.isCurrent(token)) {
        co_return false; // a newer start or a stop came after this one was queued
    }
    // A local owner keeps the bridge alive across the wait.
    const std::shared_ptr<MihomoBridge> bridge = m_bridge;
    if (restart) {
        co_await bridge->restart(std::move(config), std::move(onTakenAddress));
    } else {
        co_await bridge->start(std::move(config), std::move(onTakenAddress));
    }
    co_return true;
}

// Both counters advance before the stop is queued: the token cancels queued starts and applies
// waiting for the core, the stop count cancels applies still preparing. Advancing them later would
// let a waiting start run first and bring the core up needlessly.
QCoro::Task<> DesktopConnectionController::stopCore()
{
    const auto self = shared_from_this();
    m_coreToken.next();
    m_stopCount.next();
    std::function<QCoro::Task<>()> step = [self] { return self->stopCoreNow(); };
    const SharedFuture<> stopped = m_coreQueue.enqueue<void>(std::move(step));
    co_await stopped.wait();
}

// Has no token check, unlike startCore: a queued stop is carried out even when a newer start is
// already waiting behind it.
QCoro::Task<> DesktopConnectionController::stopCoreNow()
{
    const std::shared_ptr<MihomoBridge> bridge = m_bridge;
    co_await bridge->stop();
}

// Tries the group's candidates one after another until one works, then returns the group reordered
// for the core together with the winner's link. applySteps passes its own stop token, so a stop
// ends the loop before the next member is tested.
QCoro::Task<DesktopConnectionController::PreflightOutcome> DesktopConnectionController::runGroupPreflight(
    NodeGroup group, std::vector<Node> nodes, Generation::Token stopsAtStart)
{
    std::optional<QString> lastLink;
    if (group.id) {
        // The winner of an earlier preflight is one input to the candidate order. A stored value
        // of another type counts as no winner.
        try {
            lastLink = m_storage->get<QString>(groupPreflightLinkKey(*group.id));
        } catch (const TypeError &) {
            lastLink = std::nullopt;
        }
    }
    const std::vector<Node> candidates = orderedNodeGroupCandidates(group, nodes, lastLink, nowUtc());
    // Thrown before the flag is raised, so there is nothing to reset.
    if (candidates.empty()) {
        throw noAvailableNodesError();
    }

    const std::shared_ptr<ValueNotifier<bool>> flag = read(nodeGroupPreflightProvider);
    const std::shared_ptr<NodesNotifier> nodesHolder = read(nodesProvider);
    const std::shared_ptr<NodesService> service = read(nodesServiceProvider);
    // Preflights of two applies can overlap. The counter then goes 1, 2, 1, 0, and the flag is
    // lowered only at 0, so the first to finish does not hide the one still running.
    ++m_preflightsRunning;
    flag->setValue(true);

    std::exception_ptr failure;
    std::optional<PreflightOutcome> outcome;
    // All that can throw after the flag is raised sits in this block; the exception is stored so
    // that the counter and flag are restored on both paths before it goes on.
    try {
        const QString url = group.healthCheckUrl;
        std::optional<Node> winner;
        std::set<qint64> failedNow;
        for (const Node &candidate : candidates) {
            if (m_disposed || m_handedOver || !m_stopCount.isCurrent(stopsAtStart)) {
                throw SupersededApply {}; // stopped or handed over meanwhile: testing further members serves nothing
            }
            // A recent success against the same URL is accepted without a new test. If the first
            // candidate has one, the preflight makes no test at all.
            if (candidate.hasFreshSuccessfulConnectionTest(nowUtc(), url)) {
                winner = candidate;
                break;
            }
            // One id per call, so that testing ends at the first success instead of waiting for
            // the whole group.
            std::vector<qint64> ids { candidate.id };
            const std::map<qint64, qint64> results = co_await service->testGroupConnectionNodes(std::move(ids), url);
            // A stop is deliberately not checked here: the finished test is still recorded, and
            // the stop is noticed at the next round or by ensureCurrent in applySteps.
            if (m_disposed) {
                throw SupersededApply {};
            }
            std::map<qint64, qint64> recorded = results;
            std::optional<std::map<qint64, QString>> noKeys;
            QString testedUrl = url;
            co_await nodesHolder->recordConnectionTestResults(
                std::move(recorded), std::move(noKeys), std::move(testedUrl));
            const auto result = results.find(candidate.id);
            // Only a positive delay counts as success. For candidate 7, a result of 120 wins,
            // while 0, a negative value or no entry marks it as failed.
            if (result != results.end() && result->second > 0) {
                winner = candidate;
                break;
            }
            failedNow.insert(candidate.id);
        }
        if (!winner) {
            throw FormatError(AppI18n::pickCurrent(QStringLiteral("No node in the group passed the connection test"),
                QStringLiteral("节点组真连接检测未找到可用节点")));
        }
        // Read again because the tests above were recorded in the notifier; the list passed in
        // serves when it has no data.
        const std::vector<Node> latest = nodesHolder->state().hasData() ? nodesHolder->state().value() : nodes;
        PreflightOutcome result {
            fastPreflightRuntimeGroup(group, latest, winner->id, failedNow, nowUtc()),
            winner->link.trimmed().isEmpty() ? std::nullopt : std::optional<QString>(winner->link),
        };
        outcome = std::move(result);
    } catch (...) {
        failure = std::current_exception();
    }
    if (--m_preflightsRunning == 0) {
        flag->setValue(false);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return *outcome;
}

// Accepts a disabled LAN listener without loading any addresses. Otherwise the address must pass
// the LAN check and be among those loaded now, so one from a network the computer has left is
// refused with a message to the user.
QCoro::Task<> DesktopConnectionController::validateProxyListeners(ProxyListenerSettings settings)
{
    if (!settings.lanEnabled) {
        co_return;
    }
    const std::shared_ptr<LanProxyAddressLoader> loader = read(lanProxyAddressLoaderProvider);
    const std::vector<LanProxyAddress> addresses = co_await loader->load();
    const bool listed = ProxyListenerSettings::isLanAddress(settings.lanAddress)
        && std::any_of(addresses.begin(), addresses.end(),
            [&settings](const LanProxyAddress &entry) { return entry.address == settings.lanAddress; });
    if (!listed) {
        throw FormatError(AppI18n::pickCurrent(
            QStringLiteral("Select an available LAN IP address."), QStringLiteral("请选择当前可用的局域网 IP")));
    }
}

// Selects the first member of the core's "Proxy" group: {"Proxy": {"all": ["A", "B"]}} selects
// "A". A reply of another shape ends without a selection and without an error, but an exception
// from either bridge call reaches applySteps, which stops the core.
QCoro::Task<> DesktopConnectionController::selectPrimaryFirstTarget()
{
    const std::shared_ptr<MihomoBridge> bridge = m_bridge;
    const Json proxies = co_await bridge->getProxies();
    if (!proxies.is_object()) {
        co_return;
    }
    const auto main = proxies.find("Proxy");
    if (main == proxies.end() || !main->is_object()) {
        co_return;
    }
    const auto members = main->find("all");
    if (members == main->end() || !members->is_array() || members->empty()) {
        co_return;
    }
    const QString first = jsonText(members->front());
    co_await bridge->selectProxy(first);
}

// Translates delays by proxy name into results by node id and records them. With delays A = 120
// and X = 80 and a map that knows only A as node 7, just 7 = 120 is recorded. Names without a
// node, such as groups, are dropped.
QCoro::Task<> DesktopConnectionController::recordGroupDelays(std::map<QString, qint64> proxyNodeIds,
    std::map<qint64, QString> connectionKeys, QMap<QString, int> delays, QString testUrl)
{
    // The callback's strong pointer ends when it returns its task, so the coroutine holds its own.
    const auto self = shared_from_this();
    if (m_disposed) {
        co_return;
    }
    std::map<qint64, qint64> results;
    for (auto entry = delays.cbegin(); entry != delays.cend(); ++entry) {
        if (const auto found = proxyNodeIds.find(entry.key()); found != proxyNodeIds.end()) {
            results[found->second] = entry.value();
        }
    }
    // A failed update is logged here and not passed back to the bridge, since the delay test
    // itself has already finished.
    try {
        const std::shared_ptr<NodesNotifier> nodes = read(nodesProvider);
        std::optional<std::map<qint64, QString>> keys = std::move(connectionKeys);
        co_await nodes->recordConnectionTestResults(std::move(results), std::move(keys), std::move(testUrl));
    } catch (const std::exception &error) {
        if (!m_disposed) {
            log(QStringLiteral("WARNING"), QStringLiteral("connection"),
                QStringLiteral("Group test cache update failed: ") + errorText(error));
        }
    }
}

} // namespace vesk
