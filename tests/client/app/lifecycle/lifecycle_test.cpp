#include "client/app/lifecycle/app_lifecycle.h"
#include "client/app/lifecycle/desktop_hooks_factory.h"
#include "client/app/lifecycle/desktop_shutdown.h"
#include "client/app/lifecycle/termination_signals.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_provider.h"
#include "client/app/startup/app_startup.h"
#include "client/app/startup/provider_scope.h"
#include "client/core/async/background.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/storage/local_store.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/features/sharing/ui/network_sharing_footer.h"
#include "client/features/tray/floating_window_controller.h"
#include "client/features/tray/tray_service.h"
#include "client/features/updates/update_platform.h"
#include "client/features/updates/update_providers.h"
#include "client/platform/power/network_power_keeper.h"
#include "client/platform/runner_link.h"
#include "client/platform/system_proxy.h"
#include "client/ui/components/compact_switch.h"
#include "engine/channel_names.h"
#include "engine/engine_host.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/windowless_host.h"

#include <QCoro/QCoroSignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#endif

#include <array>
#include <atomic>
#include <memory>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// Never completes.
class Never : public QObject {
    Q_OBJECT
public:
    QCoro::Task<> wait() { co_await qCoro(this, &Never::never); }
Q_SIGNALS:
    void never();
};

TEST(DesktopShutdownTest, RunsItsStepsInOrderLogsOnlyFailuresAndGoesOnPastAThrowingOrHangingStep)
{
    test::LogCapture log;
    QStringList ran;
    Never never;
    auto record = [&ran](QString name) {
        return [&ran, name]() -> QCoro::Task<> {
            ran << name;
            co_return;
        };
    };
    std::vector<DesktopShutdown::Step> steps {
        { QStringLiteral("proxy core"),
            [&ran]() -> QCoro::Task<> {
                ran << QStringLiteral("proxy core");
                throw StateError(QStringLiteral("core would not stop"));
                co_return;
            } },
        { QStringLiteral("network sharing"), record(QStringLiteral("network sharing")) },
        { QStringLiteral("system proxy"),
            [&ran, &never]() {
                ran << QStringLiteral("system proxy");
                return never.wait();
            } },
        { QStringLiteral("tray"),
            [&ran]() -> QCoro::Task<> {
                ran << QStringLiteral("tray");
                // Fails before it returns a task at all.
                throw StateError(QStringLiteral("no tray"));
            } },
        { QStringLiteral("providers"), record(QStringLiteral("providers")) },
    };
    DesktopShutdown shutdown(
        record(QStringLiteral("hide window")), std::move(steps), record(QStringLiteral("destroy window")), 50ms);

    auto first = shutdown.run();
    test::runTask(shutdown.run());
    test::runTask(std::move(first));

    EXPECT_EQ(ran,
        (QStringList { QStringLiteral("hide window"), QStringLiteral("proxy core"), QStringLiteral("network sharing"),
            QStringLiteral("system proxy"), QStringLiteral("tray"), QStringLiteral("providers"),
            QStringLiteral("destroy window") }));
    const QStringList lines = log.lines();
    ASSERT_EQ(lines.size(), 3) << lines.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(
        lines[0].startsWith(QStringLiteral("[WARNING] [shutdown] proxy core failed: Bad state: core would not stop")));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("[WARNING] [shutdown] system proxy failed: Timed out after 50 ms")));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("[WARNING] [shutdown] tray failed: Bad state: no tray")));

    // Later runs join the one that ran: no step runs twice.
    test::runTask(shutdown.run());
    EXPECT_EQ(ran.size(), 7);
}

// Records what each service did, in one list, so that the order across services shows.
class RecordingSystemProxy final : public SystemProxy {
public:
    explicit RecordingSystemProxy(QStringList &events)
        : m_events(events)
    { }
    QCoro::Task<> recoverStaleProxy() override { co_return; }
    QCoro::Task<> enable(QString, int) override { co_return; }
    QCoro::Task<> disable() override
    {
        m_events << QStringLiteral("system proxy");
        if (onDisable) {
            onDisable();
        }
        co_return;
    }

    std::function<void()> onDisable;

private:
    QStringList &m_events;
};

class LifecycleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_app.container->overrideWith<SystemProxy>(systemProxyProvider, m_systemProxy);
        m_lifecycle = std::make_shared<AppLifecycle>(*m_app.container, hooks(), 2000ms);
        m_lifecycle->attachToWindow(m_app.manager.get());
        m_app.manager->preventClose = true;
    }

    LifecycleHooks hooks()
    {
        LifecycleHooks h;
        h.startNetworkPower = [this](ProviderContainer &) { m_events << QStringLiteral("network power"); };
        h.startTrafficRecorder = [this](ProviderContainer &) { m_events << QStringLiteral("traffic recorder"); };
        h.coreConnected = [this](ProviderContainer &) { return m_coreConnected; };
        h.stopProxyCore = [this](ProviderContainer &) -> QCoro::Task<> {
            m_events << QStringLiteral("proxy core");
            if (m_failCore) {
                throw StateError(QStringLiteral("core failed"));
            }
            co_return;
        };
        h.preserveConnectionForUpdate = [this](ProviderContainer &, bool connected) -> QCoro::Task<> {
            m_events
                << QStringLiteral("preserve %1").arg(connected ? QStringLiteral("connected") : QStringLiteral("idle"));
            co_return;
        };
        h.pendingConnectionWrite = [this](ProviderContainer &c) -> QCoro::Task<> {
            m_events << QStringLiteral("connection state");
            // The steps before it have run and the ones after it have not.
            m_stateAtConnectionStep = { !c.read(trayServiceProvider)->isInitialized(),
                c.read(networkSharingProvider)->isShuttingDown(), !c.isDisposed() && !m_app.store().isClosed(),
                !m_app.manager->visible && !m_app.manager->destroyed };
            co_return;
        };
        h.selectNode = [this](ProviderContainer &, qint64 id) -> QCoro::Task<> {
            m_events << QStringLiteral("select node %1").arg(id);
            co_return;
        };
        h.selectNodeGroup = [this](ProviderContainer &, qint64 id) -> QCoro::Task<> {
            m_events << QStringLiteral("select group %1").arg(id);
            co_return;
        };
        h.selectPolicy = [this](ProviderContainer &, qint64 id) -> QCoro::Task<> {
            m_events << QStringLiteral("select policy %1").arg(id);
            co_return;
        };
        h.connect = [this](ProviderContainer &) -> QCoro::Task<> {
            m_events << QStringLiteral("connect");
            if (m_failConnect) {
                throw StateError(QStringLiteral("no route"));
            }
            co_return;
        };
        h.disconnect = [this](ProviderContainer &) -> QCoro::Task<> {
            m_events << QStringLiteral("disconnect");
            co_return;
        };
        h.setSystemProxyEnabled = [this](ProviderContainer &, bool on) -> QCoro::Task<> {
            m_events << QStringLiteral("system proxy %1").arg(on ? QStringLiteral("on") : QStringLiteral("off"));
            co_return;
        };
        return h;
    }

    // A tray that exists on this system, so that its menu comes up.
    void useWorkingTray()
    {
        m_app.container->overrideWith(trayServiceProvider,
            std::make_shared<TrayService>(m_app.container->read(floatingWindowEnabledProvider), [] { return true; }));
    }

    // Every shutdown step's trace, in order, as seen from outside.
    QStringList shutdownTrace()
    {
        QStringList trace = m_events;
        return trace;
    }

    void waitForShutdown()
    {
        ASSERT_TRUE(test::spinUntil([&] { return m_app.manager->destroyed; }, 5s));
    }

    test::AppScope m_app;
    QStringList m_events;
    std::shared_ptr<RecordingSystemProxy> m_systemProxy = std::make_shared<RecordingSystemProxy>(m_events);
    bool m_coreConnected = false;
    bool m_failCore = false;
    bool m_failConnect = false;
    // At the "connection state" step: tray gone, sharing stopped, providers and store still there, window hidden.
    std::array<bool, 4> m_stateAtConnectionStep {};
    std::shared_ptr<AppLifecycle> m_lifecycle;
};

TEST_F(LifecycleTest, InitStartsTheCompanionsAndLogsATrayThatCannotStart)
{
    test::LogCapture log;
    // The default tray: none exists offscreen.
    test::runTask(m_lifecycle->init());
    EXPECT_EQ(m_events, (QStringList { QStringLiteral("network power"), QStringLiteral("traffic recorder") }));
    EXPECT_TRUE(m_app.container->contains(&networkSharingProvider));
    const QStringList lines = log.lines();
    EXPECT_EQ(lines.filter(QStringLiteral("[INFO] [startup] traffic recorder completed")).size(), 1);
    EXPECT_EQ(lines.filter(QStringLiteral("[INFO] [startup] network sharing completed")).size(), 1);
    EXPECT_EQ(lines
                  .filter(QStringLiteral(
                      "[WARNING] [startup] Tray initialization failed: Bad state: The system tray is not available"))
                  .size(),
        1);
    EXPECT_FALSE(m_app.container->read(trayServiceProvider)->menuReady());
}

TEST_F(LifecycleTest, CloseWithCloseToTrayAndTheMenuUpHidesAndNothingStops)
{
    useWorkingTray();
    test::runTask(m_lifecycle->init());
    ASSERT_TRUE(m_app.container->read(trayServiceProvider)->menuReady());
    m_app.manager->calls.clear();

    Q_EMIT m_app.manager->closeRequested();
    test::spinUntil([&] { return m_app.manager->calls.size() >= 2; });
    EXPECT_EQ(
        m_app.manager->actions(), (QStringList { QStringLiteral("setSkipTaskbar(true)"), QStringLiteral("hide") }));
    EXPECT_FALSE(m_lifecycle->isShuttingDown());
    EXPECT_FALSE(m_events.contains(QStringLiteral("proxy core")));
}

TEST_F(LifecycleTest, CloseWithoutAWorkingTrayRunsTheWholeShutdownInOrder)
{
    test::LogCapture log;
    test::runTask(m_lifecycle->init());
    m_events.clear();
    m_app.manager->calls.clear();
    auto sharing = m_app.container->read(networkSharingProvider);
    auto floating = m_app.container->read(floatingWindowEnabledProvider);
    QObject::connect(m_app.container.get(), &ProviderContainer::disposed, m_app.container.get(),
        [this] { m_events << QStringLiteral("providers"); });

    Q_EMIT m_app.manager->closeRequested();
    waitForShutdown();

    EXPECT_TRUE(m_lifecycle->isShuttingDown());
    EXPECT_TRUE(floating->isShutDown());
    EXPECT_TRUE(sharing->isShuttingDown());
    EXPECT_EQ(m_events,
        (QStringList { QStringLiteral("proxy core"), QStringLiteral("system proxy"), QStringLiteral("connection state"),
            QStringLiteral("providers") }));
    EXPECT_TRUE(m_app.container->isDisposed());
    EXPECT_TRUE(m_app.store().isClosed());
    EXPECT_EQ(m_app.manager->actions(),
        (QStringList { QStringLiteral("hide"), QStringLiteral("setSkipTaskbar(true)"),
            QStringLiteral("setPreventClose(false)"), QStringLiteral("destroy") }));
    EXPECT_TRUE(log.matching(QStringLiteral("[shutdown]")).isEmpty());

    // A second close and a tray click during or after the shutdown do nothing.
    m_app.manager->calls.clear();
    Q_EMIT m_app.manager->closeRequested();
    m_lifecycle->handleTrayClick(QStringLiteral("show_window"));
    QCoreApplication::processEvents();
    EXPECT_TRUE(m_app.manager->calls.isEmpty());
}

// A job that the app's state left on a pool still runs after the providers are gone: the process must not end
// under it (its exit handlers tear down what the job uses), so the shutdown goes on to the local store and the
// window, whose destruction ends the process, only once the job is done.
TEST_F(LifecycleTest, TheShutdownEndsTheProcessOnlyOnceThePoolsHaveFinishedTheirJobs)
{
    test::runTask(m_lifecycle->init());
    // Shared with the job, which may outlive a failed test.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    const auto finished = std::make_shared<std::atomic<bool>>(false);
    startOnAppPool([release, finished] {
        while (!*release) {
            std::this_thread::sleep_for(5ms);
        }
        *finished = true;
    });
    // Released whatever happens below, so that no job outlives the test program's own end.
    const auto releaseAtEnd = qScopeGuard([release] { *release = true; });

    Q_EMIT m_app.manager->closeRequested();
    ASSERT_TRUE(test::spinUntil([&] { return m_app.container->isDisposed(); }, 5s));
    // Well below the step's limit of 2 s.
    test::spinUntil([] { return false; }, 300ms);
    EXPECT_FALSE(m_app.store().isClosed());
    EXPECT_FALSE(m_app.manager->destroyed);

    *release = true;
    waitForShutdown();
    EXPECT_TRUE(*finished);
    EXPECT_TRUE(m_app.store().isClosed());
}

// The network-sharing state is made by its start-up task alone: a shutdown that comes before that task finds
// none to stop and makes none (which would start loading and sharing on the way out), and the task no longer
// makes one once the shutdown has begun.
TEST_F(LifecycleTest, AShutdownBeforeTheSharingTaskMakesNoSharingService)
{
    test::LogCapture log;
    bool made = false;
    QObject::connect(m_app.container.get(), &ProviderContainer::created, m_app.container.get(),
        [&made](const void *key) { made = made || key == &networkSharingProvider; });
    LifecycleHooks quiet = hooks();
    quiet.pendingConnectionWrite = [this](ProviderContainer &) -> QCoro::Task<> {
        m_events << QStringLiteral("connection state");
        co_return;
    };
    m_lifecycle = std::make_shared<AppLifecycle>(*m_app.container, quiet, 2000ms);
    m_lifecycle->attachToWindow(m_app.manager.get());

    QCoro::Task<> shutdown = m_lifecycle->shutdown();
    try {
        // The start-up's tasks run while the shutdown does, or find the providers gone: either way no sharing.
        test::runTask(m_lifecycle->init());
    } catch (const std::exception &) { }
    test::runTask(std::move(shutdown));

    EXPECT_FALSE(made);
    EXPECT_TRUE(m_events.contains(QStringLiteral("connection state"))) << m_events.join(u',').toStdString();
    EXPECT_TRUE(log.matching(QStringLiteral("[shutdown]")).filter(QStringLiteral(" failed: ")).isEmpty())
        << log.lines().join(u'\n').toStdString();
}

#ifndef Q_OS_WIN
TEST_F(LifecycleTest, TerminationSignalsRunTheOrderedShutdownOnceAndLogIt)
{
    test::LogCapture log;
    test::runTask(m_lifecycle->init());
    m_events.clear();
    m_app.manager->calls.clear();
    m_lifecycle->listenForTermination();

    // What a logout or `kill` sends; the process must not die of it.
    ASSERT_EQ(::raise(SIGTERM), 0);
    waitForShutdown();
    EXPECT_TRUE(m_lifecycle->isShuttingDown());
    EXPECT_EQ(m_events,
        (QStringList {
            QStringLiteral("proxy core"), QStringLiteral("system proxy"), QStringLiteral("connection state") }));
    EXPECT_TRUE(m_app.store().isClosed());
    EXPECT_EQ(m_app.manager->actions(),
        (QStringList { QStringLiteral("hide"), QStringLiteral("setSkipTaskbar(true)"),
            QStringLiteral("setPreventClose(false)"), QStringLiteral("destroy") }));

    // A second request while it runs or after it changes nothing.
    ASSERT_EQ(::raise(SIGHUP), 0);
    ASSERT_TRUE(test::spinUntil([&] { return !log.matching(QStringLiteral("SIGHUP")).isEmpty(); }, 5s));
    EXPECT_EQ(m_events.size(), 3);
    EXPECT_EQ(log.matching(QStringLiteral("[shutdown]")),
        (QStringList { QStringLiteral("[INFO] [shutdown] SIGTERM received: shutting down"),
            QStringLiteral("[INFO] [shutdown] Shutdown after SIGTERM finished"),
            QStringLiteral("[INFO] [shutdown] SIGHUP received during the shutdown") }));
}

TEST(TerminationSignalsTest, NamesEachSignalAndPutsTheOldHandlersBack)
{
    struct sigaction before { };
    ::sigaction(SIGINT, nullptr, &before);
    {
        TerminationSignals listener;
        ASSERT_TRUE(listener.isListening());
        // Only one listener at a time holds the process's handlers.
        TerminationSignals second;
        EXPECT_FALSE(second.isListening());
        QStringList reasons;
        QObject::connect(&listener, &TerminationSignals::requested, &listener,
            [&reasons](const QString &reason) { reasons << reason; });
        for (int number : { SIGINT, SIGHUP, SIGTERM }) {
            ASSERT_EQ(::raise(number), 0);
        }
        ASSERT_TRUE(test::spinUntil([&] { return reasons.size() == 3; }, 5s));
        EXPECT_EQ(
            reasons, (QStringList { QStringLiteral("SIGINT"), QStringLiteral("SIGHUP"), QStringLiteral("SIGTERM") }));
    }
    struct sigaction after { };
    ::sigaction(SIGINT, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
}
#endif

#ifdef Q_OS_WIN
// The window of this process that hears the end of the session for the listener.
HWND sessionWindow()
{
    const DWORD self = ::GetCurrentProcessId();
    for (HWND window = ::FindWindowExW(nullptr, nullptr, L"VeskSessionEndWindow", nullptr); window;
         window = ::FindWindowExW(nullptr, window, L"VeskSessionEndWindow", nullptr)) {
        DWORD owner = 0;
        ::GetWindowThreadProcessId(window, &owner);
        if (owner == self) {
            return window;
        }
    }
    return nullptr;
}

// A log-off as Windows delivers it: WM_QUERYENDSESSION to every top-level window, then WM_ENDSESSION, after which
// the process may be ended at any time. The session's end runs the ordered shutdown, and the process answers
// WM_ENDSESSION only once the core is stopped and the system proxy restored.
TEST_F(LifecycleTest, TheSessionsEndRunsTheOrderedShutdownAndIsHeldUntilTheProxyIsBack)
{
    test::LogCapture log;
    test::runTask(m_lifecycle->init());
    m_events.clear();
    m_lifecycle->listenForTermination();
    const HWND window = sessionWindow();
    if (!window) {
        // tests/win32/session_end.sh shows it with the package, on a display, through wine's own session end.
        GTEST_SKIP() << "no top-level window can be made here (under wine: without a display)";
    }

    std::atomic<bool> answered { false };
    QStringList heldAt;
    m_systemProxy->onDisable = [&] {
        if (!answered) {
            heldAt << QStringLiteral("system proxy");
        }
    };
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    // Windows' side of the exchange, which waits for the answer.
    std::thread session([&] {
        ::SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        answered = true;
    });
    const auto joined = qScopeGuard([&] {
        m_lifecycle.reset(); // a hold that is still there ends with the listener
        session.join();
    });
    waitForShutdown();
    EXPECT_EQ(m_events,
        (QStringList {
            QStringLiteral("proxy core"), QStringLiteral("system proxy"), QStringLiteral("connection state") }));
    EXPECT_EQ(heldAt, QStringList { QStringLiteral("system proxy") }) << "WM_ENDSESSION was answered before";
    EXPECT_TRUE(test::spinUntil([&] { return answered.load(); }, 10s)) << "WM_ENDSESSION is still held";

    // The question again (Windows asks every window): the same end, not a second request.
    EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    QCoreApplication::processEvents();
    EXPECT_EQ(log.matching(QStringLiteral("[shutdown]")),
        (QStringList { QStringLiteral("[INFO] [shutdown] session end received: shutting down"),
            QStringLiteral("[INFO] [shutdown] Shutdown after session end finished") }));
}

// Ctrl+C and Ctrl+Break in the console the app attached to (a terminal's) are requests to shut down, and the
// process does not die of them; only one listener holds the console's handler.
TEST(TerminationSignalsTest, ConsoleControlEventsAreRequestsAndTheProcessLives)
{
    // A console of the test's own stands for the terminal's.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole());
    TerminationSignals listener;
    ASSERT_TRUE(listener.isListening());
    TerminationSignals second;
    EXPECT_FALSE(second.isListening());
    QStringList reasons;
    QObject::connect(
        &listener, &TerminationSignals::requested, &listener, [&reasons](const QString &reason) { reasons << reason; });
    // Ctrl+C may have been switched off for this process by whoever started it.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    ASSERT_TRUE(test::spinUntil([&] { return reasons.size() == 1; }, 10s));
    EXPECT_EQ(reasons, QStringList { QStringLiteral("CTRL_C_EVENT") });
    // N.B. wine 8 sends no other event to a console's processes (GenerateConsoleCtrlEvent fails for Ctrl+Break).
    if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) {
        ASSERT_TRUE(test::spinUntil([&] { return reasons.size() == 2; }, 10s));
        EXPECT_EQ(reasons, (QStringList { QStringLiteral("CTRL_C_EVENT"), QStringLiteral("CTRL_BREAK_EVENT") }));
    }
}
#endif

// What holds the end of the session waits for this point: the core stopped and the proxy restored, nothing after.
TEST_F(LifecycleTest, TheShutdownTellsWhenTheCoreIsStoppedAndTheProxyRestored)
{
    m_failCore = true; // a failed step counts as ended
    QList<QStringList> seen;
    QObject::connect(
        m_lifecycle.get(), &AppLifecycle::coreStoppedAndProxyRestored, m_lifecycle.get(), [&] { seen << m_events; });
    test::runTask(m_lifecycle->shutdown());
    EXPECT_EQ(seen, (QList<QStringList> { { QStringLiteral("proxy core"), QStringLiteral("system proxy") } }));
}

TEST_F(LifecycleTest, AFailingProxyCoreStepIsLoggedAndTheRestStillRuns)
{
    test::LogCapture log;
    m_failCore = true;
    test::runTask(m_lifecycle->shutdown());
    const QStringList failures = log.matching(QStringLiteral("[shutdown]"));
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(
        failures.front().startsWith(QStringLiteral("[WARNING] [shutdown] proxy core failed: Bad state: core failed")));
    EXPECT_EQ(m_events,
        (QStringList {
            QStringLiteral("proxy core"), QStringLiteral("system proxy"), QStringLiteral("connection state") }));
    EXPECT_TRUE(m_app.store().isClosed());
    EXPECT_TRUE(m_app.manager->destroyed);
}

TEST_F(LifecycleTest, UpdateShutdownRecordsARecoveringCoreAsConnectedFirstAndRunsTheStepsOnce)
{
    useWorkingTray();
    test::runTask(m_lifecycle->init());
    m_events.clear();
    m_coreConnected = true;
    auto first = m_lifecycle->shutdownForUpdate();
    auto second = m_lifecycle->shutdownForUpdate();
    test::runTask(std::move(first));
    test::runTask(std::move(second));
    EXPECT_EQ(m_events,
        (QStringList { QStringLiteral("preserve connected"), QStringLiteral("proxy core"),
            QStringLiteral("system proxy"), QStringLiteral("connection state") }));
    EXPECT_EQ(m_app.manager->calls.count(QStringLiteral("destroy")), 1);
    EXPECT_EQ(m_stateAtConnectionStep, (std::array<bool, 4> { true, true, true, true }));
}

TEST_F(LifecycleTest, TrayKeysDispatchToTheirActions)
{
    test::runTask(m_lifecycle->init());
    auto router = m_app.container->read(routerProvider);
    auto settle = [] {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::processEvents();
        }
    };

    m_lifecycle->handleTrayClick(QStringLiteral("select_node:42"));
    m_lifecycle->handleTrayClick(QStringLiteral("select_node_group:7"));
    m_lifecycle->handleTrayClick(QStringLiteral("select_policy:3"));
    // Not a number: not a selection key, and no other key either.
    m_lifecycle->handleTrayClick(QStringLiteral("select_node:abc"));
    m_lifecycle->handleTrayClick(QStringLiteral("unknown"));
    settle();
    EXPECT_EQ(m_events,
        (QStringList { QStringLiteral("network power"), QStringLiteral("traffic recorder"),
            QStringLiteral("select node 42"), QStringLiteral("select group 7"), QStringLiteral("select policy 3") }));

    m_app.manager->calls.clear();
    m_lifecycle->handleTrayClick(QStringLiteral("open_process_rules"));
    settle();
    EXPECT_TRUE(m_app.manager->visible);
    EXPECT_EQ(router->path(), QStringLiteral("/process-rules"));

    // A connect that fails leaves the window shown on the dashboard.
    m_failConnect = true;
    m_app.manager->visible = false;
    m_lifecycle->handleTrayClick(QStringLiteral("connect"));
    settle();
    EXPECT_TRUE(m_events.contains(QStringLiteral("connect")));
    EXPECT_TRUE(m_app.manager->visible);
    EXPECT_EQ(router->path(), QStringLiteral("/home"));

    // The system proxy switch flips the stored value.
    test::runTask(m_app.storage().setSystemProxyEnabled(true));
    m_lifecycle->handleTrayClick(QStringLiteral("system_proxy"));
    settle();
    EXPECT_TRUE(m_events.contains(QStringLiteral("system proxy off")));

    m_lifecycle->handleTrayClick(QStringLiteral("quit"));
    waitForShutdown();
    EXPECT_TRUE(m_lifecycle->isShuttingDown());
}

TEST(DesktopHooksTest, TheLifecycleListensToTheMainWindowAndTheRootViewIsTheApp)
{
    test::AppScope app;
    test::WindowlessHost host;
    const DesktopHooks hooks = desktopHooks(host);
    const auto lifecycle = std::dynamic_pointer_cast<AppLifecycle>(hooks.createLifecycle(*app.container));
    ASSERT_NE(lifecycle, nullptr);
    // No tray: a close request shuts the app down.
    Q_EMIT app.manager->closeRequested();
    EXPECT_TRUE(lifecycle->isShuttingDown());
    ASSERT_TRUE(test::spinUntil([&] { return app.manager->destroyed; }));

    test::AppScope other;
    std::unique_ptr<QWidget> root(hooks.createRootView(other.container));
    EXPECT_NE(qobject_cast<QuorvelApp *>(root.get()), nullptr);
}

// The tray initialisation of the app's own hooks starts the power keeper: the runner is asked to keep the
// machine awake while the core works, and to let it sleep again once the core has stopped.
TEST(DesktopHooksTest, TrayInitialisationKeepsTheMachineAwakeWhileTheCoreWorks)
{
    test::AppScope app;
    QStringList events;
    app.container->overrideWith<SystemProxy>(systemProxyProvider, std::make_shared<RecordingSystemProxy>(events));
    std::vector<bool> requests;
    MethodChannel power(channels::kNetworkPower, app.runnerEnd());
    power.setMethodCallHandler([&requests](const MethodCall &call, MethodReply reply) {
        if (call.method == "setNeeded" && call.arguments.isBool()) {
            requests.push_back(call.arguments.toBool());
        }
        reply.success();
    });

    test::WindowlessHost host;
    const DesktopHooks hooks = desktopHooks(host);
    const auto lifecycle = std::dynamic_pointer_cast<AppLifecycle>(hooks.createLifecycle(*app.container));
    ASSERT_NE(lifecycle, nullptr);
    test::runTask(lifecycle->init());
    EXPECT_TRUE(requests.empty()) << "nothing to ask while no core runs";

    // The states the bridge publishes as a connection comes up and goes down.
    ValueFeed<MihomoState> &state = app.container->read(mihomoBridgeProvider)->state();
    state.set(MihomoState().copyWith({ .status = MihomoStatus::connecting }));
    state.set(MihomoState().copyWith({ .status = MihomoStatus::connected }));
    ASSERT_TRUE(test::spinUntil([&] { return requests == std::vector<bool> { true }; }));
    state.set(MihomoState().copyWith({ .status = MihomoStatus::disconnecting }));
    state.set(MihomoState().copyWith({ .status = MihomoStatus::disconnected }));
    ASSERT_TRUE(test::spinUntil([&] { return requests == std::vector<bool> { true, false }; }));

    state.set(MihomoState().copyWith({ .status = MihomoStatus::connected }));
    ASSERT_TRUE(test::spinUntil([&] { return requests.size() == 3; }));
    // Shutting the scope down releases the request even while the core still counts as connected.
    app.container->dispose();
    EXPECT_TRUE(test::spinUntil([&] { return requests == std::vector<bool> { true, false, true, false }; }));
}

// Right after the start the policy list may still be loading; the tray's choice waits for it.
TEST(DesktopHooksTest, TraySelectPolicyRightAfterTheStartWaitsForThePolicyList)
{
    test::AppScope app;
    test::WindowlessHost host;
    const DesktopHooks hooks = desktopHooks(host);
    const auto lifecycle = std::dynamic_pointer_cast<AppLifecycle>(hooks.createLifecycle(*app.container));
    ASSERT_NE(lifecycle, nullptr);
    ASSERT_TRUE(app.container->read(policyListProvider)->state().isLoading());
    // Built-in 3, "Blocked Sites", is not the policy a fresh installation starts with.
    ASSERT_NE(app.container->read(activePolicyIdProvider)->value(), 3);
    lifecycle->handleTrayClick(QStringLiteral("select_policy:3"));
    EXPECT_TRUE(test::spinUntil([&] { return app.container->read(activePolicyIdProvider)->value() == 3; }));
}

// The app's own tray start: the power keeper, then "traffic recorder", then "network sharing" as a task of its
// own, which is where the sharing service is made.
TEST(DesktopHooksTest, TrayStartMakesNetworkSharingInItsOwnTaskAfterTheTrafficRecorder)
{
    test::AppScope app;
    QStringList events;
    app.container->overrideWith<SystemProxy>(systemProxyProvider, std::make_shared<RecordingSystemProxy>(events));
    test::WindowlessHost host;
    LifecycleHooks given;
    // Whether the sharing service existed when the recorder started.
    std::optional<bool> sharingBeforeRecorder;
    given.startTrafficRecorder = [&sharingBeforeRecorder](ProviderContainer &c) {
        sharingBeforeRecorder = c.contains(&networkSharingProvider);
    };
    const DesktopHooks hooks = desktopHooks(host, given);
    const auto lifecycle = std::dynamic_pointer_cast<AppLifecycle>(hooks.createLifecycle(*app.container));
    ASSERT_NE(lifecycle, nullptr);
    test::LogCapture log;
    test::runTask(lifecycle->init());
    EXPECT_EQ(sharingBeforeRecorder, false);
    EXPECT_TRUE(app.container->contains(&networkPowerProvider));
    EXPECT_TRUE(app.container->contains(&networkSharingProvider));
    const QStringList lines = log.lines();
    const auto at = [&lines](const QString &text) {
        for (qsizetype i = 0; i < lines.size(); ++i) {
            if (lines[i].contains(text)) {
                return i;
            }
        }
        return qsizetype(-1);
    };
    const qsizetype recorderDone = at(QStringLiteral("[INFO] [startup] traffic recorder completed"));
    const qsizetype sharingStarted = at(QStringLiteral("[INFO] [startup] network sharing started"));
    const qsizetype sharingDone = at(QStringLiteral("[INFO] [startup] network sharing completed"));
    ASSERT_GE(recorderDone, 0);
    EXPECT_GT(sharingStarted, recorderDone);
    EXPECT_GT(sharingDone, sharingStarted);
}

// The app's own start with its own hooks, both phases, the root view built and shown: the network-sharing
// service is made inside the "network sharing" task of the tray start, after "traffic recorder"; until then the
// sidebar's footer shows its idle state, and afterwards it follows the service.
TEST(DesktopHooksTest, TheAppsOwnStartMakesTheSharingServiceOnlyInItsTask)
{
    QTemporaryDir documents;
    ASSERT_TRUE(documents.isValid());
    auto manager = std::make_shared<test::FakeWindowManager>();
    auto displays = std::make_shared<test::FakeDisplayGeometry>();
    installMainWindow(manager, displays);
    resetFirstLaunchFlagForTesting();
    setLocalStore(nullptr);

    InMemoryMessenger link;
    // The runner's end answers "ready" like a runner with no activation waiting.
    MethodChannel activation(channels::kWindowActivation, link.hostEnd());
    activation.setMethodCallHandler([](const MethodCall &, MethodReply reply) { reply.success(false); });
    class LinkHost final : public EngineHost {
    public:
        explicit LinkHost(InMemoryMessenger &link)
            : m_link(link)
        { }
        QStringList arguments() const override { return {}; }
        QString assetFolder() const override { return {}; }
        QWidget *hostWindow() const override { return nullptr; }
        BinaryMessenger &messenger() const override { return m_link.appEnd(); }

    private:
        InMemoryMessenger &m_link;
    } host(link);
    const DesktopHooks hooks = desktopHooks(host);

    test::LogCapture log;
    // The startup lines logged when the service was made; none while it has not been made.
    std::optional<QStringList> linesWhenMade;
    StartupEnvironment environment;
    environment.storeFolder = documents.path();
    environment.installDiagnostics = []() -> QCoro::Task<> { co_return; };
    environment.configureContainer = [&link, &log, &linesWhenMade](ProviderContainer &container) {
        container.overrideWith(runnerMessengerProvider, borrowMessenger(link.appEnd()));
        QObject::connect(&container, &ProviderContainer::created, &container, [&log, &linesWhenMade](const void *key) {
            if (key == &networkSharingProvider && !linesWhenMade) {
                linesWhenMade = log.matching(QStringLiteral("[startup]"));
            }
        });
    };
    DesktopStartupResult started = test::runTask(initializeApplication({}, environment, hooks));
    std::unique_ptr<QWidget> root(started.root);
    const std::shared_ptr<ProviderContainer> container = static_cast<ProviderScope *>(root.get())->container();
    root->resize(1280, 720);
    root->show();
    QCoreApplication::processEvents();

    auto *footer = root->findChild<network_sharing::NetworkSharingFooter *>(QStringLiteral("network-sharing-footer"));
    auto *quickSwitch = root->findChild<CompactSwitch *>(QStringLiteral("network-sharing-quick-switch"));
    ASSERT_NE(footer, nullptr);
    ASSERT_NE(quickSwitch, nullptr);
    EXPECT_FALSE(linesWhenMade) << "made while phase one ran: " << linesWhenMade->join(u'\n').toStdString();
    EXPECT_FALSE(container->contains(&networkSharingProvider));
    EXPECT_FALSE(quickSwitch->isEnabled());
    EXPECT_FALSE(quickSwitch->value());
    EXPECT_EQ(footer->statusText(), QStringLiteral("Loading sharing"));

    // The pages that show sharing, opened before its task, wait for the service and make none.
    const std::shared_ptr<AppRouter> router = container->read(routerProvider);
    ASSERT_TRUE(test::runTask(router->go(QStringLiteral("/deployment"))));
    QCoreApplication::processEvents();
    ASSERT_TRUE(test::runTask(router->go(QStringLiteral("/settings"))));
    QCoreApplication::processEvents();
    auto *settingsSwitch = root->findChild<QWidget *>(QStringLiteral("network-sharing-settings-switch"));
    ASSERT_NE(settingsSwitch, nullptr);
    EXPECT_FALSE(settingsSwitch->isEnabled());
    EXPECT_FALSE(container->contains(&networkSharingProvider));
    EXPECT_FALSE(linesWhenMade);

    test::runTask(started.startServices());
    ASSERT_TRUE(linesWhenMade) << log.lines().join(u'\n').toStdString();
    // Made right after its task began, and the recorder's task had ended before.
    ASSERT_FALSE(linesWhenMade->isEmpty());
    EXPECT_TRUE(linesWhenMade->last().endsWith(QStringLiteral("[INFO] [startup] network sharing started")))
        << linesWhenMade->join(u'\n').toStdString();
    EXPECT_FALSE(linesWhenMade->filter(QStringLiteral("[INFO] [startup] traffic recorder completed")).isEmpty())
        << linesWhenMade->join(u'\n').toStdString();
    EXPECT_FALSE(log.matching(QStringLiteral("[INFO] [startup] network sharing completed")).isEmpty());

    // From now on the footer follows the service: loaded and off, the switch can be used.
    EXPECT_TRUE(test::spinUntil([&] { return quickSwitch->isEnabled(); })) << footer->statusText().toStdString();
    // (Prefixed "System service · " where this machine's emulated service manager lists the sharing service.)
    EXPECT_TRUE(footer->statusText().endsWith(QStringLiteral("Sharing off"))) << footer->statusText().toStdString();
    EXPECT_FALSE(quickSwitch->value());
    // The settings card too, once the service has loaded.
    EXPECT_TRUE(test::spinUntil([&] { return settingsSwitch->isEnabled(); }));

    root.reset();
    container->dispose();
    try {
        test::runTask(localStore().close());
    } catch (...) { }
    setLocalStore(nullptr);
    installMainWindow(nullptr, nullptr);
}

TEST(TrayMenuKeyTest, SelectionKeysCarryADecimalId)
{
    EXPECT_EQ(TrayMenuKey::selectedNodeId(QStringLiteral("select_node:12")), 12);
    EXPECT_EQ(TrayMenuKey::selectedNodeId(QStringLiteral("select_node:-3")), -3);
    EXPECT_EQ(TrayMenuKey::selectedNodeId(QStringLiteral("select_node:")), std::nullopt);
    EXPECT_EQ(TrayMenuKey::selectedNodeId(QStringLiteral("select_node:1x")), std::nullopt);
    EXPECT_EQ(TrayMenuKey::selectedNodeId(QStringLiteral("select_node_group:4")), std::nullopt);
    EXPECT_EQ(TrayMenuKey::selectedNodeGroupId(QStringLiteral("select_node_group:4")), 4);
    EXPECT_EQ(TrayMenuKey::selectedPolicyId(QStringLiteral("select_policy:9")), 9);
    EXPECT_EQ(TrayMenuKey::selectedPolicyId(QStringLiteral("quit")), std::nullopt);
}

// The app's own start-up hook clears the update downloads an earlier run did not finish, in the support
// folder of the update platform it is given.
TEST(DesktopHooksTest, StartUpRemovesTheUpdateDownloadsAnEarlierRunLeftUnfinished)
{
    class SupportFolder final : public SystemUpdatePlatform {
    public:
        explicit SupportFolder(QString path)
            : m_path(std::move(path))
        { }
        QString applicationSupportDir() const override { return m_path; }

    private:
        QString m_path;
    };
    test::AppScope app;
    QTemporaryDir support;
    app.container->overrideWith<UpdatePlatform>(
        updatePlatformProvider, std::make_shared<SupportFolder>(support.path()));
    const QDir updates(support.filePath(QStringLiteral("updates")));
    for (const QString &file :
        { QStringLiteral("vesk-killed/Vesk-Setup.exe.part"), QStringLiteral("vesk-done/Vesk-Setup.exe") }) {
        ASSERT_TRUE(updates.mkpath(QFileInfo(updates.filePath(file)).path()));
        QFile written(updates.filePath(file));
        ASSERT_TRUE(written.open(QIODevice::WriteOnly));
        written.write("497 MB, say");
    }

    test::WindowlessHost host;
    desktopHooks(host).removeUnfinishedUpdates(*app.container);
    EXPECT_EQ(updates.entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList { QStringLiteral("vesk-done") });
}

} // namespace
} // namespace vesk

#include "lifecycle_test.moc"
