// The controller's operations that decide without a running core: refusals, the subscription source,
// the elevation seam and the two switches while disconnected.

#include "client/core/errors/app_exception.h"
#include "client/core/storage/nodes_cache.h"
#include "client/platform/privilege.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/node_groups/models/subscription_binding.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::errorOf;
using test::runTask;

class ConnectionControllerTest : public test::ConnectionFixture {
protected:
    // Three members that passed fresh connection tests (120, 150 and 180 ms) in a subscription downloaded an
    // hour ago, selected as the source: a connect goes straight to the candidate walk.
    void selectFreshSubscription()
    {
        const std::vector<Node> imported = importNodes({ u"Alpha"_s, u"Beta"_s, u"Gamma"_s }, 9);
        std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
        runTask(nodes->recordConnectionTestResults(
            { { imported[0].id, 120 }, { imported[1].id, 150 }, { imported[2].id, 180 } }));
        NodeSubscription subscription;
        subscription.id = 1'700'000'000'000'000;
        subscription.name = u"Mine"_s;
        subscription.url = u"http://127.0.0.1:9/sub"_s;
        for (const Node &member : imported) {
            subscription.nodeIds.push_back(member.id);
        }
        subscription.updatedAt = QDateTime::currentDateTimeUtc().addSecs(-3600);
        std::vector<Json> stored;
        for (const Node &member : nodes->nodes()) {
            stored.push_back(member.toJson());
        }
        runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot(stored, { subscription.toJson() }));
        m_container->read(subscriptionsProvider)->reload();
        runTask(m_controller->selectSubscription(subscription));
    }
    // Every member still shows its own test result: none was blamed for what was not its doing.
    void expectNoMemberMarked()
    {
        EXPECT_EQ(node(u"Alpha"_s).latencyMs, 120);
        EXPECT_EQ(node(u"Beta"_s).latencyMs, 150);
        EXPECT_EQ(node(u"Gamma"_s).latencyMs, 180);
        EXPECT_FALSE(processConnectionLog()->entries().join(u'\n').contains(u"Subscription node "_s));
    }
};

TEST_F(ConnectionControllerTest, FrontProxyIsRefusedWithoutAnExitOrAsTheExit)
{
    Node exitNode;
    exitNode.id = 5;
    Node other;
    other.id = 6;
    EXPECT_EQ(errorOf(m_controller->setFrontProxy(other)), "Select a node or node group first");

    runTask(m_controller->selectNode(exitNode));
    EXPECT_EQ(errorOf(m_controller->setFrontProxy(exitNode)), "The front proxy cannot be the same as the exit");

    // A member id of the exit group is refused even when no node has it.
    NodeGroup group = saveGroup(u"G"_s, { 41, 42 });
    runTask(m_controller->selectNodeGroup(group));
    Node ghost;
    ghost.id = 42;
    EXPECT_EQ(errorOf(m_controller->setFrontProxy(ghost)), "The front proxy cannot be the same as the exit");
    EXPECT_EQ(m_container->read(currentOutboundKeyProvider)->value(), u"group:%1"_s.arg(*group.id));

    // None removes only this outbound's entry; stored values are read back as integers.
    const std::string outbound = "group:" + std::to_string(*group.id);
    put(u"front_proxy_by_outbound"_s, Json({ { outbound, 6 }, { "node:1", "12" }, { "node:2", "x" } }));
    m_container->read(currentFrontProxyNodeIdProvider)->recompute();
    EXPECT_EQ(m_container->read(currentFrontProxyNodeIdProvider)->value(), 6);
    runTask(m_controller->setFrontProxy(std::nullopt));
    EXPECT_EQ(setting(u"front_proxy_by_outbound"_s), Json({ { "node:1", 12 } }));
    EXPECT_FALSE(m_container->read(currentFrontProxyNodeIdProvider)->value());
}

TEST_F(ConnectionControllerTest, SubscriptionSourcesFailClearlyWithoutTouchingTheCore)
{
    // A selected source whose subscription is gone.
    put(u"selected_subscription_source"_s, Json("17\nhttp://127.0.0.1:9/gone"));
    EXPECT_EQ(errorOf(m_controller->connect()), "Subscription removed. Select another source.");

    // A listed subscription becomes the source; connecting through it fails when it cannot be refreshed.
    NodeSubscription subscription;
    subscription.id = 1'700'000'000'000'000;
    subscription.name = u"Mine"_s;
    subscription.url = u" http://127.0.0.1:9/sub "_s;
    runTask(m_container->read(nodesCacheProvider)->writeNodeSnapshot({}, { subscription.toJson() }));
    m_container->read(subscriptionsProvider)->reload();
    put(u"last_node_id"_s, Json(3));
    runTask(m_controller->selectSubscription(subscription));
    const QString key = subscriptionSourceKey(subscription.id, subscription.url);
    EXPECT_EQ(setting(u"selected_subscription_source"_s), Json(key.toStdString()));
    EXPECT_FALSE(setting(u"last_node_id"_s));
    EXPECT_EQ(m_container->read(currentOutboundKeyProvider)->value(), u"subscription:"_s + key);

    const std::string refreshError = errorOf(m_controller->connect());
    EXPECT_NE(refreshError, "no error");
    const SubscriptionConnectionProgress progress = m_container->read(subscriptionConnectionProgressProvider)->value();
    EXPECT_EQ(progress.phase, SubscriptionConnectionPhase::failed);
    EXPECT_EQ(progress.error, QString::fromStdString(refreshError));
    EXPECT_EQ(progress.subscriptionId, subscription.id);
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_TRUE(m_runner.sharingCalls.empty()) << "no core was started";

    // Choosing a node clears the source again.
    Node node;
    node.id = 8;
    runTask(m_controller->selectNode(node));
    EXPECT_FALSE(setting(u"selected_subscription_source"_s));
    EXPECT_EQ(
        m_container->read(subscriptionConnectionProgressProvider)->value().phase, SubscriptionConnectionPhase::idle);
}

// A stored node whose link the translator refuses is the exit, with a front proxy in scope: connecting fails
// naming it, and no configuration goes to a core, so nothing connects through another exit.
TEST_F(ConnectionControllerTest, ASelectedExitWhoseLinkIsRefusedFailsTheConnectNamingIt)
{
    Node broken;
    broken.id = 1;
    broken.name = u"Broken exit"_s;
    broken.protocol = NodeProtocol::shadowsocks;
    broken.server = u"192.168.100.1"_s;
    broken.port = 8888;
    broken.link = u"ss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888#x"_s;
    runTask(NodesCache(*m_store->box(u"nodes_cache"_s)).writeNodes({ broken.toJson() }));
    importNodes({ u"Alpha"_s }, 9);
    runTask(m_controller->selectNode(node(u"Broken exit"_s)));
    runTask(m_controller->setFrontProxy(node(u"Alpha"_s)));

    EXPECT_EQ(errorOf(m_controller->connect()),
        "The selected node \"Broken exit\" cannot be used: cipher: Select a supported value / 请选择支持的值");
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_FALSE(m_bridge->currentConfig()) << "no configuration was handed to a core";
}

TEST_F(ConnectionControllerTest, KillSwitchWithoutAdministratorRightsRestartsElevated)
{
    importNodes({ u"Alpha"_s }, 9);
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    m_administrator = false;

    // Switched on while disconnected: stored, no elevation asked.
    runTask(m_controller->setKillSwitchEnabled(true));
    EXPECT_EQ(setting(u"kill_switch"_s), Json(true));
    EXPECT_EQ(m_elevatedRestarts, 0);

    // Connecting with it needs administrator rights: the elevated instance takes over, no core starts here.
    runTask(m_controller->connect());
    EXPECT_EQ(m_elevatedRestarts, 1);
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_TRUE(m_runner.sharingCalls.empty());
}

// Linux without pkexec: TUN cannot get administrator rights; the connect fails naming pkexec, and the log says
// which step needed them.
TEST_F(ConnectionControllerTest, AMissingPkexecIsNamedAndLoggedWithTheStepThatNeededIt)
{
#ifdef _WIN32
    GTEST_SKIP() << "pkexec is the Linux elevation; Windows elevates through the shell's \"runas\" verb";
#endif
    importNodes({ u"Alpha"_s }, 9);
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    put(u"tun_enabled"_s, Json(true));
    m_administrator = false;
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toLocal8Bit());
    m_elevate = [] { return WindowsPrivilege::restartElevated({ .endProcess = [] { ADD_FAILURE() << "ended"; } }); };
    runTask(processConnectionLog()->clear());

    const std::string error = errorOf(m_controller->connect());
    qputenv("PATH", path);
    const std::string expected = "Administrator rights are needed, but pkexec is not installed on this system. "
                                 "Install pkexec (package pkexec or policykit-1) or start Vesk as root.";
    EXPECT_EQ(error, expected);
    const QStringList logged = processConnectionLog()->entries().filter(
        u"[WARNING] [connection] Connect with TUN needs administrator rights; the restart with them failed: "_s
        + QString::fromStdString(expected));
    EXPECT_EQ(logged.size(), 1) << processConnectionLog()->entries().join(u'\n').toStdString();
    EXPECT_EQ(status(), MihomoStatus::disconnected);
}

// TUN on without administrator rights: the first candidate's apply starts the elevated instance, and that ends
// the whole walk here: one request, no core, no node marked, no failure shown.
TEST_F(ConnectionControllerTest, ASubscriptionConnectHandsOverToTheElevatedInstanceOnce)
{
    selectFreshSubscription();
    put(u"tun_enabled"_s, Json(true));
    m_administrator = false;
    bool ended = false;
    // As the real restart does once the elevated instance runs: this one is told to end, and the call never
    // completes normally.
    m_elevate = [&ended]() -> QCoro::Task<> {
        ended = true;
        throw ElevatedRestartStarted();
        co_return;
    };
    runTask(processConnectionLog()->clear());

    EXPECT_EQ(errorOf(m_controller->connect()), "no error");
    EXPECT_EQ(m_elevatedRestarts, 1);
    EXPECT_TRUE(ended);
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_TRUE(m_runner.sharingCalls.empty()) << "no core was started";
    EXPECT_NE(
        m_container->read(subscriptionConnectionProgressProvider)->value().phase, SubscriptionConnectionPhase::failed);
    expectNoMemberMarked();
}

// The elevation cannot be had (declined, or no pkexec): the subscription connect fails at once with that
// failure's own text, asks once, and blames no node.
TEST_F(ConnectionControllerTest, ASubscriptionConnectWithoutElevationFailsOnceWithItsOwnText)
{
    selectFreshSubscription();
    put(u"tun_enabled"_s, Json(true));
    m_administrator = false;
#ifdef _WIN32
    const std::string expected = "TUN requires administrator permission. The UAC request was cancelled.";
    m_elevate = []() -> QCoro::Task<> {
        throw ProcessError(
            u"powershell.exe"_s, {}, u"TUN requires administrator permission. The UAC request was cancelled."_s, 0);
        co_return;
    };
#else
    const std::string expected = "Administrator rights are needed, but pkexec is not installed on this system. "
                                 "Install pkexec (package pkexec or policykit-1) or start Vesk as root.";
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toLocal8Bit());
    m_elevate = [] { return WindowsPrivilege::restartElevated({ .endProcess = [] { ADD_FAILURE() << "ended"; } }); };
#endif
    runTask(processConnectionLog()->clear());

    const std::string error = errorOf(m_controller->connect());
#ifndef _WIN32
    qputenv("PATH", path);
#endif
    EXPECT_EQ(error, expected);
    EXPECT_EQ(m_elevatedRestarts, 1);
    const SubscriptionConnectionProgress progress = m_container->read(subscriptionConnectionProgressProvider)->value();
    EXPECT_EQ(progress.phase, SubscriptionConnectionPhase::failed);
    EXPECT_EQ(progress.error, QString::fromStdString(expected));
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_TRUE(m_runner.sharingCalls.empty()) << "no core was started";
    expectNoMemberMarked();
}

TEST_F(ConnectionControllerTest, SystemProxySwitchWhileDisconnectedClearsTheProxy)
{
    put(u"system_proxy_enabled"_s, Json(false));
    runTask(m_controller->setSystemProxyEnabled(true));
    EXPECT_EQ(setting(u"system_proxy_enabled"_s), Json(true));
    EXPECT_EQ(m_systemProxy->calls, QStringList { u"disable(core stopped)"_s });
    EXPECT_EQ(systemProxyServer(), u"corp.example:3128"_s);
}

} // namespace
} // namespace vesk
