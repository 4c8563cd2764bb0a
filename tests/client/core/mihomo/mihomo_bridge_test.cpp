#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/process_rule_merge.h"
#include "client/core/mihomo/state/mihomo_errors.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Counts what the bridge asks of its health monitor.
class CountingMonitor final : public BridgeHealthMonitor {
public:
    void start() override { ++starts; }
    // A body without co_return would not be a coroutine and would have no task to return; this one
    // finishes as soon as it is called.
    QCoro::Task<> stop() override
    {
        ++stops;
        co_return;
    }
    QCoro::Task<> checkAtOnce() override
    {
        ++immediateChecks;
        co_return;
    }
    int starts = 0;
    int stops = 0;
    int immediateChecks = 0;
};

// Owns everything a bridge under test is connected to. The flags and counters at its end are
// reached by the bridge's callbacks through `this`, so a test can change them after the bridge is
// built.
class BridgeTest : public ::testing::Test {
protected:
    BridgeTest()
        : m_mixedPort(test::freePort())
        , m_apiPort(test::freePort())
    {
        // The active language is set statically and outlives a test, so it is set again for each
        // one; several tests compare exact English messages.
        AppI18n::setActiveLanguage(QStringLiteral("en"));
    }
    ~BridgeTest() override
    {
        // A failed ASSERT can leave a test with the core still running. It is stopped here, while
        // the members used by the bridge's callbacks still exist. The pointer is null in a test
        // that made no bridge.
        if (m_bridge && m_bridge->runtime().isRunning()) {
            test::runTask(m_bridge->runtime().stop());
        }
    }

    // Builds a bridge and stores it in place of the previous one, so a reference from an earlier
    // call dangles. Readiness is checked readinessRounds times 100 ms apart: 48 rounds give about
    // 4.8 s, 30 give 3 s. Passing nullopt as the executable plays an installation without a core.
    MihomoBridge &bridge(int readinessRounds = 48, std::optional<QString> executable = test::standinPath())
    {
        m_api = std::make_shared<MihomoControllerApi>(m_apiPort, QString::fromStdString(test::kSecret));
        MihomoBridge::Options options;
        options.api = m_api;
        options.log = m_log.recorder();
        options.messenger = &m_runner.appEnd();
        options.disableSystemProxy = [this]() -> QCoro::Task<> {
            // Counted before the possible throw, so failed attempts are in the number too.
            ++m_proxyDisables;
            if (m_proxyDisableFails) {
                throw StateError(QStringLiteral("registry locked"));
            }
            co_return;
        };
        // Reads the flag at the time of the call; a copy taken here would miss a later change by
        // the test.
        options.killSwitchEnabled = [this] { return m_killSwitch; };
        // Captured by copy, because the parameter is gone once bridge() has returned.
        options.findExecutable = [executable] { return executable; };
        options.workingFolder = m_dir.filePath(QStringLiteral("mihomo"));
        options.readinessRounds = readinessRounds;
        options.readinessInterval = 100ms;
        m_bridge = std::make_unique<MihomoBridge>(std::move(options));
        m_bridge->setHealthMonitor(m_monitor);
        // The state notifier is both sender and context, so the connection ends with its bridge
        // and a replaced bridge adds nothing more to m_statuses.
        QObject::connect(&m_bridge->state(), &Notifier::changed, &m_bridge->state(),
            [this] { m_statuses.push_back(m_bridge->state().value().status()); });
        return *m_bridge;
    }
    Json config() const { return test::standinConfig(m_mixedPort, m_apiPort); }
    QString text(const Json &config) const { return test::configText(config); }
    // Runs a start that is expected to fail and returns the message of its MihomoException. An
    // exception of another type passes through to the test. If the start succeeds, a failure is
    // recorded and the empty result makes the caller's message checks fail as well.
    QString startFailure(const Json &configuration)
    {
        try {
            test::runTask(m_bridge->start(text(configuration)));
        } catch (const MihomoException &error) {
            return error.message();
        }
        ADD_FAILURE() << "the start did not fail";
        return {};
    }

    int m_mixedPort;
    int m_apiPort;
    QTemporaryDir m_dir;
    test::FakeRunner m_runner;
    test::LogLines m_log;
    std::shared_ptr<MihomoControllerApi> m_api;
    std::shared_ptr<CountingMonitor> m_monitor = std::make_shared<CountingMonitor>();
    // Declared after the folder, runner, log and monitor, so it is destroyed before them; its
    // options hold a pointer into the runner.
    std::unique_ptr<MihomoBridge> m_bridge;
    std::vector<MihomoStatus> m_statuses;
    bool m_killSwitch = false;
    bool m_proxyDisableFails = false;
    int m_proxyDisables = 0;
};

TEST_F(BridgeTest, StartsSelectsVerifiesAndStops)
{
    test::ScopedEnvironment environment({ { "STANDIN_VERSION", "v1.19-test" }, { "STANDIN_DELAYS", "HK=40,JP=60" } });
    MihomoBridge &core = bridge();
    test::runTask(core.start(text(config())));
    const MihomoState &connected = core.state().value();
    EXPECT_EQ(connected.status(), MihomoStatus::connected);
    EXPECT_EQ(connected.version(), QStringLiteral("v1.19-test"));
    EXPECT_TRUE(connected.connectedSince().has_value());
    EXPECT_FALSE(connected.tunEnabled());
    EXPECT_EQ(m_statuses, (std::vector { MihomoStatus::connecting, MihomoStatus::connected }));
    // With neither TUN nor kill switch, the start still sends the runner one call, a disable.
    EXPECT_EQ(m_runner.tunMethods(), QStringList { QStringLiteral("disable") });
    EXPECT_EQ(m_monitor->starts, 1);
    EXPECT_TRUE(core.trafficStreamActive());
    EXPECT_TRUE(m_log.contains(QStringLiteral("INFO [connection] connecting -> connected")));

    test::runTask(core.selectProxy(QStringLiteral("JP")));
    EXPECT_EQ(test::runTask(core.getProxies())["Proxy"]["now"], "JP");
    EXPECT_EQ(core.selections(),
        (std::vector<std::pair<QString, QString>> { { QStringLiteral("Proxy"), QStringLiteral("JP") } }));
    EXPECT_EQ(test::runTask(core.verifySelectedConnection()), 60);
    // The count was 1 after the start; selecting and verifying brought it to 3. The verification
    // after the stop returns -1 and must leave it at 3.
    EXPECT_EQ(m_monitor->starts, 3);

    int samples = 0;
    QObject::connect(&core.traffic(), &Notifier::changed, &core.traffic(), [&samples] { ++samples; });
    // Traffic samples arrive through the event loop, so the test has to keep it turning until one
    // is there.
    EXPECT_TRUE(test::spinUntil([&] { return samples > 0; }));

    test::runTask(core.stop());
    EXPECT_EQ(core.state().value().status(), MihomoStatus::disconnected);
    EXPECT_FALSE(core.runtime().isRunning());
    EXPECT_FALSE(core.currentConfig().has_value());
    EXPECT_EQ(m_proxyDisables, 1);
    EXPECT_EQ(m_runner.tunMethods().last(), QStringLiteral("disable"));
    EXPECT_EQ(m_statuses.back(), MihomoStatus::disconnected);
    // The last two entries show the order of a stop: disconnecting is published first,
    // disconnected at the end.
    EXPECT_EQ(m_statuses[m_statuses.size() - 2], MihomoStatus::disconnecting);
    EXPECT_EQ(test::runTask(core.verifySelectedConnection()), -1);
    EXPECT_EQ(m_monitor->starts, 3);
}

TEST_F(BridgeTest, EachCoreFailureEndsInItsError)
{
    // A readiness window of 3 s: the failures below are reported by the core itself within it, however slowly a
    // loaded machine starts the core (under wine on two busy processors 0.6 s was not always enough).
    MihomoBridge &core = bridge(30);
    {
        // Each case sets its variables in a block of its own, so they are gone before the next
        // start and the failures cannot mix.
        test::ScopedEnvironment environment({ { "STANDIN_BIND_ERROR", "mixed" } });
        const QString message = startFailure(config());
        EXPECT_TRUE(
            message.contains(QStringLiteral("Local proxy port 127.0.0.1:%1 is already in use").arg(m_mixedPort)))
            << message.toStdString();
        EXPECT_EQ(core.state().value().status(), MihomoStatus::error);
        // The state stores the message with the exception's type name in front, while message()
        // returns it without.
        EXPECT_EQ(core.state().value().errorMessage(), QStringLiteral("MihomoException: ") + message);
        EXPECT_FALSE(core.state().value().protectionActive());
        EXPECT_TRUE(m_log.contains(
            QStringLiteral("ERROR [connection] connecting -> error: MihomoException: Local proxy port")));
    }
    {
        test::ScopedEnvironment environment({ { "STANDIN_TUN_ERROR", "device busy" } });
        Json tun = config();
        tun["tun"] = { { "enable", true }, { "device", "Vesk" }, { "auto-route", true } };
        const QString message = startFailure(tun);
        EXPECT_TRUE(message.startsWith(QStringLiteral("TUN failed to start; traffic is not captured: ")))
            << message.toStdString();
    }
    {
        test::ScopedEnvironment environment(
            { { "STANDIN_EXIT_AFTER_MS", "0" }, { "STANDIN_EXIT_MESSAGE", "config broke" } });
        const QString message = startFailure(config());
        EXPECT_TRUE(message.contains(QStringLiteral("config broke"))) << message.toStdString();
        EXPECT_TRUE(message.contains(QStringLiteral("Mihomo exited with code 1")));
    }
    {
        // Ready only after the readiness window (30 checks 100 ms apart) has passed.
        test::ScopedEnvironment environment({ { "STANDIN_READY_DELAY_MS", "8000" } });
        const QString message = startFailure(config());
        EXPECT_FALSE(message.isEmpty());
        EXPECT_FALSE(core.runtime().isRunning());
    }
    EXPECT_EQ(core.state().value().status(), MihomoStatus::error);
    EXPECT_FALSE(core.currentConfig().has_value());
    // Each of the four failed starts gave the system proxy back once, as the kill switch is off
    // here.
    EXPECT_EQ(m_proxyDisables, 4);
}

TEST_F(BridgeTest, AnAddressTakenBeforeTheCoreListensIsReplacedByTheCallersWhileStillConnecting)
{
    MihomoBridge &core = bridge(30);
    // Another program holds the port, as one that took it between the caller's pick and the core's bind.
    QTcpServer other;
    ASSERT_TRUE(other.listen(QHostAddress(QHostAddress::LocalHost), 0));
    const QString taken = QStringLiteral("127.0.0.1:%1").arg(other.serverPort());
    // Builds the whole configuration text again for a given port, because replace() has to hand
    // back a complete configuration and not just a new port.
    const auto withListenerOn = [this](int port) {
        Json configuration = config();
        configuration["listeners"].push_back(
            { { "name", "vesk-speed-test" }, { "type", "http" }, { "listen", "127.0.0.1" }, { "port", port } });
        return text(configuration);
    };
    const int freeOne = test::freePort();
    QStringList asked;
    MihomoBridge::TakenAddressHandler mine;
    // picked() tells the bridge whether the taken address was the caller's own choice; if so,
    // replace() is asked for another configuration.
    mine.picked = [](const QString &) { return true; };
    mine.replace = [&](const QString &address) {
        asked << address;
        return withListenerOn(freeOne);
    };
    test::runTask(core.start(withListenerOn(other.serverPort()), mine));
    EXPECT_EQ(asked, QStringList { taken });
    // The retry does not show in the states: no error and no second connecting is published
    // between the two.
    EXPECT_EQ(m_statuses, (std::vector { MihomoStatus::connecting, MihomoStatus::connected }));
    EXPECT_EQ(core.currentConfig(), withListenerOn(freeOne));
    EXPECT_TRUE(m_log.contains(
        QStringLiteral("INFO [connection] Port %1 was taken before the core could listen on it").arg(taken)));
    // A connection to the new port proves that the core listens there, beyond what the stored
    // configuration says.
    QTcpSocket client;
    client.connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(freeOne));
    EXPECT_TRUE(client.waitForConnected(5000)) << "the core listens on the new port";
    client.abort();
    test::runTask(core.stop());

    // The caller's ports are tried a few times, and when each was taken the start fails saying that no free port
    // was found (no other program the user could close is to blame); an address the caller did not pick fails at
    // once with the core's own report.
    for (const bool picked : { true, false }) {
        int replaced = 0;
        MihomoBridge::TakenAddressHandler handler;
        handler.picked = [picked](const QString &) { return picked; };
        handler.replace = [&](const QString &) {
            ++replaced;
            // Hands back the same occupied port, so every retry fails again and `replaced` counts
            // up to the limit. When the address was not picked by the caller, it has to stay 0.
            return withListenerOn(other.serverPort());
        };
        QString message;
        try {
            test::runTask(core.start(withListenerOn(other.serverPort()), handler));
        } catch (const MihomoException &error) {
            message = error.message();
        }
        EXPECT_EQ(replaced, picked ? MihomoBridge::kTakenAddressRetries : 0);
        EXPECT_EQ(message,
            picked ? QStringLiteral("Vesk could not find a free local port. Please retry.")
                   : QStringLiteral("Local proxy port %1 is already in use. Close the previous Vesk instance or the "
                                    "program using this port and retry.")
                         .arg(taken));
        EXPECT_EQ(core.state().value().status(), MihomoStatus::error);
        // Only the end is compared, since the state's text starts with the exception's type name.
        EXPECT_TRUE(core.state().value().errorMessage().value_or(QString()).endsWith(message))
            << core.state().value().errorMessage().value_or(QString()).toStdString();
        EXPECT_FALSE(core.runtime().isRunning());
    }
    // In Chinese, the same pair's other half.
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    MihomoBridge::TakenAddressHandler always;
    always.picked = [](const QString &) { return true; };
    always.replace = [&](const QString &) { return withListenerOn(other.serverPort()); };
    try {
        // The bridge was built while English was active, yet the message is Chinese: the text
        // follows the language in force when the start fails.
        test::runTask(core.start(withListenerOn(other.serverPort()), always));
        ADD_FAILURE() << "the start passed";
    } catch (const MihomoException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Vesk 未能找到空闲的本地端口，请重试。"));
    }
    AppI18n::setActiveLanguage(QStringLiteral("en"));
}

TEST_F(BridgeTest, KillSwitchBlocksBeforeTheCoreAndKeepsTheBlockAfterAFailure)
{
    m_killSwitch = true;
    MihomoBridge &core = bridge();
    test::ScopedEnvironment environment({ { "STANDIN_BIND_ERROR", "controller" } });
    startFailure(config());
    ASSERT_FALSE(m_runner.tunCalls.empty());
    // The block is requested before anything else, so a core that then fails to start leaves
    // traffic blocked.
    EXPECT_EQ(m_runner.tunMethods().first(), QStringLiteral("enable+block"));
    EXPECT_EQ(m_runner.tunCalls[0].arguments.toMap().find("corePath")->toString(), test::standinPath().toStdString());
    // With the kill switch on, a failed start neither lifts the block nor gives the system proxy
    // back; both wait for refreshProtection() below or another release.
    EXPECT_EQ(m_runner.tunMethods().count(QStringLiteral("disable")), 0);
    EXPECT_EQ(m_proxyDisables, 0);
    EXPECT_TRUE(core.state().value().protectionActive());
    EXPECT_EQ(core.state().value().status(), MihomoStatus::error);

    // The kill switch goes off while nothing runs: the block and the left system proxy go.
    m_killSwitch = false;
    test::runTask(core.refreshProtection());
    EXPECT_EQ(m_runner.tunMethods().last(), QStringLiteral("disable"));
    EXPECT_EQ(m_proxyDisables, 1);
    EXPECT_FALSE(core.state().value().protectionActive());
    // Lifting the protection clears its flag but keeps the error of the failed start visible.
    EXPECT_EQ(core.state().value().status(), MihomoStatus::error);
}

// The kill switch goes off in the error state while the system proxy cannot be given back: the block is
// released all the same, so the state must not claim it is still in force; the clean-up is reported and
// tried again until it succeeds.
TEST_F(BridgeTest, ReleasingTheBlockClearsTheProtectionFlagEvenWhenTheProxyCleanupFails)
{
    m_killSwitch = true;
    MihomoBridge &core = bridge();
    {
        test::ScopedEnvironment environment({ { "STANDIN_BIND_ERROR", "controller" } });
        startFailure(config());
    }
    ASSERT_TRUE(core.state().value().protectionActive());

    m_killSwitch = false;
    m_proxyDisableFails = true;
    // The proxy callback's StateError reaches the caller, but the runner has been told to disable
    // by then, as the next checks show.
    EXPECT_THROW(test::runTask(core.refreshProtection()), StateError);
    EXPECT_EQ(m_runner.tunMethods().last(), QStringLiteral("disable"));
    EXPECT_FALSE(core.guardBlocking());
    EXPECT_FALSE(core.state().value().protectionActive());
    EXPECT_EQ(core.state().value().status(), MihomoStatus::error);

    // Failed attempts are counted too, so the current number is the baseline and any rise after it
    // is a new try. That try comes through the event loop, which spinUntil keeps running for up to
    // 30 s.
    const int tries = m_proxyDisables;
    m_proxyDisableFails = false;
    EXPECT_TRUE(test::spinUntil([&] { return m_proxyDisables > tries; }, 30s)) << "the clean-up is tried again";
    EXPECT_FALSE(core.state().value().protectionActive());
}

TEST_F(BridgeTest, KillSwitchWithoutACoreReportsTheMissingCoreBeforeBlocking)
{
    m_killSwitch = true;
    bridge(48, std::nullopt);
    // The expected text is Chinese although the fixture made English active, so this message does
    // not follow the language.
    EXPECT_EQ(startFailure(config()), QStringLiteral("未找到 Mihomo 内核。请重新安装完整桌面包。"));
    // Other runner calls are allowed here; what must not happen is a block, since no core could
    // start to carry traffic behind it.
    EXPECT_TRUE(m_runner.tunCalls.empty() || m_runner.tunMethods().count(QStringLiteral("enable+block")) == 0);
    EXPECT_FALSE(m_bridge->state().value().protectionActive());
}

TEST_F(BridgeTest, TunIsGuardedWithItsDevice)
{
    MihomoBridge &core = bridge();
    Json tun = config();
    tun["tun"] = { { "enable", true }, { "device", "VeskTun" }, { "auto-route", true }, { "strict-route", false } };
    test::runTask(core.start(text(tun)));
    EXPECT_TRUE(core.state().value().tunEnabled());
    ASSERT_EQ(m_runner.tunCalls.size(), 1u);
    // The whole call is compared, so an additional argument would fail the test. TUN without the
    // kill switch uses this plain enable with the device name taken from the configuration.
    EXPECT_EQ(m_runner.tunCalls[0],
        (MethodCall {
            "enable", ChannelMap { { "corePath", test::standinPath().toStdString() }, { "device", "VeskTun" } } }));

    // Set while the core still runs, so the stop below also meets the runner's error and has to
    // finish without throwing. The next start then fails, with the runner's own message after the
    // bridge's prefix.
    m_runner.tunError = MethodError { "tun_guard_failed", "Windows UDP protection failed: 5", {} };
    test::runTask(core.stop());
    EXPECT_EQ(startFailure(tun),
        QStringLiteral("Unable to protect TUN against UDP bypass: Windows UDP protection failed: 5"));
}

TEST_F(BridgeTest, StopAlwaysEndsDisconnectedAndReportsTheProxyFailureAfterwards)
{
    MihomoBridge &core = bridge();
    test::runTask(core.start(text(config())));
    m_proxyDisableFails = true;
    // The proxy error is passed on to the caller, yet the checks below find the core stopped, the
    // guard disabled and the state disconnected. A caller must not read the exception as "still
    // connected".
    EXPECT_THROW(test::runTask(core.stop()), StateError);
    EXPECT_EQ(core.state().value().status(), MihomoStatus::disconnected);
    EXPECT_FALSE(core.runtime().isRunning());
    EXPECT_EQ(m_runner.tunMethods().last(), QStringLiteral("disable"));
}

TEST_F(BridgeTest, HotUpdatesNeedARunningCore)
{
    MihomoBridge &core = bridge();
    try {
        // A refused update without a core leaves the state at disconnected, checked at the end; it
        // must not turn into an error state.
        test::runTask(core.updateConfig(text(config())));
        FAIL() << "no error";
    } catch (const MihomoException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("mihomo 未运行，无法热更新"));
    }
    try {
        test::runTask(core.updateProcessRules({}));
        FAIL() << "no error";
    } catch (const MihomoException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Mihomo 未运行，规则将在下次连接时生效"));
    }
    EXPECT_EQ(core.state().value().status(), MihomoStatus::disconnected);
}

TEST_F(BridgeTest, ProcessRulesAreHotUpdatedAndARefusedPushKeepsTheConnection)
{
    MihomoBridge &core = bridge();
    test::runTask(core.start(text(config())));
    const QStringList lines { QStringLiteral("PROCESS-NAME,b.exe,DIRECT") };
    test::runTask(core.updateProcessRules(lines));
    EXPECT_EQ(core.state().value().status(), MihomoStatus::connected);
    // Index 2 because the overrides follow the two rules for the core itself, which take 0 and 1.
    EXPECT_EQ(Json::parse(core.currentConfig()->toStdString())["rules"][2], "PROCESS-NAME,b.exe,DIRECT");

    // The core refuses a rule aimed at a group it does not know.
    const QString before = *core.currentConfig();
    // Marks the end of the log so far, so that the warning searched for below must come from the
    // refused push.
    const int logged = m_log.lines.size();
    EXPECT_THROW(
        test::runTask(core.updateProcessRules({ QStringLiteral("PROCESS-NAME,c.exe,Nowhere") })), MihomoApiException);
    EXPECT_EQ(core.state().value().status(), MihomoStatus::connected);
    EXPECT_EQ(core.currentConfig(), before);
    {
        // Closed again at once: Windows replaces no file that is open without delete sharing.
        QFile file(*core.runtime().configPath());
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The file on disk has to hold the old text again as well, or it would disagree with the
        // configuration in memory.
        EXPECT_EQ(QString::fromUtf8(file.readAll()), before);
    }
    EXPECT_TRUE(m_log.lines.mid(logged)
                    .join(QLatin1Char('\n'))
                    .contains(QStringLiteral(
                        "WARNING [connection] Configuration update failed, restoring the previous configuration")));
    EXPECT_TRUE(core.runtime().isRunning());

    // A configuration without the boundary cannot take process rules.
    Json noBoundary = config();
    // Replaces the rules with a single one and so drops the boundary. The core accepts this
    // configuration; it is the following process rule update that is refused, and the connection
    // survives that.
    noBoundary["rules"] = { "MATCH,Proxy" };
    test::runTask(core.updateConfig(text(noBoundary)));
    try {
        test::runTask(core.updateProcessRules(lines));
        FAIL() << "no error";
    } catch (const MihomoException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("当前 Mihomo 配置缺少进程规则边界"));
    }
    EXPECT_EQ(core.state().value().status(), MihomoStatus::connected);
}

TEST_F(BridgeTest, AFailedHotUpdateEndsTheConnection)
{
    MihomoBridge &core = bridge();
    test::runTask(core.start(text(config())));
    Json broken = config();
    broken["rules"] = { "MATCH,Nowhere" };
    // Unlike a refused process rule push, which restores the previous configuration and stays
    // connected, a refused updateConfig() leaves the error state and a stopped core.
    EXPECT_THROW(test::runTask(core.updateConfig(text(broken))), MihomoApiException);
    EXPECT_EQ(core.state().value().status(), MihomoStatus::error);
    EXPECT_FALSE(core.runtime().isRunning());
}

TEST_F(BridgeTest, AStopDuringTheStartWinsAndTheStartPublishesNothing)
{
    // When the stop comes: this long after the core's launch, or (none) while the start waits for the runner to
    // set the guard of the ready core; and whether the kill switch's block is up.
    const struct {
        std::optional<std::chrono::milliseconds> delay;
        bool killSwitch;
    } rows[] = { { 0ms, false }, { 40ms, true }, { 150ms, false }, { 400ms, false }, { std::nullopt, false } };
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << "stop " << (row.delay ? row.delay->count() : -1) << " ms after the launch");
        m_killSwitch = row.killSwitch;
        // A fresh monitor for each row lets the check for zero starts speak of this row alone. It
        // has to be replaced before bridge() hands it over.
        m_monitor = std::make_shared<CountingMonitor>();
        m_statuses.clear();
        MihomoBridge &core = bridge();
        std::optional<QString> outcome;
        // The captures live in the lambda object, not in the coroutine, so `starting` has to
        // outlive the task it returns. It turns either result into text, which later shows how the
        // start ended.
        auto starting = [&core, &outcome, this]() -> QCoro::Task<> {
            try {
                co_await core.start(text(config()));
                outcome = QStringLiteral("connected");
            } catch (const MihomoException &error) {
                outcome = error.message();
            }
        };
        bool stopped = false;
        auto stopping = [&core, &stopped]() -> QCoro::Task<> {
            co_await core.stop();
            stopped = true;
        };
        // The runner is shared by the rows, so a new guard call is recognised by growth over this
        // number.
        const std::size_t guardCalls = m_runner.tunCalls.size();
        // In the row without a delay the runner's answers are held back, which keeps the start
        // suspended in its guard call until the stop has begun.
        m_runner.holdTunReplies = !row.delay;
        // A QCoro task begins running when it is called, up to its first suspension, so the start
        // is under way while the test goes on.
        QCoro::Task<> start = starting();
        ASSERT_TRUE(test::spinUntil([&core] { return core.runtime().hasProcess(); }));
        if (row.delay) {
            QElapsedTimer waited;
            waited.start();
            // Waits by turning the event loop, so the start advances meanwhile; a plain sleep
            // would freeze it. The limit lies 1 s beyond the delay, leaving the elapsed time to
            // end the wait.
            test::spinUntil([&] { return waited.elapsed() >= row.delay->count(); }, *row.delay + 1s);
        } else {
            ASSERT_TRUE(test::spinUntil([&] { return m_runner.tunCalls.size() > guardCalls; }));
        }
        QCoro::Task<> stop = stopping();
        // Released after the stop was called, so the held answer reaches a start that has already
        // been overtaken.
        m_runner.releaseTunReplies();
        ASSERT_TRUE(test::spinUntil([&] { return outcome.has_value() && stopped; }));

        const auto stopBegan = std::find(m_statuses.begin(), m_statuses.end(), MihomoStatus::disconnecting);
        ASSERT_NE(stopBegan, m_statuses.end());
        // From the first disconnecting on, a late connected, connecting or error from the
        // overtaken start would break the rule checked here.
        EXPECT_TRUE(std::all_of(stopBegan, m_statuses.end(), [](MihomoStatus status) {
            return status == MihomoStatus::disconnecting || status == MihomoStatus::disconnected;
        }));
        EXPECT_EQ(core.state().value().status(), MihomoStatus::disconnected);
        EXPECT_FALSE(core.runtime().isRunning());
        EXPECT_FALSE(core.trafficStreamActive());
        EXPECT_EQ(m_runner.tunMethods().last(), QStringLiteral("disable"));
        // With a long delay the start may finish before the stop comes, so "connected" is a valid
        // outcome. Otherwise it has to report the cancellation, without having started the monitor
        // or logged an error.
        if (*outcome != QStringLiteral("connected")) {
            EXPECT_EQ(*outcome, QStringLiteral("Mihomo 启动已取消"));
            EXPECT_EQ(m_monitor->starts, 0);
            EXPECT_FALSE(m_log.contains(QStringLiteral("-> error")));
        }
    }
}

TEST_F(BridgeTest, StateChangesAreLoggedOncePerChange)
{
    MihomoBridge &core = bridge();
    // setState() is called directly, so this test needs no core process.
    core.setState(MihomoState().copyWith({ .status = MihomoStatus::connected }));
    core.setState(
        core.state().value().copyWith({ .status = MihomoStatus::recovering, .errorMessage = QStringLiteral("lost") }));
    // Repeats the state just set: it notifies again but adds no log line, which gives three
    // statuses and two lines.
    core.setState(
        core.state().value().copyWith({ .status = MihomoStatus::recovering, .errorMessage = QStringLiteral("lost") }));
    EXPECT_EQ(m_log.lines,
        (QStringList { QStringLiteral("INFO [connection] disconnected -> connected"),
            QStringLiteral("WARNING [connection] connected -> recovering: lost") }));
    EXPECT_EQ(m_statuses.size(), 3u); // every assignment notifies
}

TEST(ProcessRuleMerge, ReplacesWhatStandsBeforeTheBoundary)
{
    // The part between the core's own two rules and the boundary is exchanged as a whole: a.exe
    // goes, b.exe takes its place, and an empty list leaves nothing there. MATCH,Proxy behind the
    // boundary is kept.
    const Json rules = Json::array(
        { kCoreSelfRuleWindows, kCoreSelfRule, "PROCESS-NAME,a.exe,Proxy", kProcessRuleBoundary, "MATCH,Proxy" });
    EXPECT_EQ(mergeProcessRuleOverrides(rules, { QStringLiteral("PROCESS-NAME,b.exe,DIRECT") }),
        Json::array(
            { kCoreSelfRuleWindows, kCoreSelfRule, "PROCESS-NAME,b.exe,DIRECT", kProcessRuleBoundary, "MATCH,Proxy" }));
    EXPECT_EQ(mergeProcessRuleOverrides(rules, {}),
        Json::array({ kCoreSelfRuleWindows, kCoreSelfRule, kProcessRuleBoundary, "MATCH,Proxy" }));
    EXPECT_THROW(mergeProcessRuleOverrides(Json::array({ kCoreSelfRuleWindows, kCoreSelfRule, "MATCH,Proxy" }), {}),
        FormatError);
    // The boundary alone is not enough: without kCoreSelfRuleWindows in front the list is refused,
    // as it is above for a missing boundary.
    EXPECT_THROW(mergeProcessRuleOverrides(Json::array({ kCoreSelfRule, kProcessRuleBoundary }), {}), FormatError);
}

} // namespace
} // namespace vesk
