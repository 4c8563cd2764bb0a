// A connect through a subscription with the stand-in core: the subscription comes from a loopback
// server, its members are tested by private probe cores, and the winner carries a real page.

#include "client/core/async/clock.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/connect/subscription/subscription_connection_progress.h"
#include "client/features/node_groups/models/subscription_binding.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/features/nodes/store/loopback_http.h"

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

class SubscriptionConnectTest : public test::ConnectionFixture {
protected:
    // Serves the links Alpha, Beta and Gamma (all relaying to `originPort`) and adds them as a subscription.
    NodeSubscription addSubscription(int originPort)
    {
        std::string payload;
        for (const char *name : { "Alpha", "Beta", "Gamma" }) {
            payload += "trojan://pw-" + std::string(name) + "@127.0.0.1:" + std::to_string(originPort)
                + "?sni=localhost#" + name + "\n";
        }
        m_server.setPayload("/sub", payload);
        runTask(m_container->read(nodesProvider)->loaded());
        const std::shared_ptr<NodesService> service = m_container->read(nodesServiceProvider);
        EXPECT_EQ(runTask(service->addSubscription(3600, u"Daily"_s, m_server.url("/sub"))), 3);
        runTask(m_container->read(nodesProvider)->refresh());
        const std::vector<NodeSubscription> list = m_container->read(subscriptionsProvider)->reload();
        EXPECT_EQ(list.size(), 1u);
        return list.front();
    }
    SubscriptionConnectionProgress progress() const
    {
        return m_container->read(subscriptionConnectionProgressProvider)->value();
    }
    std::optional<qint64> currentNodeId() const { return m_container->read(currentNodeIdProvider)->value(); }

    test::SubscriptionServer m_server;
};

TEST_F(SubscriptionConnectTest, ConnectsTheFastestPassingNodeAndRecoversToTheNextTestedOne)
{
    test::OriginServer origin("through the subscription");
    const NodeSubscription subscription = addSubscription(origin.port());
    const qint64 alpha = node(u"Alpha"_s).id;
    const qint64 beta = node(u"Beta"_s).id;
    const qint64 gamma = node(u"Gamma"_s).id;
    // Alpha fails its test; Beta is faster than Gamma.
    writeDelays({ { probeName(alpha), 0 }, { probeName(beta), 20 }, { probeName(gamma), 60 } });

    std::vector<SubscriptionConnectionPhase> phases;
    QObject context;
    const auto progressHolder = m_container->read(subscriptionConnectionProgressProvider);
    QObject::connect(progressHolder.get(), &Notifier::changed, &context, [&] {
        if (phases.empty() || phases.back() != progressHolder->value().phase) {
            phases.push_back(progressHolder->value().phase);
        }
    });

    // A node test started on the nodes page runs first; the run waits for it.
    const auto nodeTest = m_container->read(nodeTestProgressProvider);
    NodeTestProgress running;
    running.isRunning = true;
    nodeTest->setValue(running);
    QCoro::Task<> connecting = m_controller->connectSubscription(subscription);
    EXPECT_FALSE(spinUntil([&] { return progress().phase != SubscriptionConnectionPhase::waiting; }, 1s));
    nodeTest->setValue(NodeTestProgress {});
    runTask(std::move(connecting));
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(currentNodeId(), beta);
    EXPECT_EQ(setting(u"last_node_id"_s), Json(beta));
    EXPECT_EQ(setting(selectedSubscriptionSourceKey()),
        Json(subscriptionSourceKey(subscription.id, subscription.url).toStdString()));
    EXPECT_EQ(progress(), SubscriptionConnectionProgress::idleProgress());
    EXPECT_EQ(phases,
        (std::vector<SubscriptionConnectionPhase> { SubscriptionConnectionPhase::waiting,
            SubscriptionConnectionPhase::testing, SubscriptionConnectionPhase::connecting,
            SubscriptionConnectionPhase::idle }))
        << "the download is fresh, so no refresh";
    EXPECT_EQ(node(u"Alpha"_s).latencyMs, 0);
    EXPECT_GT(node(u"Beta"_s).latencyMs, 0);
    EXPECT_EQ(node(u"Beta"_s).connectionTestUrl, defaultNodeProbeUrl());
    EXPECT_EQ(runTask(test::fetchThrough(origin.url(), systemProxyServer())),
        std::optional<QByteArray>("through the subscription"));
    EXPECT_EQ(m_server.arrived("/sub"), 1);

    // The health check finds that Beta stopped carrying traffic: Beta is marked failed and Gamma, the
    // next tested node, takes over without testing again.
    writeDelays({ { probeName(alpha), 0 }, { probeName(beta), 20 }, { probeName(gamma), 60 }, { u"Beta"_s, 0 } });
    MihomoStateChange egressLost;
    egressLost.status = MihomoStatus::recovering;
    egressLost.egressFailed = true;
    m_bridge->state().set(m_bridge->state().value().copyWith(egressLost));
    ASSERT_TRUE(spinUntil(
        [&] { return currentNodeId() == gamma && status() == MihomoStatus::connected && progress().isSettled(); },
        60s));
    EXPECT_EQ(progress().phase, SubscriptionConnectionPhase::idle);
    EXPECT_EQ(node(u"Beta"_s).latencyMs, 0);
    EXPECT_EQ(runTask(test::fetchThrough(origin.url(), systemProxyServer())),
        std::optional<QByteArray>("through the subscription"));

    // With every node failed, the run fails with its message and leaves no core running.
    writeDelays({ { u"Gamma"_s, 0 } });
    MihomoStateChange lostAgain = egressLost;
    m_bridge->state().set(m_bridge->state().value().copyWith(lostAgain));
    ASSERT_TRUE(spinUntil([&] { return progress().phase == SubscriptionConnectionPhase::failed; }, 60s));
    EXPECT_EQ(progress().error,
        u"No node in this subscription passed the connection test. Test again or switch subscriptions."_s);
    EXPECT_EQ(status(), MihomoStatus::disconnected);
}

TEST_F(SubscriptionConnectTest, DisconnectDuringTheRefreshEndsTheRunQuietly)
{
    test::OriginServer origin("unused");
    const NodeSubscription subscription = addSubscription(origin.port());
    // A day later the download is stale: the run refreshes it first, and the server holds that request.
    ManualClock clock(QDateTime::currentDateTimeUtc().addSecs(25 * 3600));
    DesktopConnectionController::Options options;
    options.clock = &clock;
    const auto controller = std::make_shared<DesktopConnectionController>(*m_container, options);
    m_server.hold("/sub");

    QCoro::Task<> connecting = controller->connectSubscription(subscription);
    ASSERT_TRUE(spinUntil([&] { return m_server.arrived("/sub") == 2; }, 30s));
    EXPECT_EQ(progress().phase, SubscriptionConnectionPhase::updating);

    QCoro::Task<> disconnecting = controller->disconnect();
    EXPECT_EQ(progress(), SubscriptionConnectionProgress::idleProgress()) << "the canceller resets the progress";
    m_server.release();
    runTask(std::move(connecting)); // no error: the run was superseded
    runTask(std::move(disconnecting));
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_EQ(progress(), SubscriptionConnectionProgress::idleProgress());
    for (const char *name : { "Alpha", "Beta", "Gamma" }) {
        EXPECT_EQ(node(QString::fromLatin1(name)).latencyMs, -1) << name << " was tested after the cancellation";
    }
    EXPECT_EQ(currentNodeId(), std::nullopt);
    controller->dispose();
}

} // namespace
} // namespace vesk
