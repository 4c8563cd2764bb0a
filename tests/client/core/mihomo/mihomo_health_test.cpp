#include "client/core/async/clock.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_controller_api.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/crash_process.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <sys/types.h>
#endif

namespace vesk {
namespace {

using namespace std::chrono_literals;

// The bridge with its own health monitor on a manual clock, driving the stand-in core.
class HealthTest : public ::testing::Test {
protected:
    HealthTest()
        : m_mixedPort(test::freePort())
        , m_apiPort(test::freePort())
    {
        AppI18n::setActiveLanguage(QStringLiteral("en"));
    }
    ~HealthTest() override
    {
#ifndef _WIN32
        if (m_bridge && m_bridge->runtime().hasProcess()) {
            ::kill(static_cast<pid_t>(m_bridge->runtime().processId()), SIGCONT);
        }
#endif
        if (m_bridge && m_bridge->runtime().isRunning()) {
            test::runTask(m_bridge->runtime().stop());
        }
    }

    MihomoBridge &bridge()
    {
        m_api = std::make_shared<MihomoControllerApi>(m_apiPort, QString::fromStdString(test::kSecret));
        MihomoBridge::Options options;
        options.api = m_api;
        options.log
            = [this, record = m_log.recorder()](const QString &level, const QString &category, const QString &message) {
                  record(level, category, message);
                  m_logTimes.emplace_back(message, m_elapsed.elapsed());
              };
        options.messenger = &m_runner.appEnd();
        options.findExecutable = [] { return std::optional<QString>(test::standinPath()); };
        options.workingFolder = m_dir.filePath(QStringLiteral("mihomo"));
        options.readinessInterval = 100ms;
        options.healthClock = &m_clock;
        m_bridge = std::make_unique<MihomoBridge>(std::move(options));
        QObject::connect(&m_bridge->state(), &Notifier::changed, &m_bridge->state(), [this] {
            m_statuses.push_back(m_bridge->state().value().status());
            m_changes.emplace_back(m_bridge->state().value().status(), m_elapsed.elapsed());
        });
        QObject::connect(&m_bridge->runtime(), &MihomoProcessRuntime::exitedUnexpectedly, &m_bridge->runtime(),
            [this] { m_exits.push_back(m_elapsed.elapsed()); });
        m_elapsed.start();
        return *m_bridge;
    }

    // Waits for the next exit of a core by itself; when it came, in ms of the test.
    std::optional<qint64> waitForExit()
    {
        const std::size_t seen = m_exits.size();
        if (!test::spinUntil([this, seen] { return m_exits.size() > seen; }, 20s)) {
            return std::nullopt;
        }
        return m_exits.back();
    }

    // When the state first changed to `status` at or after `since` (ms of the test).
    std::optional<qint64> changedTo(MihomoStatus status, qint64 since) const
    {
        for (const auto &[changed, at] : m_changes) {
            if (changed == status && at >= since) {
                return at;
            }
        }
        return std::nullopt;
    }

    // When a log line containing `text` was first written at or after `since` (ms of the test).
    std::optional<qint64> loggedAt(const QString &text, qint64 since) const
    {
        for (const auto &[message, at] : m_logTimes) {
            if (message.contains(text) && at >= since) {
                return at;
            }
        }
        return std::nullopt;
    }

    void connect(const char *member)
    {
        test::runTask(m_bridge->start(test::configText(test::standinConfig(m_mixedPort, m_apiPort))));
        test::runTask(m_bridge->selectProxy(QString::fromLatin1(member)));
        ASSERT_NE(m_bridge->connectionHealthMonitor(), nullptr);
    }

    // One health period; returns once the check (and any repair) it began has ended.
    void tick(std::chrono::milliseconds period = 30s)
    {
        m_clock.advance(period);
        QCoreApplication::processEvents(); // sleepers wake on the event loop
        QCoreApplication::processEvents();
        ASSERT_TRUE(test::spinUntil([this] { return !m_bridge->connectionHealthMonitor()->isChecking(); }, 30s));
    }

    void writeDelays(const char *delays)
    {
        QFile file(m_delays);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(delays);
    }

    MihomoStatus status() const { return m_bridge->state().value().status(); }

    // Ends the running core as a crash would, at a moment the test chooses.
    void crashCore() { test::crashProcess(m_bridge->runtime().processId()); }

    int m_mixedPort;
    int m_apiPort;
    QTemporaryDir m_dir;
    QString m_delays = m_dir.filePath(QStringLiteral("delays.txt"));
    ManualClock m_clock;
    test::FakeRunner m_runner;
    test::LogLines m_log;
    std::shared_ptr<MihomoControllerApi> m_api;
    std::unique_ptr<MihomoBridge> m_bridge;
    std::vector<MihomoStatus> m_statuses;
    QElapsedTimer m_elapsed;
    std::vector<std::pair<MihomoStatus, qint64>> m_changes;
    std::vector<std::pair<QString, qint64>> m_logTimes;
    std::vector<qint64> m_exits;
};

TEST_F(HealthTest, AHealthyCoreStaysConnectedAndItsExitIsProbedOnce)
{
    bridge();
    connect("HK");
    for (int i = 0; i < 3; ++i) {
        tick();
    }
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(m_statuses.back(), MihomoStatus::connected);
    EXPECT_EQ(std::count(m_statuses.begin(), m_statuses.end(), MihomoStatus::recovering), 0);
    // The first check probed the new exit; the next probe waits 300 s after that success.
    EXPECT_EQ(m_bridge->egress().lastCheckAt, m_clock.nowUtc().addSecs(-60));
    EXPECT_EQ(m_bridge->egress().lastPathKey, QStringLiteral("Proxy|HK"));
    EXPECT_FALSE(m_bridge->egress().failing);
    EXPECT_TRUE(m_bridge->connectionHealthMonitor()->isRunning());
}

TEST_F(HealthTest, ACoreThatEndsByItselfIsNoticedAtOnceAndRestartedWithItsSelection)
{
    bridge();
    {
        // Only the first core ends by itself; the restarted one keeps running.
        test::ScopedEnvironment environment({ { "STANDIN_EXIT_AFTER_MS", "2500" } });
        connect("JP");
    }
    const qint64 firstPid = m_bridge->runtime().processId();
    const std::optional<qint64> exitAt = waitForExit();
    ASSERT_TRUE(exitAt);
    ASSERT_TRUE(test::spinUntil([this, firstPid] {
        return status() == MihomoStatus::connected && m_bridge->runtime().isRunning()
            && m_bridge->runtime().processId() != firstPid;
    }));

    // No health period passed (the clock stands still): the exit itself started the check and the repair, at
    // once. How long the new core then takes to answer (its configuration flushed to disk, the process started,
    // the readiness rounds) is the machine's: beside other tests under wine, over two seconds.
    const std::optional<qint64> recoveringAt = changedTo(MihomoStatus::recovering, *exitAt);
    ASSERT_TRUE(recoveringAt);
    EXPECT_LE(*recoveringAt - *exitAt, 1000);
    const std::optional<qint64> restartAt = loggedAt(QStringLiteral("Restarting the configured core"), *exitAt);
    ASSERT_TRUE(restartAt);
    EXPECT_LE(*restartAt - *exitAt, 1000);
    EXPECT_TRUE(changedTo(MihomoStatus::connected, *restartAt));
    EXPECT_TRUE(m_log.contains(QStringLiteral("WARNING [connection] connected -> recovering: Mihomo 内核意外退出")));
    EXPECT_FALSE(m_bridge->state().value().errorMessage().has_value());
    EXPECT_EQ(test::runTask(m_bridge->getProxies())["Proxy"]["now"], "JP");
    EXPECT_EQ(m_log.lines.filter(QStringLiteral("Mihomo 内核意外退出")).size(), 2); // health line + state line
    EXPECT_TRUE(m_log.contains(QStringLiteral("Restarting the configured core after health failure")));
    EXPECT_TRUE(m_log.contains(QStringLiteral("WARNING [connection] Connection health restored")));
}

TEST_F(HealthTest, ExitsFartherApartThanTheWindowAreRestartedEveryTime)
{
    // Each core is ended once it is connected, after 41 s of the health clock have passed since the last end,
    // so no two minutes ever hold more than three of them. (A core ending by itself on a timer could end
    // before the clock was moved on a slow machine, and two ends would fall within one moment.)
    bridge();
    connect("JP");
    for (int exit = 1; exit <= 5; ++exit) {
        const qint64 pid = m_bridge->runtime().processId();
        crashCore();
        ASSERT_TRUE(waitForExit()) << "exit " << exit;
        const bool restarted = test::spinUntil(
            [this, pid] { return status() == MihomoStatus::connected && m_bridge->runtime().processId() != pid; });
        ASSERT_TRUE(restarted) << "exit " << exit;
        tick(41s);
    }
    EXPECT_EQ(m_log.lines.filter(QStringLiteral("Restarting the configured core after health failure")).size(), 5);
    EXPECT_FALSE(m_log.contains(QStringLiteral("Mihomo 内核反复退出")));
}

#ifndef _WIN32
// The core is stopped with SIGSTOP, so that it runs on but its controller answers nothing.
TEST_F(HealthTest, ACoreWhoseControllerStopsAnsweringIsRestarted)
{
    bridge();
    connect("HK");
    const qint64 firstPid = m_bridge->runtime().processId();
    ASSERT_EQ(::kill(static_cast<pid_t>(firstPid), SIGSTOP), 0);

    tick(); // the controller request times out
    EXPECT_EQ(status(), MihomoStatus::recovering);
    EXPECT_TRUE(m_bridge->state().value().errorMessage()->startsWith(QStringLiteral("MihomoException: ")));

    tick();
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_NE(m_bridge->runtime().processId(), firstPid);
    EXPECT_EQ(test::runTask(m_bridge->getProxies())["Proxy"]["now"], "HK");
}
#endif

TEST_F(HealthTest, AnExitThatStopsCarryingTrafficIsReportedUntilAProbePasses)
{
    writeDelays("HK=40,JP=60");
    test::ScopedEnvironment environment({ { "STANDIN_DELAYS_FILE", m_delays.toUtf8().constData() } });
    bridge();
    QList<QMap<QString, int>> groupResults;
    m_bridge->onGroupDelayResults = [&groupResults](QMap<QString, int> delays, QString) -> QCoro::Task<> {
        groupResults << delays;
        co_return;
    };
    connect("Auto");
    tick(); // probes the new exit: it answers
    EXPECT_FALSE(m_bridge->egress().failing);
    EXPECT_TRUE(m_bridge->egress().lastPathKey->startsWith(QStringLiteral("Proxy|Auto|")));

    writeDelays("HK=0,JP=0");
    // No probe is due before 300 s after the last success.
    for (int i = 0; i < 9; ++i) {
        tick();
        ASSERT_EQ(status(), MihomoStatus::connected) << "tick " << i;
    }
    tick();
    EXPECT_EQ(status(), MihomoStatus::recovering);
    EXPECT_TRUE(m_bridge->state().value().egressFailed());
    EXPECT_EQ(m_bridge->state().value().errorMessage(), QStringLiteral("代理出口检测失败"));
    ASSERT_EQ(groupResults.size(), 1);
    EXPECT_EQ(groupResults[0], (QMap<QString, int> { { QStringLiteral("HK"), 0 }, { QStringLiteral("JP"), 0 } }));
    EXPECT_TRUE(m_bridge->runtime().isRunning());

    writeDelays("HK=40,JP=60");
    tick(); // a failed probe is retried 30 s later
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_FALSE(m_bridge->state().value().egressFailed());
    EXPECT_FALSE(m_bridge->state().value().errorMessage().has_value());
    EXPECT_FALSE(m_log.contains(QStringLiteral("Restarting the configured core")));
}

TEST_F(HealthTest, AnExhaustedCoreIsReportedAsFullRatherThanAsADeadExit)
{
    test::ScopedEnvironment environment({ { "STANDIN_DELAYS", "HK=0" }, { "STANDIN_STREAM_LIMIT_LINES", "8" } });
    bridge();
    connect("HK");
    ASSERT_TRUE(test::spinUntil([this] { return m_bridge->runtime().recentStreamLimitErrors() >= 8; }));
    tick();
    EXPECT_EQ(status(), MihomoStatus::recovering);
    EXPECT_EQ(m_bridge->state().value().errorMessage(), QStringLiteral("代理连接流已满"));
    EXPECT_FALSE(m_bridge->state().value().egressFailed());
}

TEST_F(HealthTest, StoppingTheBridgeStopsTheMonitor)
{
    bridge();
    connect("HK");
    test::runTask(m_bridge->stop());
    EXPECT_FALSE(m_bridge->connectionHealthMonitor()->isRunning());
    m_clock.advance(30s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_bridge->connectionHealthMonitor()->isChecking());
    EXPECT_EQ(status(), MihomoStatus::disconnected);
}

// A stop, and the clean-up after a fatal failure, keep the configuration until their end. A selection or a check of
// the exit that comes in after they ended the core (a re-apply finishing behind a disconnect) must leave the
// monitor stopped: it would find the core gone and start a new one after the end.
TEST_F(HealthTest, ASelectionOrVerificationBehindTheConnectionsEndLeavesTheMonitorStoppedAndStartsNoCore)
{
    struct Case {
        bool select;
        bool stop; // else a hot update the core refuses ends the connection
    };
    for (const Case c : { Case { true, true }, Case { false, true }, Case { true, false }, Case { false, false } }) {
        SCOPED_TRACE(std::string(c.select ? "selectProxy" : "verifySelectedConnection")
            + (c.stop ? ", stop" : ", refused update"));
        bridge();
        connect("HK");
        // The end waits at its last step, the guard's release, with the core ended.
        m_runner.holdTunReplies = true;
        std::optional<QCoro::Task<>> ending;
        if (c.stop) {
            ending.emplace(m_bridge->stop());
        } else {
            Json refused = test::standinConfig(m_mixedPort, m_apiPort);
            refused["rules"] = { "PROCESS-NAME,c.exe,Nowhere", "MATCH,Proxy" };
            ending.emplace(m_bridge->updateConfig(test::configText(refused)));
        }
        ASSERT_TRUE(test::spinUntil([this] { return !m_runner.heldTunReplies.empty(); }));
        ASSERT_FALSE(m_bridge->runtime().isRunning());
        ASSERT_TRUE(m_bridge->currentConfig().has_value());
        const MihomoStatus ended = c.stop ? MihomoStatus::disconnected : MihomoStatus::error;

        if (c.select) {
            EXPECT_NO_THROW(test::runTask(m_bridge->selectProxy(QStringLiteral("JP"))));
        } else {
            EXPECT_EQ(test::runTask(m_bridge->verifySelectedConnection()), -1);
        }
        EXPECT_FALSE(m_bridge->connectionHealthMonitor()->isRunning());

        m_runner.releaseTunReplies();
        try {
            test::runTask(std::move(*ending));
        } catch (const std::exception &) {
            EXPECT_FALSE(c.stop) << "only the refused update fails";
        }
        EXPECT_EQ(status(), ended);
        EXPECT_FALSE(m_bridge->runtime().isRunning());
        EXPECT_FALSE(m_log.contains(QStringLiteral("Restarting the configured core")));
    }
}

// A hot update that finishes after a stop began publishes nothing: the connection stays ended, and no monitor
// starts a core for it.
TEST_F(HealthTest, AHotUpdateOvertakenByAStopLeavesTheConnectionEnded)
{
    bridge();
    connect("HK");
    const QString config = *m_bridge->currentConfig();
    // Both wait at the guard: the update with the core running, then the stop with the core ended.
    m_runner.holdTunReplies = true;
    QCoro::Task<> updating = m_bridge->updateConfig(config);
    ASSERT_TRUE(test::spinUntil([this] { return m_runner.heldTunReplies.size() == 1; }));
    QCoro::Task<> stopping = m_bridge->stop();
    ASSERT_TRUE(test::spinUntil([this] { return m_runner.heldTunReplies.size() == 2; }));
    ASSERT_FALSE(m_bridge->runtime().isRunning());

    m_runner.releaseTunReplies();
    test::runTask(std::move(updating));
    test::runTask(std::move(stopping));
    EXPECT_EQ(status(), MihomoStatus::disconnected);
    EXPECT_FALSE(m_bridge->currentConfig().has_value());
    EXPECT_FALSE(m_bridge->connectionHealthMonitor()->isRunning());
    EXPECT_FALSE(m_bridge->runtime().isRunning());
    EXPECT_FALSE(m_log.contains(QStringLiteral("Restarting the configured core")));
}

} // namespace
} // namespace vesk
