// The whole road with the stand-in core: imported links, a node or a node group chosen, connect, a page
// fetched through the address the system proxy was given, choices changed while connected, disconnect;
// the group preflight over private probe cores; LAN listener refusals; overlapping user actions.

#include "client/core/errors/app_exception.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/controller/connection_scope.h"
#include "client/features/connect/controller/group_preflight.h"
#include "client/features/connect/providers/listener_providers.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/policy/store/policy_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QSignalSpy>
#include <QTcpServer>

#include <QCoro/QCoroTimer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::errorOf;
using test::runTask;
using test::spinUntil;

// The core states passed while the test runs, by status name.
struct StatusTrail {
    explicit StatusTrail(MihomoBridge &bridge)
    {
        QObject::connect(&bridge.state(), &Notifier::changed, &context,
            [this, &bridge] { names << mihomoStatusName(bridge.state().value().status()); });
    }
    // Whether `expected` appears in order (other states may lie between).
    bool passed(const QStringList &expected) const
    {
        qsizetype at = 0;
        for (const QString &name : names) {
            if (at < expected.size() && name == expected[at]) {
                ++at;
            }
        }
        return at == expected.size();
    }
    QObject context;
    QStringList names;
};

const Json *proxyNamed(const Json &config, const std::string &name)
{
    for (const Json &entry : config["proxies"]) {
        if (entry["name"] == name) {
            return &entry;
        }
    }
    return nullptr;
}

const Json *listenerNamed(const Json &config, const std::string &name)
{
    for (const Json &entry : config["listeners"]) {
        if (entry["name"] == name) {
            return &entry;
        }
    }
    return nullptr;
}

Json groupMembers(const Json &config, const QString &name)
{
    for (const Json &entry : config["proxy-groups"]) {
        if (entry["name"] == name.toStdString()) {
            return entry["proxies"];
        }
    }
    return Json();
}

class ConnectionEndToEndTest : public test::ConnectionFixture {
protected:
    std::optional<QByteArray> fetch(const QString &url)
    {
        return runTask(test::fetchThrough(url, systemProxyServer()));
    }
    QString proxySelection() { return QString::fromStdString(runTask(m_bridge->getProxies())["Proxy"]["now"]); }
    qint64 corePid() { return m_bridge->runtime().processId(); }
};

TEST_F(ConnectionEndToEndTest, ConnectsSwitchesWhileConnectedAndDisconnectsInOrder)
{
    const std::string page(64 * 1024, 'q');
    test::OriginServer origin(page);
    importNodes({ u"Alpha"_s, u"Beta"_s, u"Gamma"_s }, origin.port());
    const Node alpha = node(u"Alpha"_s);
    const Node beta = node(u"Beta"_s);
    const Node gamma = node(u"Gamma"_s);

    runTask(m_controller->selectNode(alpha));
    EXPECT_EQ(status(), MihomoStatus::disconnected) << "a selection alone does not connect";
    EXPECT_EQ(setting(u"last_node_id"_s), Json(alpha.id));

    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(proxySelection(), u"Alpha"_s);
    EXPECT_EQ(systemProxyServer(), u"127.0.0.1:%1"_s.arg(m_mixedPort));
    EXPECT_EQ(fetch(origin.url()), QByteArray::fromStdString(page));

    // The two loopback listeners of this run are published with their credentials.
    const std::optional<qint64> speedPort = m_container->read(speedTestProxyPortProvider)->value();
    const std::optional<qint64> mapPort = m_container->read(sourceGeoProxyPortProvider)->value();
    ASSERT_TRUE(speedPort && mapPort);
    EXPECT_NE(*speedPort, *mapPort);
    const Json config = runningConfig();
    ASSERT_TRUE(listenerNamed(config, "vesk-speed-test"));
    EXPECT_EQ((*listenerNamed(config, "vesk-speed-test"))["port"], *speedPort);
    EXPECT_EQ((*listenerNamed(config, "vesk-map-source"))["port"], *mapPort);
    const auto speedCredentials = m_container->read(speedTestProxyCredentialsProvider)->value();
    ASSERT_TRUE(speedCredentials);
    EXPECT_EQ(
        (*listenerNamed(config, "vesk-speed-test"))["users"][0]["password"], speedCredentials->password.toStdString());
    EXPECT_EQ(m_container->read(activeProxyNodeIdsProvider)->value().at(u"Alpha"_s), alpha.id);

    // Alpha stops carrying traffic; choosing Beta restarts the core with Beta as the exit.
    writeDelays({ { u"Alpha"_s, 0 } });
    EXPECT_FALSE(fetch(origin.url())) << "the page went through another exit than Alpha";
    StatusTrail trail(*m_bridge);
    qint64 pid = corePid();
    runTask(m_controller->selectNode(beta));
    EXPECT_TRUE(trail.passed({ u"disconnecting"_s, u"disconnected"_s, u"connecting"_s, u"connected"_s }))
        << trail.names.join(u" "_s).toStdString();
    EXPECT_NE(corePid(), pid);
    EXPECT_EQ(proxySelection(), u"Beta"_s);
    EXPECT_EQ(m_container->read(speedTestProxyPortProvider)->value(), speedPort) << "ports stay while connected";
    EXPECT_EQ(m_container->read(sourceGeoProxyPortProvider)->value(), mapPort);
    EXPECT_EQ(fetch(origin.url()), QByteArray::fromStdString(page));

    // Another policy: a restart with its rules.
    const std::vector<Policy> policies = m_container->read(policyListProvider)->policies();
    const std::optional<Policy> active = m_container->read(activePolicyProvider)->value();
    const auto other = std::find_if(policies.begin(), policies.end(),
        [&active](const Policy &policy) { return !active || policy.id != active->id; });
    ASSERT_NE(other, policies.end());
    const Json rulesBefore = runningConfig()["rules"];
    pid = corePid();
    trail.names.clear();
    runTask(m_controller->selectPolicy(*other));
    EXPECT_TRUE(trail.passed({ u"disconnecting"_s, u"connecting"_s, u"connected"_s }));
    EXPECT_NE(corePid(), pid);
    EXPECT_NE(runningConfig()["rules"], rulesBefore);
    EXPECT_EQ(m_container->read(activePolicyIdProvider)->value(), other->id);
    EXPECT_EQ(setting(u"last_policy_id"_s), Json(*other->id));
    EXPECT_FALSE(m_container->read(activatingPolicyIdProvider)->value());

    // A front proxy: the exit is reached through Gamma.
    pid = corePid();
    runTask(m_controller->setFrontProxy(gamma));
    EXPECT_NE(corePid(), pid);
    const Json fronted = runningConfig();
    const Json *exit = proxyNamed(fronted, "Beta");
    ASSERT_TRUE(exit);
    EXPECT_EQ((*exit)["dialer-proxy"], "Gamma");
    EXPECT_EQ(setting(u"front_proxy_by_outbound"_s), Json({ { "node:" + std::to_string(beta.id), gamma.id } }));
    EXPECT_EQ(m_container->read(currentFrontProxyNodeProvider)->value(), gamma);
    EXPECT_EQ(fetch(origin.url()), QByteArray::fromStdString(page));

    // Disconnect: the system proxy is restored while the core still runs, then the core and the guard stop.
    m_systemProxy->calls.clear();
    runTask(m_controller->disconnect());
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_EQ(m_systemProxy->calls, QStringList { u"disable(core running)"_s });
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_EQ(m_runner.tunMethods().last(), u"disable"_s);
    EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
    EXPECT_EQ(m_proxySettings->read("ProxyEnable"), 0);
    EXPECT_FALSE(m_container->read(speedTestProxyPortProvider)->value());
    EXPECT_FALSE(m_container->read(sourceGeoProxyCredentialsProvider)->value());
}

TEST_F(ConnectionEndToEndTest, ALoopbackPortTakenBeforeTheCoreListensIsDrawnAgain)
{
    // The port the first draw returns is taken by another program before the core binds it.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const qint64 taken = other.serverPort();
    int draws = 0;
    m_container->overrideWith(loopbackPortDrawProvider,
        std::make_shared<LoopbackPortDraw>([&draws, taken] { return ++draws == 1 ? taken : drawLoopbackPort(); }));
    test::OriginServer origin(std::string(1024, 's'));
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    StatusTrail trail(*m_bridge);

    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_FALSE(trail.names.contains(u"error"_s)) << trail.names.join(u" "_s).toStdString();
    const std::optional<qint64> speedPort = m_container->read(speedTestProxyPortProvider)->value();
    const std::optional<qint64> mapPort = m_container->read(sourceGeoProxyPortProvider)->value();
    ASSERT_TRUE(speedPort && mapPort);
    EXPECT_NE(*speedPort, taken);
    EXPECT_NE(*speedPort, *mapPort);
    const Json config = runningConfig();
    EXPECT_EQ((*listenerNamed(config, "vesk-speed-test"))["port"], *speedPort);
    EXPECT_EQ((*listenerNamed(config, "vesk-map-source"))["port"], *mapPort);
    // The published credentials are those of the configuration the core runs.
    const auto credentials = m_container->read(speedTestProxyCredentialsProvider)->value();
    ASSERT_TRUE(credentials);
    EXPECT_EQ((*listenerNamed(config, "vesk-speed-test"))["users"][0]["password"], credentials->password.toStdString());
    EXPECT_EQ(fetch(origin.url()), QByteArray(1024, 's'));
}

// Every port the draw gives is taken by another program before the core binds it (a busy machine's short range of
// free ports): after the last retry the connect fails saying that Vesk found no free local port, not that the
// user should close a program using a port Vesk picked itself.
TEST_F(ConnectionEndToEndTest, WhenEveryDrawnPortIsTakenTheConnectSaysNoFreePortWasFound)
{
    std::vector<std::unique_ptr<QTcpServer>> others;
    for (int i = 0; i < 12; ++i) {
        others.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(others.back()->listen(QHostAddress(QHostAddress::LocalHost), 0));
    }
    std::size_t draws = 0;
    m_container->overrideWith(loopbackPortDrawProvider, std::make_shared<LoopbackPortDraw>([&others, &draws] {
        return qint64(others[draws++ % others.size()]->serverPort());
    }));
    test::OriginServer origin(std::string(1024, 's'));
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    const auto redraws = [] {
        return processConnectionLog()->entries().filter(u"was taken before the core could listen on it"_s).size();
    };
    const qsizetype before = redraws();

    QString message;
    try {
        runTask(m_controller->connect());
    } catch (const AppException &error) {
        message = error.message();
    }
    EXPECT_EQ(message, u"Vesk could not find a free local port. Please retry."_s);
    EXPECT_EQ(status(), MihomoStatus::error);
    EXPECT_TRUE(m_bridge->state().value().errorMessage().value_or(QString()).endsWith(message))
        << m_bridge->state().value().errorMessage().value_or(QString()).toStdString();
    EXPECT_EQ(redraws() - before, MihomoBridge::kTakenAddressRetries);
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_EQ(m_proxySettings->read("ProxyEnable"), 0);
}

// As at a start: the node list is stored, not loaded yet, and a connect is asked for at once. It waits for
// the list (loaded off the event loop) and connects to the stored last node.
TEST_F(ConnectionEndToEndTest, AConnectAskedForWhileTheNodeListLoadsWaitsForIt)
{
    const std::string page(1024, 'w');
    test::OriginServer origin(page);
    std::vector<Json> stored;
    for (int i = 0; i < 400; ++i) {
        const QString name = u"Node %1"_s.arg(i);
        const ParsedNodeLink parsed = NodeLinkParser::parse(
            u"trojan://pw-%1@127.0.0.1:%2?sni=localhost#%3"_s.arg(i).arg(origin.port()).arg(name));
        Node node;
        node.id = i + 1;
        node.name = parsed.name;
        node.protocol = parsed.protocol;
        node.server = parsed.server;
        node.port = parsed.port;
        node.link = parsed.link;
        stored.push_back(node.toJson());
    }
    runTask(NodesCache(*m_store->box(u"nodes_cache"_s)).writeNodes(std::move(stored)));
    put(u"last_node_id"_s, Json(377));

    const std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
    ASSERT_TRUE(nodes->state().isLoading());
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(proxySelection(), u"Node 376"_s);
    EXPECT_EQ(nodes->nodes().size(), 400u);
    EXPECT_EQ(fetch(origin.url()), QByteArray::fromStdString(page));
}

TEST_F(ConnectionEndToEndTest, GroupPreflightTriesMembersInOrderAndRemembersTheWinner)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s, u"Beta"_s, u"Gamma"_s }, origin.port());
    const qint64 alpha = node(u"Alpha"_s).id;
    const qint64 beta = node(u"Beta"_s).id;
    const qint64 gamma = node(u"Gamma"_s).id;
    const NodeGroup fleet = saveGroup(u"Fleet"_s, { alpha, beta, gamma });
    const QString url = fleet.healthCheckUrl;

    // None tested yet: members go in their order; Alpha fails, Beta passes, Gamma is never tested.
    writeDelays({ { probeName(alpha), 0 } });
    runTask(m_controller->selectNodeGroup(fleet));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(node(u"Alpha"_s).latencyMs, 0);
    EXPECT_EQ(node(u"Alpha"_s).connectionTestUrl, url);
    EXPECT_GT(node(u"Beta"_s).latencyMs, 0);
    EXPECT_EQ(node(u"Gamma"_s).latencyMs, -1);
    EXPECT_EQ(groupMembers(runningConfig(), u"Fleet"_s), Json::array({ "Beta" }));
    EXPECT_EQ(setting(groupPreflightLinkKey(*fleet.id)), Json(node(u"Beta"_s).link.utf8().toStdString()));
    EXPECT_FALSE(m_container->read(nodeGroupPreflightProvider)->value());
    runTask(m_controller->disconnect());

    // Beta's success is no longer fresh, yet as the last winner it is tried first; it fails now and
    // Gamma passes. Alpha, whose last test failed, comes last and is not tested again.
    auto cache = m_container->read(nodesCacheProvider);
    std::vector<Json> maps = cache->readNodes();
    for (Json &map : maps) {
        if (map["id"] == beta) {
            map["connection_tested_at"]
                = QDateTime::currentDateTimeUtc().addDays(-2).toString(Qt::ISODate).toStdString();
        }
    }
    runTask(cache->writeNodes(maps));
    runTask(m_container->read(nodesProvider)->refresh());
    const std::optional<QDateTime> alphaTested = node(u"Alpha"_s).connectionTestedAt;
    writeDelays({ { probeName(alpha), 0 }, { probeName(beta), 0 } });
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(node(u"Beta"_s).latencyMs, 0) << "Beta was tested again";
    EXPECT_GT(node(u"Gamma"_s).latencyMs, 0);
    EXPECT_EQ(node(u"Alpha"_s).connectionTestedAt, alphaTested);
    EXPECT_EQ(groupMembers(runningConfig(), u"Fleet"_s), Json::array({ "Gamma" }));
    EXPECT_EQ(setting(groupPreflightLinkKey(*fleet.id)), Json(node(u"Gamma"_s).link.utf8().toStdString()));

    // A group in which no member passes is refused with its message; the running connection and the
    // selection stay as they were.
    const NodeGroup broken = saveGroup(u"Broken"_s, { alpha, beta });
    const qint64 pid = m_bridge->runtime().processId();
    EXPECT_EQ(errorOf(m_controller->selectNodeGroup(broken)), "No node in the group passed the connection test");
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(m_bridge->runtime().processId(), pid);
    EXPECT_EQ(m_container->read(currentNodeGroupIdProvider)->value(), fleet.id);
    EXPECT_EQ(setting(u"last_node_group_id"_s), Json(*fleet.id));
    EXPECT_FALSE(setting(u"last_node_id"_s));
    EXPECT_FALSE(m_container->read(nodeGroupPreflightProvider)->value());
}

// A stored node whose entry the core would refuse (a WireGuard key of 3 bytes) makes no configuration fail: its
// group connects through the other members, and only choosing that node itself fails, naming it.
TEST_F(ConnectionEndToEndTest, AGroupMemberTheCoreWouldRefuseIsLeftOutAndChoosingItFailsNamingIt)
{
    test::OriginServer origin("through the group");
    Node broken;
    broken.id = 1;
    broken.name = u"Short key"_s;
    broken.protocol = NodeProtocol::wireGuard;
    broken.server = u"127.0.0.1"_s;
    broken.port = 9;
    broken.link
        = u"wg://a2V5@127.0.0.1:9?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D&address=10.0.0.2#Short%20key"_s;
    runTask(NodesCache(*m_store->box(u"nodes_cache"_s)).writeNodes({ broken.toJson() }));
    importNodes({ u"Alpha"_s }, origin.port());
    const NodeGroup fleet = saveGroup(u"Fleet"_s, { node(u"Short key"_s).id, node(u"Alpha"_s).id });

    runTask(m_controller->selectNodeGroup(fleet));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    const Json config = runningConfig();
    EXPECT_FALSE(proxyNamed(config, "Short key")) << "the refused entry never reaches the core";
    EXPECT_TRUE(proxyNamed(config, "Alpha"));
    EXPECT_EQ(groupMembers(config, u"Fleet"_s), Json::array({ "Alpha" }));
    EXPECT_EQ(fetch(origin.url()), QByteArray("through the group"));
    runTask(m_controller->disconnect());

    runTask(m_controller->selectNode(node(u"Short key"_s)));
    EXPECT_EQ(errorOf(m_controller->connect()),
        "The selected node \"Short key\" cannot be used: private-key: Base64 of 32 bytes / 32 字节的 Base64");
    EXPECT_EQ(status(), MihomoStatus::disconnected);
}

TEST_F(ConnectionEndToEndTest, LanListenerRefusalsLeaveTheConnectionAsItWas)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    const qint64 pid = m_bridge->runtime().processId();

    m_container->overrideWith(lanProxyAddressLoaderProvider,
        std::make_shared<LanProxyAddressLoader>(
            LanProxyAddressLoader { []() -> QCoro::Task<std::vector<LanProxyAddress>> {
                co_return std::vector<LanProxyAddress> { { u"192.168.77.10"_s, u"test0"_s } };
            } }));
    // This machine has no such LAN address: the loopback address stands in for it. The running core
    // holds the mixed port there, so the real bind check finds the port in use.
    m_container->overrideWith(lanProxyBindingCheckProvider,
        std::make_shared<LanProxyBindingCheck>(LanProxyBindingCheck {
            [](QString, int port) { return LanProxyAddress::checkBinding(u"127.0.0.1"_s, port); } }));

    runTask(processConnectionLog()->clear());
    EXPECT_EQ(
        errorOf(m_controller->setProxyListeners({ true, u"10.20.30.40"_s })), "Select an available LAN IP address.");
    EXPECT_THROW(runTask(m_controller->setProxyListeners({ true, u"192.168.77.10"_s })), SocketBindError);

    EXPECT_FALSE(setting(u"proxy_listeners_v1"_s));
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(m_bridge->runtime().processId(), pid);
    EXPECT_FALSE(m_container->read(proxyListenerUpdatingProvider)->value());
    const QStringList failures
        = processConnectionLog()->entries().filter(u"[ERROR] [proxy] LAN proxy change failed: "_s);
    ASSERT_EQ(failures.size(), 2);
    EXPECT_TRUE(failures[0].endsWith(u"Select an available LAN IP address."_s));
    EXPECT_TRUE(failures[1].contains(u"already in use"_s)) << failures[1].toStdString();
}

TEST_F(ConnectionEndToEndTest, ConnectIsIgnoredWhileAGroupIsBeingTested)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s, u"Beta"_s }, origin.port());
    const qint64 alpha = node(u"Alpha"_s).id;
    const NodeGroup group = saveGroup(u"Slow"_s, { alpha, node(u"Beta"_s).id });
    writeDelays({ { probeName(alpha), 1500 } });
    runTask(m_controller->selectNodeGroup(group));
    StatusTrail trail(*m_bridge);

    QCoro::Task<> first = m_controller->connect();
    ASSERT_TRUE(spinUntil([this] { return m_container->read(nodeGroupPreflightProvider)->value(); }, 20s));
    QCoro::Task<> second = m_controller->connect();
    EXPECT_TRUE(second.isReady()) << "a second connect during the preflight is ignored";
    QCoro::Task<> third = m_controller->reconnect();
    EXPECT_TRUE(third.isReady());
    runTask(std::move(first));
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(trail.names.count(u"connecting"_s), 1) << "the core started once";
}

// The stop lands in the moment after the core's start, while the connect still selects the primary target (the
// core takes its time to answer the selection here, so that every stop of the sweep lands in that moment): the
// stop's result stands, and the connect ends without an error and without handing the system proxy over.
TEST_F(ConnectionEndToEndTest, AStopJustAfterTheCoreStartsEndsTheConnectQuietly)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    test::ScopedEnvironment slowSelection { { "STANDIN_SELECT_DELAY_MS", "3000" } };
    for (int delay = 0; delay < 50; delay += 5) {
        SCOPED_TRACE(delay);
        runTask(processConnectionLog()->clear());
        m_systemProxy->calls.clear();
        std::optional<QCoro::Task<>> stopping;
        QObject context;
        QObject::connect(&m_bridge->state(), &Notifier::changed, &context, [&] {
            if (!stopping && status() == MihomoStatus::connected) {
                stopping.emplace(
                    [](std::shared_ptr<DesktopConnectionController> controller, int wait) -> QCoro::Task<> {
                        co_await QCoro::sleepFor(std::chrono::milliseconds(wait));
                        co_await controller->disconnect();
                    }(m_controller, delay));
            }
        });
        QCoro::Task<> connecting = m_controller->connect();
        EXPECT_NO_THROW(runTask(std::move(connecting)));
        ASSERT_TRUE(spinUntil([&] { return stopping.has_value(); }, 20s));
        EXPECT_NO_THROW(runTask(std::move(*stopping)));

        EXPECT_EQ(status(), MihomoStatus::disconnected);
        EXPECT_FALSE(m_bridge->runtime().isRunning());
        EXPECT_FALSE(m_systemProxy->calls.contains(u"enable"_s)) << "the stop came after the connect had finished";
        EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
        const QStringList entries = processConnectionLog()->entries();
        // A loopback port that another program of this busy machine took before the core listened on it is
        // reported by the core (and its end) before the app starts it on another port: no error of the stop.
        qsizetype from = 0;
        for (qsizetype at = 0; at < entries.size(); ++at) {
            if (entries[at].contains(u"was taken before the core could listen on it"_s)) {
                from = at + 1;
            }
        }
        EXPECT_TRUE(entries.mid(from).filter(u"[ERROR]"_s).isEmpty()) << entries.join(u'\n').toStdString();
    }
}

TEST_F(ConnectionEndToEndTest, LateResultsOfSupersededConnectsChangeNothing)
{
    test::OriginServer origin("ok");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    {
        // A disconnect while the core is still starting wins: the connect ends quietly and sets nothing.
        test::ScopedEnvironment slow { { "STANDIN_READY_DELAY_MS", "800" } };
        QCoro::Task<> connecting = m_controller->connect();
        ASSERT_TRUE(spinUntil([this] { return status() == MihomoStatus::connecting; }, 20s));
        runTask(m_controller->disconnect());
        EXPECT_NO_THROW(runTask(std::move(connecting)));
        EXPECT_EQ(status(), MihomoStatus::disconnected);
        EXPECT_FALSE(m_bridge->runtime().isRunning());
        EXPECT_FALSE(m_systemProxy->calls.contains(u"enable"_s));
        EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
        EXPECT_FALSE(m_container->read(speedTestProxyPortProvider)->value());
    }

    // Two connects at once: the later one owns the core, and what is published belongs to its run.
    m_systemProxy->calls.clear();
    QCoro::Task<> first = m_controller->connect();
    QCoro::Task<> second = m_controller->connect();
    EXPECT_NO_THROW(runTask(std::move(first)));
    EXPECT_NO_THROW(runTask(std::move(second)));
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(m_systemProxy->calls.count(u"enable"_s), 1);
    const Json config = runningConfig();
    EXPECT_EQ(
        (*listenerNamed(config, "vesk-speed-test"))["port"], *m_container->read(speedTestProxyPortProvider)->value());
    EXPECT_EQ(
        (*listenerNamed(config, "vesk-map-source"))["port"], *m_container->read(sourceGeoProxyPortProvider)->value());
    EXPECT_EQ((*listenerNamed(config, "vesk-speed-test"))["users"][0]["password"],
        m_container->read(speedTestProxyCredentialsProvider)->value()->password.toStdString());
}

} // namespace
} // namespace vesk
