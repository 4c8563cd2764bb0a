/*
 * Drives the loopback relay over raw sockets from the browser's side, with a fake upstream at its
 * other end and a small origin server behind that. The fixture starts the relay with the
 * upstream's port and password, then takes from it the port and credentials meant for the browser.
 * The tests follow a CONNECT request to the origin and check which requests get a refusal, which
 * connections are closed without a word, and when a host counts as relayed. The client collects
 * its data through signals, so waiting has to keep the event loop running.
 */
#include "client/features/ip_lookup/loopback_ip_browser_proxy.h"
#include "tests/client/features/ip_lookup/fake_upstream.h"
#include "tests/support/origin_server.h"
#include "tests/support/run_task.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;
using namespace std::chrono_literals;

namespace vesk::ip_lookup {
namespace {

using test::spinUntil;

// Used between the relay and the upstream. The browser gets a password of its own, and the relay
// refuses this one from it.
const QString kPassword = u"probe-core-secret"_s;

// One raw client of the relay: sends `request`, then collects what comes back until the relay closes
// the connection or `until` holds.
struct RawClient {
    // Returns before the connection is up. QTcpSocket buffers what is written meanwhile, so send
    // can follow at once.
    explicit RawClient(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        // The handlers hold `this`. That works because the socket member can't be copied or moved,
        // and so neither can the client.
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { received += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
    }
    void send(const QByteArray &bytes) { socket.write(bytes); }
    // Also true when the relay closes first, so a caller that needs to know which one happened has
    // to look at `closed` or `received`. With a condition that never holds, it waits up to 10
    // seconds for the close alone.
    bool waitFor(const std::function<bool()> &until)
    {
        return spinUntil([&] { return closed || until(); }, 10s);
    }

    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
};

QByteArray authorization(const NodeIPBrowserProxy &proxy, const QString &password)
{
    // Basic credentials are user and password joined by a colon, in Base64. The header line brings
    // its own line end, so a request only needs one more to finish its head.
    return "Proxy-Authorization: Basic " + (proxy.browserUser + u':' + password).toUtf8().toBase64() + "\r\n";
}

class RelayTest : public ::testing::Test {
protected:
    test::OriginServer m_site { "through the tunnel", "/page" };
    // Takes the port of m_site, so it has to be declared after it.
    test::FakeUpstream m_upstream { quint16(m_site.port()) };
    std::unique_ptr<LoopbackIPBrowserProxy> m_relay;
    NodeIPBrowserProxy m_proxy;

    void SetUp() override
    {
        m_upstream.allow(kPassword);
        m_relay = LoopbackIPBrowserProxy::start(kPassword, m_upstream.port());
        m_proxy = m_relay->browserProxy();
    }
};

TEST_F(RelayTest, TunnelsAnAllowedHostThroughTheAuthenticatedUpstream)
{
    EXPECT_EQ(m_proxy.port, m_relay->port());
    // The host is sent in mixed case on purpose: the upstream has to see it in lower case.
    RawClient client(m_proxy.port);
    // Bytes after the head go along with the upstream request.
    client.send("CONNECT PING0.cc:443 HTTP/1.1\r\nHost: ping0.cc:443\r\n"
        + authorization(m_proxy, m_proxy.browserPassword)
        + "\r\nGET /page HTTP/1.1\r\nHost: ping0.cc\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(client.waitFor([&] { return client.received.contains("through the tunnel"); }));

    // The origin's answer must follow the relay's own directly. Nothing of the upstream's reply to
    // CONNECT may show between them.
    EXPECT_TRUE(client.received.startsWith("HTTP/1.1 200 Connection established\r\n\r\nHTTP/1.1 200 OK"))
        << client.received.constData();
    ASSERT_EQ(m_upstream.tunnels().size(), 1u);
    const auto &tunnel = m_upstream.tunnels().front();
    EXPECT_EQ(tunnel.host, u"ping0.cc"_s);
    EXPECT_EQ(tunnel.password, kPassword);
    EXPECT_TRUE(tunnel.requestHead.startsWith("CONNECT ping0.cc:443 HTTP/1.1\r\nHost: ping0.cc:443\r\n"));
    // The browser's own credentials stay with the relay.
    EXPECT_FALSE(tunnel.requestHead.contains(m_proxy.browserPassword.toUtf8().toBase64()));
    EXPECT_TRUE(m_proxy.wasRelayed(u"ping0.cc"_s));
    // The relay's record of hosts ignores case as well.
    EXPECT_TRUE(m_relay->wasProxied(u"Ping0.CC"_s));
    EXPECT_FALSE(m_proxy.wasRelayed(u"ippure.com"_s));
}

TEST_F(RelayTest, RefusesWhatItMustNotTunnel)
{
    // Valid credentials go with the first four cases, so their 403 can only be about the method,
    // the host or the port.
    const QByteArray good = authorization(m_proxy, m_proxy.browserPassword);
    struct Case {
        const char *what;
        QByteArray request;
        // Compared as a prefix: the 403 is spelled out to its last byte, the 407 only up to its
        // status.
        QByteArray answer;
    };
    const Case cases[] = {
        { "another port", "CONNECT ping0.cc:8443 HTTP/1.1\r\n" + good + "\r\n",
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n" },
        { "plain GET", "GET http://ping0.cc/ HTTP/1.1\r\nHost: ping0.cc\r\n" + good + "\r\n",
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n" },
        { "host outside the list", "CONNECT example.com:443 HTTP/1.1\r\n" + good + "\r\n",
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n" },
        { "suffix of an allowed host", "CONNECT evil.ping0.cc:443 HTTP/1.1\r\n" + good + "\r\n",
            "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n" },
        { "no credentials", "CONNECT ping0.cc:443 HTTP/1.1\r\n\r\n", "HTTP/1.1 407 " },
        { "wrong credentials", "CONNECT ping0.cc:443 HTTP/1.1\r\n" + authorization(m_proxy, u"guess"_s) + "\r\n",
            "HTTP/1.1 407 " },
        { "the upstream's credentials",
            "CONNECT ping0.cc:443 HTTP/1.1\r\nProxy-Authorization: Basic "
                + (u"vesk:"_s + kPassword).toUtf8().toBase64() + "\r\n\r\n",
            "HTTP/1.1 407 " },
    };
    for (const Case &c : cases) {
        RawClient client(m_proxy.port);
        client.send(c.request);
        // The condition never holds, so true means that the relay closed the connection in time.
        EXPECT_TRUE(client.waitFor([] { return false; })) << c.what;
        EXPECT_TRUE(client.received.startsWith(c.answer)) << c.what << ": " << client.received.constData();
    }
    RawClient challenged(m_proxy.port);
    challenged.send("CONNECT ping0.cc:443 HTTP/1.1\r\n\r\n");
    challenged.waitFor([] { return false; });
    // The 407 has to name the Basic scheme, because a client learns from this header how to log
    // in.
    EXPECT_TRUE(challenged.received.contains("Proxy-Authenticate: Basic")) << challenged.received.constData();
    // Counts over all the requests above: each was turned down before the relay contacted the
    // upstream.
    EXPECT_EQ(m_upstream.connections(), 0);
    EXPECT_FALSE(m_proxy.wasRelayed(u"ping0.cc"_s));
}

TEST_F(RelayTest, UpstreamRefusalClosesTheBrowserConnectionUnmarked)
{
    // Here the browser's credentials are right and it is the upstream that refuses. Its 407 must
    // not be passed on, as a browser would take it for a demand for its own credentials.
    m_upstream.answerWith("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
    RawClient client(m_proxy.port);
    client.send("CONNECT ippure.com:443 HTTP/1.1\r\n" + authorization(m_proxy, m_proxy.browserPassword) + "\r\n");
    EXPECT_TRUE(client.waitFor([] { return false; }));
    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(client.received.isEmpty()) << client.received.constData();
    EXPECT_EQ(m_upstream.connections(), 1);
    // Having contacted the upstream is not enough: a host counts as relayed only if its tunnel was
    // accepted.
    EXPECT_FALSE(m_proxy.wasRelayed(u"ippure.com"_s));
}

TEST_F(RelayTest, OversizedHeadIsDroppedWithoutAnswer)
{
    RawClient client(m_proxy.port);
    // The head is over 9000 bytes long and has no blank line to end it, so the relay must stop
    // reading at a size limit and not wait for the rest.
    client.send("CONNECT ping0.cc:443 HTTP/1.1\r\nX-Filler: " + QByteArray(9000, 'a'));
    EXPECT_TRUE(client.waitFor([] { return false; }));
    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(client.received.isEmpty());
    EXPECT_EQ(m_upstream.connections(), 0);
}

TEST_F(RelayTest, UnreachableUpstreamClosesTheBrowserConnection)
{
    // Port 0 lets the system choose a free port. Closing the listener again leaves a port number
    // on which nothing answers.
    QTcpServer reserved;
    ASSERT_TRUE(reserved.listen(QHostAddress::LocalHost, 0));
    const quint16 deadPort = reserved.serverPort();
    reserved.close();
    auto relay = LoopbackIPBrowserProxy::start(kPassword, deadPort);
    const NodeIPBrowserProxy proxy = relay->browserProxy();
    RawClient client(proxy.port);
    client.send("CONNECT ping0.cc:443 HTTP/1.1\r\n" + authorization(proxy, proxy.browserPassword) + "\r\n");
    EXPECT_TRUE(client.waitFor([] { return false; }));
    EXPECT_TRUE(client.closed);
    EXPECT_TRUE(client.received.isEmpty());
    EXPECT_FALSE(proxy.wasRelayed(u"ping0.cc"_s));
}

TEST_F(RelayTest, CloseStopsListeningAndEndsTunnels)
{
    RawClient open(m_proxy.port);
    open.send("CONNECT ping0.cc:443 HTTP/1.1\r\n" + authorization(m_proxy, m_proxy.browserPassword) + "\r\n");
    // The blank line ends the relay's answer, so the tunnel is up. No request is sent through it,
    // which leaves it open and idle.
    ASSERT_TRUE(open.waitFor([&] { return open.received.contains("\r\n\r\n"); }));
    // Needed because waitFor also returns true for a closed connection.
    ASSERT_FALSE(open.closed);
    m_relay->close();
    EXPECT_TRUE(open.waitFor([] { return false; }));
    EXPECT_TRUE(open.closed);
    QTcpSocket late;
    late.connectToHost(QHostAddress::LocalHost, m_proxy.port);
    // The relay object still exists here, so it is close() and not the destructor that has freed
    // the port.
    EXPECT_FALSE(late.waitForConnected(2000));
}

} // namespace
} // namespace vesk::ip_lookup
