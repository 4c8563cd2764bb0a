#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/storage/app_storage.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/features/usage/traffic_providers.h"
#include "client/platform/child_stop.h"

#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/free_port.h"
#include "tests/support/run_task.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The id, protocol, server and port keep the defaults of Node; a test that depends on them sets
// them afterwards.
Node node(QString name, QString link, QString country = {})
{
    Node result;
    result.name = std::move(name);
    result.link = std::move(link);
    result.country = std::move(country);
    return result;
}

TEST(TrafficNodeIdentityTest, KeysSurviveRenamingAndFollowTheLink)
{
    const QString link = QStringLiteral("  ss://YWVzLTEyOC1nY206eA@hk.example:8388#HK%201 ");
    // The digest is taken over the link without its outer spaces and without the "#HK%201"
    // fragment. The equal keys below therefore show that neither the spaces nor the display name
    // inside the link takes part in the identity.
    const QString digest = QString::fromLatin1(
        QCryptographicHash::hash("ss://YWVzLTEyOC1nY206eA@hk.example:8388", QCryptographicHash::Sha256).toHex());
    EXPECT_EQ(stableNodeUsageKey(node(QStringLiteral("HK 1"), link)), QStringLiteral("node:") + digest);
    EXPECT_EQ(stableNodeUsageKey(node(QStringLiteral("renamed"), link)), QStringLiteral("node:") + digest);

    // A blank link leaves nothing to hash, so the key is built from protocol, server and port. The
    // server is trimmed and lowercased first: " Host.Example " with port 443 ends in
    // ":host.example:443". The twin differs in its name alone and must get the same key.
    Node bare = node(QStringLiteral("x"), QStringLiteral("  "));
    bare.protocol = NodeProtocol::unknown;
    bare.server = QStringLiteral(" Host.Example ");
    bare.port = 443;
    Node twin = bare;
    twin.name = QStringLiteral("y");
    EXPECT_EQ(stableNodeUsageKey(bare),
        QStringLiteral("node:") + nodeProtocolKey(NodeProtocol::unknown) + QStringLiteral(":host.example:443"));
    EXPECT_EQ(stableNodeUsageKey(bare), stableNodeUsageKey(twin));

    // A later node of the same name supplies the identity of that outbound.
    const auto identities
        = trafficNodeIdentities({ node(QStringLiteral("A"), QStringLiteral("vless://one"), QStringLiteral("JP")),
            node(QStringLiteral("A"), QStringLiteral("vless://two"), QStringLiteral("US")) });
    ASSERT_EQ(identities.size(), 1U);
    EXPECT_EQ(identities.at(QStringLiteral("A")).country, QStringLiteral("US"));
    EXPECT_EQ(identities.at(QStringLiteral("A")).key,
        stableNodeUsageKey(node(QStringLiteral("A"), QStringLiteral("vless://two"))));

    // The running configuration's names stand for their nodes: "HK" and "HK #2" are two nodes named "HK".
    Node first = node(QStringLiteral("HK"), QStringLiteral("trojan://a@hk1.example:443"), QStringLiteral("HK"));
    // The ids connect the two nodes with the running names below; by name alone both would be "HK"
    // and the later one would win.
    first.id = 1;
    Node second = node(QStringLiteral("HK"), QStringLiteral("trojan://b@hk2.example:443"), QStringLiteral("HK"));
    second.id = 2;
    // The second argument maps an outbound name to a node id. "HK #2" leads through id 2 to the
    // second node, so its identity shows the node's own name "HK". Id 9 belongs to no node, so
    // "gone" gets no entry.
    const auto running = trafficNodeIdentities(
        { first, second }, { { QStringLiteral("HK"), 1 }, { QStringLiteral("HK #2"), 2 }, { QStringLiteral("gone"), 9 } });
    EXPECT_EQ(running.at(QStringLiteral("HK")).key, stableNodeUsageKey(first));
    EXPECT_EQ(running.at(QStringLiteral("HK #2")).key, stableNodeUsageKey(second));
    EXPECT_EQ(running.at(QStringLiteral("HK #2")).name, QStringLiteral("HK"));
    EXPECT_FALSE(running.contains(QStringLiteral("gone"))) << "an id without a node falls back to the name";

    // Names are matched without outer spaces and without regard to case: " tokyo " finds "Tokyo"
    // and takes JP. A country that is already set wins, so "Kept" stays DE although its node says
    // FR, and an item with no matching node stays empty.
    const auto filled
        = withNodeCountries({ { QStringLiteral(" tokyo "), 5, {} }, { QStringLiteral("Kept"), 4, QStringLiteral("DE") },
                                { QStringLiteral("unknown"), 3, {} } },
            { node(QStringLiteral("Tokyo"), {}, QStringLiteral("JP")),
                node(QStringLiteral("kept"), {}, QStringLiteral("FR")) });
    EXPECT_EQ(filled[0].country, QStringLiteral("JP"));
    EXPECT_EQ(filled[1].country, QStringLiteral("DE"));
    EXPECT_EQ(filled[2].country, QString());
}

// A recorder over a real store, with the report supplied by the test.
class TrafficRecorderTest : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_box = &open(QStringLiteral("settings"));
        // The store reads the same manual clock as the recorder, so the day a recording falls on
        // moves only with the test.
        m_store = std::make_shared<TrafficUsageStore>(std::make_shared<AppStorage>(*m_box), m_clock);
    }

    void TearDown() override
    {
        // The recorder goes first because it works on the store, whose box belongs to the base
        // fixture's teardown.
        m_recorder.reset();
        StoreFixture::TearDown();
    }

    void makeRecorder(TrafficRecorder::FetchReport fetch, std::vector<Node> nodes = {})
    {
        // The node list is captured by value, so the provider hands out the same nodes on each
        // call even after the caller's vector is gone.
        m_recorder = std::make_unique<TrafficRecorder>(
            m_store, std::move(fetch), [nodes] { return nodes; }, m_revision, m_clock);
        m_recorder->start();
    }

    // One period of the recorder's clock, then lets the event loop run what it started.
    void tick()
    {
        // A fetch that has to wait is still under way when this returns. Tests that need the
        // outcome spin until the recorder is no longer busy.
        m_clock.advance(TrafficRecorder::kInterval);
        QCoreApplication::processEvents();
    }

    ManualClock m_clock;
    Box *m_box = nullptr;
    std::shared_ptr<TrafficUsageStore> m_store;
    // Starts at 0, which lets the tests read it as the number of recordings that added something.
    std::shared_ptr<ValueNotifier<qint64>> m_revision = std::make_shared<ValueNotifier<qint64>>(0);
    std::unique_ptr<TrafficRecorder> m_recorder;
};

// Download stays at 0, so the growth of `up` is the whole growth of the report.
Json countersReport(const std::string &session, qint64 up)
{
    return Json { { "veskTraffic",
        { { "version", 1 }, { "session", session },
            { "outbounds", { { "HK", { { "upload", up }, { "download", 0 } } } } } } } };
}

TEST_F(TrafficRecorderTest, AStoppedCoreIsAskedEveryTwoSecondsAndNothingIsRecorded)
{
    int calls = 0;
    // The co_return after the throw is not reached, but it makes the lambda a coroutine. The
    // exception is then kept in the task and comes out where the recorder awaits it, as a refused
    // connection would.
    makeRecorder([&calls]() -> QCoro::Task<Json> {
        ++calls;
        throw StateError(QStringLiteral("connection refused"));
        co_return Json();
    });
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0); // nothing at the moment of start
    // One tick must bring exactly one more call, which shows that a failed fetch neither stops the
    // timer nor leaves the recorder busy.
    for (int i = 1; i <= 3; ++i) {
        tick();
        EXPECT_TRUE(test::spinUntil([&] { return calls == i && !m_recorder->isBusy(); }));
    }
    EXPECT_EQ(m_revision->value(), 0);
    EXPECT_FALSE(m_box->get(QStringLiteral("desktop_traffic_usage_v2")));
}

TEST_F(TrafficRecorderTest, TicksDuringASlowRecordingAreDroppedAndDisposalEndsIt)
{
    ManualClock gate; // the core's answer arrives when the test moves this clock
    int calls = 0;
    qint64 up = 0;
    makeRecorder([&]() -> QCoro::Task<Json> {
        ++calls;
        co_await gate.sleep(10s);
        up += 100;
        co_return countersReport("s", up);
    });
    tick();
    ASSERT_TRUE(test::spinUntil([&] { return calls == 1; }));
    // These two periods pass while the first fetch waits on the gate. They are dropped rather than
    // queued, so the count stays at 1 and no burst of calls follows once the gate opens.
    tick();
    tick();
    EXPECT_EQ(calls, 1);
    gate.advance(10s);
    ASSERT_TRUE(test::spinUntil([&] { return m_revision->value() == 1 && !m_recorder->isBusy(); }));

    // The second fetch is left hanging on the gate so that the recorder can be disposed in the
    // middle of it.
    tick();
    ASSERT_TRUE(test::spinUntil([&] { return calls == 2; }));
    const std::optional<Json> before = m_box->get(QStringLiteral("desktop_traffic_usage_v2"));
    m_recorder->dispose();
    // The gate opens after disposal. A fetch resumed now would report 200, yet the stored record
    // must equal the copy taken before and the revision must stay at 1. The tick that follows must
    // not start a third fetch.
    gate.advance(10s);
    QCoreApplication::processEvents();
    tick();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(m_revision->value(), 1);
    EXPECT_EQ(m_box->get(QStringLiteral("desktop_traffic_usage_v2")), before);
}

// The stand-in core on free loopback ports, relaying through the outbound "HK".
class StandinCore {
public:
    // The ports are picked before the body runs because the configuration written there names them
    // both.
    StandinCore(const QString &folder)
        : m_mixedPort(test::freePort())
        , m_apiPort(test::freePort())
    {
        // The proxy's server lies under ".invalid", a domain reserved never to resolve, so no
        // outside proxy is contacted. The secret and the API port must match what the test gives
        // to its controller client.
        const Json config {
            { "mixed-port", m_mixedPort },
            { "allow-lan", false },
            { "bind-address", "127.0.0.1" },
            { "mode", "rule" },
            { "log-level", "info" },
            { "external-controller", "127.0.0.1:" + std::to_string(m_apiPort) },
            { "secret", "usage-secret" },
            { "proxies",
                Json::array({ { { "name", "HK" }, { "type", "ss" }, { "server", "hk.invalid" }, { "port", 8388 },
                    { "cipher", "aes-128-gcm" }, { "password", "x" } } }) },
            { "proxy-groups", Json::array({ { { "name", "Proxy" }, { "type", "select" }, { "proxies", { "HK" } } } }) },
            { "rules", Json::array({ "MATCH,Proxy" }) },
        };
        // JSON is also valid YAML, so the dump can serve as config.yaml. The file is written and
        // closed before the process starts with this folder as its argument.
        QFile file(folder + QStringLiteral("/config.yaml"));
        file.open(QIODevice::WriteOnly);
        file.write(QByteArray::fromStdString(config.dump(2)));
        file.close();
        // Both output streams are merged so that waitReady finds its line whichever stream carries
        // it.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(STANDIN_CORE_PATH), { QStringLiteral("-d"), folder });
    }
    ~StandinCore()
    {
        // As the app stops the core: on Windows the stand-in, like the real core, takes no WM_CLOSE.
        requestChildEnd(m_process);
        // Gives the process up to five seconds to end by itself before the QProcess member is
        // destroyed.
        m_process.waitForFinished(5000);
    }

    // Output is collected across polls because the awaited line may arrive in pieces. The result
    // is false when the line has not appeared by the time spinUntil gives up.
    bool waitReady()
    {
        return test::spinUntil([this] {
            m_output += m_process.readAll();
            return m_output.contains("RESTful API listening at");
        });
    }
    int mixedPort() const { return m_mixedPort; }
    int apiPort() const { return m_apiPort; }

private:
    int m_mixedPort;
    int m_apiPort;
    QProcess m_process;
    QByteArray m_output;
};

// With `listening` set, port 0 lets the system choose a free port, which the caller then looks up.
// Otherwise it connects, and returns -1 with the descriptor already closed when that fails. A
// returned descriptor belongs to the caller.
int loopbackSocket(int port, bool listening)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listening) {
        ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
        ::listen(fd, 1);
    } else if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// TCP keeps no message borders, so one recv may bring less than was asked for. The loop asks for
// no more than is still missing, and ends with false when the peer closes (0) or an error occurs
// (-1).
bool readExactly(int fd, std::size_t count)
{
    char buffer[8192];
    while (count > 0) {
        const ssize_t got = ::recv(fd, buffer, std::min(sizeof buffer, count), 0);
        if (got <= 0) {
            return false;
        }
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// Sends `size` bytes through the core's mixed port to an echo server and reads them back; true when all
// came back. Plain blocking sockets: the core does the relaying in its own process.
bool relayThroughCore(int mixedPort, std::size_t size)
{
    const int server = loopbackSocket(0, true);
    sockaddr_in bound {};
    socklen_t length = sizeof bound;
    ::getsockname(server, reinterpret_cast<sockaddr *>(&bound), &length);
    // The server was bound to port 0, so the port the system picked is known only from
    // getsockname.
    const int echoPort = ntohs(bound.sin_port);
    // Echoing needs its own thread because accept and recv block while the main thread plays the
    // client.
    std::thread echo([server] {
        const int peer = ::accept(server, nullptr, nullptr);
        char buffer[8192];
        ssize_t got = 0;
        while (peer >= 0 && (got = ::recv(peer, buffer, sizeof buffer, 0)) > 0) {
            ::send(peer, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
        }
        if (peer >= 0) {
            ::close(peer);
        }
    });
    bool ok = false;
    const int client = loopbackSocket(mixedPort, false);
    if (client >= 0) {
        // CONNECT asks an HTTP proxy to open a plain tunnel to the target; after a 200 answer the
        // connection carries raw bytes.
        const std::string target = "127.0.0.1:" + std::to_string(echoPort);
        const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
        ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
        std::string head;
        char byte = 0;
        // The answer is read one byte at a time so that reading stops right behind the blank line
        // and takes nothing that belongs to the tunnel.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &byte, 1, 0) == 1) {
            head.push_back(byte);
        }
        if (head.rfind("HTTP/1.1 200", 0) == 0 || head.rfind("HTTP/1.0 200", 0) == 0) {
            const std::string payload(size, 'v');
            ::send(client, payload.data(), payload.size(), MSG_NOSIGNAL);
            ok = readExactly(client, size);
        }
        ::shutdown(client, SHUT_RDWR);
        ::close(client);
    }
    ::shutdown(server, SHUT_RDWR);
    ::close(server);
    // Joining comes last. The client's shutdown lets the echo loop see its connection end, and on
    // Linux shutting down the listening socket wakes an accept that no one ever reached. Joining
    // earlier could wait forever.
    echo.join();
    return ok;
}

TEST_F(TrafficRecorderTest, RecordsBytesRelayedByTheStandinCore)
{
    // Declared before the core so that the folder is removed only after the process has been
    // stopped.
    QTemporaryDir folder;
    StandinCore core(folder.path());
    ASSERT_TRUE(core.waitReady());
    auto api = std::make_shared<MihomoControllerApi>(core.apiPort(), QStringLiteral("usage-secret"));
    // The name has to equal the outbound name in the core's configuration, since that is how the
    // reported counters find this node.
    const Node hk = node(
        QStringLiteral("HK"), QStringLiteral("ss://YWVzLTEyOC1nY206eA@hk.invalid:8388#HK"), QStringLiteral("HK"));
    makeRecorder([api]() { return api->getConnections(); }, { hk });

    constexpr std::size_t kBytes = 200000;
    ASSERT_TRUE(relayThroughCore(core.mixedPort(), kBytes));
    tick();
    ASSERT_TRUE(test::spinUntil([&] { return m_revision->value() == 1 && !m_recorder->isBusy(); }));
    const TrafficSummary first = m_store->summary();
    // These are lower bounds: the payload must be in the figures, while the exact count is left to
    // the core.
    EXPECT_GE(first.todayProxyUp, static_cast<qint64>(kBytes));
    EXPECT_GE(first.todayProxyDown, static_cast<qint64>(kBytes));
    EXPECT_EQ(first.totalDirect, 0);

    // With no new bytes the next recording adds nothing; a second transfer adds only its own bytes.
    tick();
    ASSERT_TRUE(test::spinUntil([&] { return !m_recorder->isBusy(); }));
    EXPECT_EQ(m_revision->value(), 1);
    ASSERT_TRUE(relayThroughCore(core.mixedPort(), kBytes));
    tick();
    ASSERT_TRUE(test::spinUntil([&] { return m_revision->value() == 2 && !m_recorder->isBusy(); }));
    const TrafficSummary second = m_store->summary();
    // The core's counters keep growing, so counting the second report in full would add at least
    // 400000 bytes. A growth from 200000 to below 400000 shows that only the difference was added.
    EXPECT_GE(second.todayProxyUp - first.todayProxyUp, static_cast<qint64>(kBytes));
    EXPECT_LT(second.todayProxyUp - first.todayProxyUp, static_cast<qint64>(2 * kBytes));

    const std::vector<TrafficUsageItem> top = m_store->topNodes();
    ASSERT_EQ(top.size(), 1U);
    EXPECT_EQ(top[0].name, QStringLiteral("HK"));
    EXPECT_EQ(top[0].country, QStringLiteral("HK"));
    // One node carried everything on a single day, so its ranked bytes equal both proxy directions
    // of today together.
    EXPECT_EQ(top[0].bytes, second.todayProxyUp + second.todayProxyDown);
}

} // namespace
} // namespace vesk
