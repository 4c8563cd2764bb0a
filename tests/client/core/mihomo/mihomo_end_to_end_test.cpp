// The whole road with the stand-in core: configuration, start through the bridge, a selection, real bytes
// through the mixed port, live traffic, a process-rule push, stop; the system proxy over the registry layer,
// set while connected and restored after stop, also after a crash of the app side.

#include "tests/support/origin_server.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/platform/json_file_registry.h"
#include "client/platform/system_proxy.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <QCoro/QCoroNetworkReply>

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

namespace vesk {
namespace {

using test::OriginServer;
using namespace std::chrono_literals;

// The address is taken by value because the coroutine suspends: a reference could outlive the
// caller's string.
QCoro::Task<QByteArray> fetchThroughProxy(QString url, int proxyPort)
{
    // Lives in the coroutine frame, so it lasts across the wait below.
    QNetworkAccessManager network;
    network.setProxy(
        QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(proxyPort)));
    QNetworkRequest request { QUrl(url) };
    // Asks for an uncompressed body, so the size received can be compared with the size of the
    // page.
    request.setRawHeader("Accept-Encoding", "identity");
    QNetworkReply *reply = network.get(request);
    auto waiter = qCoro(reply);
    // Network errors are not raised here; a failed request shows up as a short or empty body,
    // which the caller's size check catches.
    co_await waiter.waitForFinished();
    const QByteArray body = reply->readAll();
    reply->deleteLater();
    co_return body;
}

// Reads the byte counter of one outbound. An outbound without an entry yet counts as 0, and
// contains() comes first because a const Json cannot insert a missing key.
qint64 downloadOf(const Json &connections, const std::string &outbound)
{
    const Json &counters = connections["veskTraffic"]["outbounds"];
    return counters.contains(outbound) ? counters[outbound]["download"].get<qint64>() : 0;
}

class EndToEndTest : public ::testing::Test {
protected:
    EndToEndTest()
        : m_mixedPort(test::freePort())
        , m_apiPort(test::freePort())
        , m_registry(
              std::make_shared<platform::JsonFileRegistry>(m_dir.filePath(QStringLiteral("registry")).toStdString()))
        , m_settings(m_registry, [this] { ++m_notices; })
    {
        // A distinctive earlier setting, switched off, so the tests can tell a true restore from
        // merely clearing the proxy.
        m_settings.write("ProxyEnable", 0);
        m_settings.write("ProxyServer", "corp.example:3128");
    }

    // One run of the app's side: its system proxy and its bridge, over the same registry and folder.
    struct AppSide {
        // Shared because the bridge's callbacks hold it too.
        std::shared_ptr<WindowsSystemProxy> systemProxy;
        std::unique_ptr<MihomoBridge> bridge;
    };
    // Can be called again within a test to act as the next run of the app: the objects are new,
    // while the registry, folder, ports and runner stay those of the fixture.
    AppSide launchApp()
    {
        AppSide app;
        app.systemProxy = std::make_shared<WindowsSystemProxy>(m_mixedPort, m_settings);
        MihomoBridge::Options options;
        options.api = std::make_shared<MihomoControllerApi>(m_apiPort, QString::fromStdString(test::kSecret));
        // A plain pointer into the fixture, which outlives the AppSide objects local to a test.
        options.messenger = &m_runner.appEnd();
        options.log = m_log.recorder();
        // The callbacks capture this copy of the pointer and not app, which is a local that leaves
        // the function on return.
        auto proxy = app.systemProxy;
        options.disableSystemProxy = [proxy] { return proxy->disable(); };
        options.verifySystemProxy = [proxy](bool repair) { return proxy->verifyApplied(repair); };
        options.killSwitchEnabled = [] { return false; };
        options.findExecutable = [] { return std::optional<QString>(test::standinPath()); };
        options.workingFolder = m_dir.filePath(QStringLiteral("mihomo"));
        app.bridge = std::make_unique<MihomoBridge>(std::move(options));
        return app;
    }

    int m_mixedPort;
    int m_apiPort;
    // Declaration order is initialisation order: the registry's path needs m_dir, and m_settings
    // needs m_registry, so keep these three in this sequence.
    QTemporaryDir m_dir;
    std::shared_ptr<platform::JsonFileRegistry> m_registry;
    RegistryProxySettings m_settings;
    int m_notices = 0;
    test::FakeRunner m_runner;
    test::LogLines m_log;
};

TEST_F(EndToEndTest, ConnectsCarriesBytesUpdatesAndRestores)
{
    // 256 KiB, that is 262144 bytes, which the fetched size and the counter are checked against.
    const std::string page(256 * 1024, 'v');
    OriginServer origin(page);
    AppSide app = launchApp();
    MihomoBridge &bridge = *app.bridge;
    const Json config = test::standinConfig(m_mixedPort, m_apiPort);

    test::runTask(bridge.start(test::configText(config)));
    ASSERT_EQ(bridge.state().value().status(), MihomoStatus::connected);
    // The download must then be counted under JP, which shows that the selection really steers the
    // traffic.
    test::runTask(bridge.selectProxy(QStringLiteral("JP")));
    // The test switches the system proxy on itself; the bridge was given only the callbacks to
    // disable and verify it.
    test::runTask(app.systemProxy->enable(QStringLiteral("127.0.0.1"), m_mixedPort));
    EXPECT_EQ(m_settings.read("ProxyServer"), "127.0.0.1:" + std::to_string(m_mixedPort));
    EXPECT_EQ(m_settings.read("ProxyEnable"), 1);

    // The counter is cumulative, so the check further down uses the growth since this point.
    const qint64 before = downloadOf(test::runTask(bridge.api().getConnections()), "JP");
    std::vector<TrafficStats> samples;
    // Connected before the fetch, so a sample raised during the download is not missed.
    QObject::connect(
        &bridge.traffic(), &Notifier::changed, &bridge.traffic(), [&] { samples.push_back(bridge.traffic().value()); });
    const QByteArray fetched = test::runTask(fetchThroughProxy(origin.url(), m_mixedPort));
    EXPECT_EQ(fetched.size(), static_cast<qsizetype>(page.size()));
    const Json connections = test::runTask(bridge.api().getConnections());
    EXPECT_EQ(connections["veskTraffic"]["version"], 1);
    // At least the page size, since the counter may include more than the body, such as response
    // headers.
    EXPECT_GE(downloadOf(connections, "JP") - before, static_cast<qint64>(page.size()));
    // Samples arrive on their own schedule, so the one showing the download may come after the
    // fetch has finished.
    EXPECT_TRUE(test::spinUntil([&] {
        return std::any_of(samples.begin(), samples.end(), [](const TrafficStats &sample) { return sample.down > 0; });
    })) << "no traffic sample showed the download";

    // New process rules reach the running core without a restart.
    const qint64 pid = bridge.runtime().processId();
    test::runTask(bridge.updateProcessRules({ QStringLiteral("PROCESS-NAME,game.exe,DIRECT") }));
    EXPECT_EQ(bridge.state().value().status(), MihomoStatus::connected);
    EXPECT_EQ(bridge.runtime().processId(), pid);
    // The pushed rule lands at index 2, the third place, so the two rules ahead of it keep their
    // precedence.
    EXPECT_EQ(Json::parse(bridge.currentConfig()->toStdString())["rules"][2], "PROCESS-NAME,game.exe,DIRECT");
    // The earlier selection must survive the rule update.
    EXPECT_EQ(test::runTask(bridge.getProxies())["Proxy"]["now"], "JP");
    EXPECT_NO_THROW(test::runTask(app.systemProxy->verifyApplied()));

    // Stopping also gives the system proxy back, through the disableSystemProxy callback; the test
    // makes no call of its own for that.
    test::runTask(bridge.stop());
    EXPECT_EQ(bridge.state().value().status(), MihomoStatus::disconnected);
    EXPECT_FALSE(bridge.runtime().isRunning());
    EXPECT_EQ(m_settings.read("ProxyServer"), "corp.example:3128");
    EXPECT_EQ(m_settings.read("ProxyEnable"), 0);
    // This value exists while the proxy is taken over and is gone once the old settings are back.
    EXPECT_TRUE(m_settings.read("VeskProxySession").is_null());
    // The counter is not reset during the test, so 2 is the total since the fixture was built.
    EXPECT_EQ(m_notices, 2);
}

TEST_F(EndToEndTest, ACrashLeavesTheProxySetAndTheNextStartRestoresIt)
{
    {
        AppSide app = launchApp();
        test::runTask(app.bridge->start(test::configText(test::standinConfig(m_mixedPort, m_apiPort))));
        test::runTask(app.systemProxy->enable(QStringLiteral("127.0.0.1"), m_mixedPort));
        // The app side ends here without its shutdown: the runner's job object ends the core.
    }
    // Nothing has called disable, so the registry still points at the mixed port of a core that is
    // gone.
    EXPECT_EQ(m_settings.read("ProxyServer"), "127.0.0.1:" + std::to_string(m_mixedPort));
    EXPECT_EQ(m_settings.read("ProxyEnable"), 1);
    EXPECT_FALSE(m_settings.read("VeskProxySession").is_null());

    // The new proxy object shares no memory with the first one; the earlier settings have to come
    // from what was stored outside it.
    AppSide next = launchApp();
    // Recovery works without starting the bridge first.
    test::runTask(next.systemProxy->recoverStaleProxy());
    EXPECT_EQ(m_settings.read("ProxyServer"), "corp.example:3128");
    EXPECT_EQ(m_settings.read("ProxyEnable"), 0);
    EXPECT_TRUE(m_settings.read("VeskProxySession").is_null());
}

TEST_F(EndToEndTest, ACoreThatKeepsEndingEndsTheConnectionAndGivesTheProxyBack)
{
    // Every core ends 2 s after its start, the restarted ones too.
    test::ScopedEnvironment environment({ { "STANDIN_EXIT_AFTER_MS", "2000" } });
    AppSide app = launchApp();
    MihomoBridge &bridge = *app.bridge;
    QElapsedTimer elapsed;
    // Timing starts before the first launch, so the limit below covers every run and restart.
    elapsed.start();
    test::runTask(bridge.start(test::configText(test::standinConfig(m_mixedPort, m_apiPort))));
    test::runTask(app.systemProxy->enable(QStringLiteral("127.0.0.1"), m_mixedPort));

    // Until the fatal clean-up has run to its end.
    ASSERT_TRUE(test::spinUntil(
        [&] { return bridge.state().value().status() == MihomoStatus::error && !bridge.currentConfig(); }, 120s))
        << m_log.lines.join(QLatin1Char('\n')).toStdString();
    // Four runs of 2 s take about 8 s, which leaves the rest of the time for restarts and
    // clean-up.
    EXPECT_LT(elapsed.elapsed(), 120000) << "within the two minutes the exits are counted over";
    EXPECT_EQ(bridge.state().value().errorMessage(), QStringLiteral("Mihomo 内核反复退出"));
    // The first start and three restarts; the fourth exit ends the connection.
    EXPECT_EQ(m_log.lines.filter(QStringLiteral("Core started pid=")).size(), 4);
    // The reason shown in the state must also reach the log.
    EXPECT_TRUE(m_log.contains(QStringLiteral("Connection stopped: Mihomo 内核反复退出")));
    EXPECT_FALSE(bridge.runtime().isRunning());
    // No stop() was called here: the bridge's own clean-up after the last exit restored the proxy.
    EXPECT_EQ(m_settings.read("ProxyServer"), "corp.example:3128");
    EXPECT_EQ(m_settings.read("ProxyEnable"), 0);
    EXPECT_TRUE(m_settings.read("VeskProxySession").is_null());
}

} // namespace
} // namespace vesk
