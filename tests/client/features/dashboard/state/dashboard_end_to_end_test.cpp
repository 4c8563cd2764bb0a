// The connection engine's live figures over the app's own providers, with real bytes through the stand-in
// core: the traffic history split by route, usage credited to the node that carried it, and a stored node
// whose link no longer translates.

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/traffic_history/traffic_history.h"
#include "client/features/dashboard/state/dashboard_providers.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/usage/traffic_providers.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

#include <QAuthenticator>
#include <QDate>
#include <QUuid>

#include <algorithm>
#include <atomic>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;
using test::spinUntil;

// A loopback page that trickles out for a few seconds, so its connection stays open across several
// connections reports and grows between them.
class SlowOrigin {
public:
    explicit SlowOrigin(int chunks)
    {
        m_server.Get("/slow", [chunks](const httplib::Request &, httplib::Response &response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [chunks, sent = 0](size_t, httplib::DataSink &sink) mutable {
                    if (sent == chunks) {
                        sink.done();
                        return true;
                    }
                    std::this_thread::sleep_for(100ms);
                    const std::string chunk(64 * 1024, 's');
                    ++sent;
                    return sink.write(chunk.data(), chunk.size());
                });
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~SlowOrigin()
    {
        m_server.stop();
        m_thread.join();
    }
    QString url() const { return u"http://127.0.0.1:%1/slow"_s.arg(m_port); }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// Starts a GET of `url` through the HTTP proxy at 127.0.0.1:`port` (with basic credentials when given).
QNetworkReply *startThrough(QNetworkAccessManager &network, const QString &url, qint64 port,
    const std::optional<ListenerCredentials> &credentials = std::nullopt)
{
    QNetworkProxy proxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, static_cast<quint16>(port));
    if (credentials) {
        proxy.setUser(credentials->username);
        proxy.setPassword(credentials->password);
    }
    network.setProxy(proxy);
    QNetworkRequest request { QUrl(url) };
    request.setTransferTimeout(30000);
    return network.get(request);
}

class DashboardEndToEndTest : public test::ConnectionFixture {
protected:
    // Usage counted today for the node (up plus down), as the recorder stored it.
    qint64 todayUsage(const Node &node)
    {
        const std::optional<Json> record = setting(u"desktop_traffic_usage_v2"_s);
        if (!record) {
            return 0;
        }
        const std::string day = QDate::currentDate().toString(u"yyyy-MM-dd"_s).toStdString();
        const Json entry = record->value("days", Json::object())
                               .value(day, Json::object())
                               .value("nodes", Json::object())
                               .value(stableNodeUsageKey(node).toStdString(), Json::object());
        return entry.value("up", Json(0)).get<qint64>() + entry.value("down", Json(0)).get<qint64>();
    }

    std::vector<Node> importLinks(const QStringList &links)
    {
        std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
        runTask(nodes->loaded());
        EXPECT_EQ(runTask(nodes->importNodes(links.join(u'\n'), QString())), links.size());
        return nodes->nodes();
    }
};

TEST_F(DashboardEndToEndTest, TheLiveHistoryFillsFromTheConnectionsReportSplitByRoute)
{
    const std::shared_ptr<TrafficHistoryNotifier> history = m_container->read(trafficHistoryProvider);
    const std::shared_ptr<DashboardVmNotifier> vm = m_container->read(dashboardVmProvider);
    EXPECT_EQ(vm->value().status, MihomoStatus::disconnected);

    SlowOrigin origin(40); // 2.5 MiB over about four seconds, each way
    importNodes({ u"Alpha"_s }, 9);
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(vm->value().status, MihomoStatus::connected);
    EXPECT_EQ(vm->value().sourceName, u"Alpha"_s);

    // One download through the mixed port (the group "Proxy") and one through the map-source listener,
    // which goes out directly.
    const std::optional<qint64> directPort = m_container->read(sourceGeoProxyPortProvider)->value();
    const std::optional<ListenerCredentials> directLogin
        = m_container->read(sourceGeoProxyCredentialsProvider)->value();
    ASSERT_TRUE(directPort && directLogin);
    QNetworkAccessManager proxied;
    QNetworkAccessManager direct;
    QNetworkReply *viaProxy = startThrough(proxied, origin.url(), m_mixedPort);
    QNetworkReply *viaDirect = startThrough(direct, origin.url(), *directPort, directLogin);
    ASSERT_TRUE(spinUntil([&] { return viaProxy->isFinished() && viaDirect->isFinished(); }, 60s));
    EXPECT_EQ(viaProxy->error(), QNetworkReply::NoError) << viaProxy->errorString().toStdString();
    EXPECT_EQ(viaDirect->error(), QNetworkReply::NoError) << viaDirect->errorString().toStdString();
    EXPECT_EQ(viaProxy->readAll().size(), 40 * 64 * 1024);
    EXPECT_EQ(viaDirect->readAll().size(), 40 * 64 * 1024);

    const TrafficHistory filled = history->history();
    ASSERT_EQ(filled.direct.size(), 60U);
    ASSERT_TRUE(filled.sampledAt);
    const double peakProxy = *std::max_element(filled.proxyDownload.begin(), filled.proxyDownload.end());
    const double peakDirect = *std::max_element(filled.direct.begin(), filled.direct.end());
    EXPECT_GT(peakProxy, 0.05) << "the proxied download shows as proxied";
    EXPECT_GT(peakDirect, 0.05) << "the direct download shows as direct";
    for (std::size_t i = 0; i < filled.proxy.size(); ++i) {
        EXPECT_DOUBLE_EQ(filled.proxy[i], filled.proxyUpload[i] + filled.proxyDownload[i]);
    }
    EXPECT_GT(filled.peak(), 0.0);

    runTask(m_controller->disconnect());
    EXPECT_EQ(history->history(), TrafficHistory::empty()) << "disconnect starts the history again";
    EXPECT_EQ(vm->value().status, MihomoStatus::disconnected);
    viaProxy->deleteLater();
    viaDirect->deleteLater();
}

TEST_F(DashboardEndToEndTest, TwoNodesOfOneNameEachCountTheirOwnUsage)
{
    const std::string small(300 * 1024, 'a');
    const std::string large(700 * 1024, 'b');
    test::OriginServer first(small);
    test::OriginServer second(large);
    const std::vector<Node> nodes = importLinks(
        { u"trojan://pw-one@127.0.0.1:9?sni=localhost#HK"_s, u"trojan://pw-two@127.0.0.1:9?sni=localhost#HK"_s });
    ASSERT_EQ(nodes.size(), 2U);
    const Node one = nodes[0];
    const Node two = nodes[1];
    ASSERT_EQ(one.name, two.name);
    m_container->read(trafficRecorderProvider); // the app starts the recorder at tray initialisation

    runTask(m_controller->selectNode(one));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(runTask(test::fetchThrough(first.url(), systemProxyServer())), QByteArray::fromStdString(small));
    ASSERT_TRUE(spinUntil([&] { return todayUsage(one) >= qint64(small.size()); }, 20s)) << todayUsage(one);
    const qint64 oneAfterFirst = todayUsage(one);

    runTask(m_controller->selectNode(two)); // switched while connected
    EXPECT_EQ(runTask(test::fetchThrough(second.url(), systemProxyServer())), QByteArray::fromStdString(large));
    ASSERT_TRUE(spinUntil([&] { return todayUsage(two) >= qint64(large.size()); }, 20s)) << todayUsage(two);
    EXPECT_LT(todayUsage(two), qint64(large.size() + small.size())) << "the first node's bytes are not the second's";
    EXPECT_LT(todayUsage(one) - oneAfterFirst, qint64(large.size())) << "the second node's bytes are not the first's";
}

TEST_F(DashboardEndToEndTest, AStoredLinkThatNoLongerTranslatesIsRefusedAsTheChosenFrontProxy)
{
    EXPECT_THROW(
        runTask(m_container->read(nodesProvider)->addNode(u"vless://host:443"_s, QString())), NodeLinkParseException);
    importNodes({ u"Alpha"_s, u"Beta"_s }, 9);

    // A box that already holds such a node, written by an older version.
    Json stored = *m_store->box(u"nodes_cache"_s)->get(u"nodes"_s);
    Node broken;
    broken.id = 77;
    broken.name = u"Old"_s;
    broken.link = u"vless://host:443"_s;
    broken.server = u"host"_s;
    broken.port = 443;
    broken.protocol = NodeProtocol::vlessVision;
    stored.insert(stored.begin() + 1, broken.toJson());
    runTask(m_store->box(u"nodes_cache"_s)->put(u"nodes"_s, stored));
    std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
    runTask(nodes->refresh());
    ASSERT_EQ(nodes->nodes().size(), 3U);

    // Beta behind the old node as its front proxy: the user chose that exit path, so the connect fails naming
    // the node instead of going out through Beta alone.
    runTask(m_controller->selectNode(node(u"Beta"_s)));
    runTask(m_controller->setFrontProxy(nodes->nodes()[1]));
    ASSERT_EQ(m_container->read(currentFrontProxyNodeIdProvider)->value(), std::optional<qint64>(77));
    QString refusal;
    try {
        runTask(m_controller->connect());
    } catch (const AppException &error) {
        refusal = error.message();
    }
    EXPECT_TRUE(refusal.contains(u"\"Old\""_s)) << refusal.toStdString();
    EXPECT_NE(status(), MihomoStatus::connected);

    // Without it, Beta connects on its own; the old node stays stored and out of the build.
    runTask(m_controller->setFrontProxy(std::nullopt));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);

    const Json config = runningConfig();
    ASSERT_EQ(config["proxies"].size(), 1U) << config["proxies"].dump();
    EXPECT_EQ(config["proxies"][0]["name"], "Beta");
    EXPECT_FALSE(config["proxies"][0].contains("dialer-proxy"));
    // Usage and the exit map still pair the running proxy with its node.
    EXPECT_EQ(m_container->read(activeProxyNodeIdsProvider)->value(),
        (std::map<QString, qint64> { { u"Beta"_s, node(u"Beta"_s).id } }));
    const std::string page(200 * 1024, 'c');
    test::OriginServer origin(page);
    m_container->read(trafficRecorderProvider);
    EXPECT_EQ(runTask(test::fetchThrough(origin.url(), systemProxyServer())), QByteArray::fromStdString(page));
    EXPECT_TRUE(spinUntil([&] { return todayUsage(node(u"Beta"_s)) >= qint64(page.size()); }, 20s));
}

} // namespace
} // namespace vesk
