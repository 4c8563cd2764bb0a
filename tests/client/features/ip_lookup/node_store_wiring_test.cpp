/*
 * Checks both sides of the link between the node store and the lookup service. A recording service
 * replaces the real one through its provider; it notes what the store hands over and sends a
 * request of its own to the upstream port, which shows that a probe core answers there while the
 * lookup runs. The replacement has to be in place before the node store is first read. The last
 * test reads the provider unchanged and checks the type it yields.
 */
#include "client/features/ip_lookup/ip_lookup_providers.h"
#include "client/features/ip_lookup/node_ip_browser.h"
#include "client/features/nodes/store/nodes_service.h"
#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

// Stands in the app's lookup service to see what the node store hands it.
class RecordingIPBrowser final : public NodeIPBrowserService {
public:
    struct Relay final : NodeIPBrowserRelay {
        NodeIPBrowserProxy browserProxy() const override
        {
            // Nothing connects to port 4242. The number only has to come back in lookup, to show
            // that the store passed on this relay's proxy.
            return { 4242, [](const QString &) { return true; }, {}, {} };
        }
        void close() override { *closed = true; }
        std::shared_ptr<bool> closed;
    };

    QCoro::Task<std::unique_ptr<NodeIPBrowserRelay>> startRelay(QString password, quint16 upstreamPort) override
    {
        m_password = password;
        m_upstreamPort = upstreamPort;
        auto relay = std::make_unique<Relay>();
        // Shared with the recorder, because the relay belongs to the store from here on and may be
        // gone when the test looks at the flag.
        relay->closed = m_relayClosed;
        co_return relay;
    }

    QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy proxy) override
    {
        m_lookedUpThrough = proxy.port;
        // The probe core really listens there, for the user "vesk" with that password.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_upstreamPort);
        socket.write("CONNECT 127.0.0.1:" + QByteArray::number(m_originPort)
            + " HTTP/1.1\r\nProxy-Authorization: Basic " + (u"vesk:"_s + m_password).toUtf8().toBase64() + "\r\n\r\n");
        // Ends at the first bytes or when the connection fails, so a core that isn't there shows
        // as an empty answer and not as a full wait.
        spinUntil(
            [&] { return socket.bytesAvailable() > 0 || socket.state() == QAbstractSocket::UnconnectedState; }, 10s);
        m_coreAnswer = socket.readAll();
        co_return NodeIPBrowserResult { u"home"_s, 3, u"ping0"_s };
    }

    int m_originPort = 0;
    QString m_password;
    quint16 m_upstreamPort = 0;
    quint16 m_lookedUpThrough = 0;
    QByteArray m_coreAnswer;
    std::shared_ptr<bool> m_relayClosed = std::make_shared<bool>(false);
};

class NodeStoreIPLookupTest : public test::ConnectionFixture { };

TEST_F(NodeStoreIPLookupTest, LookupIPInfoRunsTheAppsLookupBehindTheNodesProbeCore)
{
    test::OriginServer origin("origin");
    auto browser = std::make_shared<RecordingIPBrowser>();
    browser->m_originPort = origin.port();
    // A store made earlier could already hold the real service, and the override would come too
    // late.
    ASSERT_FALSE(m_container->contains(&nodesServiceProvider));
    m_container->overrideWith(nodeIPBrowserProvider, std::shared_ptr<NodeIPBrowserService>(browser));
    const Node node = importNodes({ u"first"_s }, origin.port()).front();

    const std::optional<NodeIPBrowserResult> result
        = runTask(m_container->read(nodesServiceProvider)->lookupIPInfo(node));

    EXPECT_EQ(result, (NodeIPBrowserResult { u"home"_s, 3, u"ping0"_s }));
    EXPECT_EQ(browser->m_lookedUpThrough, 4242);
    // The test can't know the password's value, so it checks the length alone.
    EXPECT_GE(browser->m_password.size(), 32);
    // A 200 means that the core took the password and opened the tunnel to the origin.
    EXPECT_TRUE(browser->m_coreAnswer.startsWith("HTTP/1.1 200")) << browser->m_coreAnswer.constData();
    // Closing the relay is part of the lookup: it has happened by the time the store's task ends.
    EXPECT_TRUE(*browser->m_relayClosed);
}

TEST(IPLookupProviders, TheNodeStoreGetsTheHeadlessBrowserByDefault)
{
    ProviderContainer container;
    const std::shared_ptr<NodeIPBrowserService> service = container.read(nodeIPBrowserProvider);
    // The cast gives null for any other kind of service.
    EXPECT_NE(std::dynamic_pointer_cast<ip_lookup::NodeIPBrowser>(service), nullptr);
}

} // namespace
} // namespace vesk
