/*
 * Runs the application's start against a temporary storage folder, with the window, tray and
 * update work replaced by hooks that write their calls to a list. A start has two phases:
 * initializeApplication builds a root widget, and startServices on its result does the rest, so a
 * test can change settings between them. DesktopStartup drives the same start from a view, which
 * the failure tests use for the error state and the retry. The tests judge a start by the list of
 * hook calls and by the log lines after a marker. The log, the local store and the first-launch
 * flag are shared by the whole process, so SetUp must reset or mark them before a test starts
 * anything.
 */
#include "client/app/startup/app_startup.h"
#include "client/app/startup/desktop_startup.h"
#include "client/app/startup/provider_scope.h"
#include "client/app/startup/startup_task.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/nodes/ui/nodes_table_model.h"
#include "client/platform/runner_link.h"
#include "client/platform/system_proxy.h"
#include "tests/client/features/nodes/store/node_store_fixture.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QUuid>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>
#include <sqlite3.h>

using namespace std::chrono_literals;

namespace vesk {
namespace {

// The log lines recorded since the fixture started, as "LEVEL category message" without the time.
class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        // The flag keeps its first answer and the local store is reached through a global
        // function, so without these two resets a test would begin with what the previous one left
        // behind.
        resetFirstLaunchFlagForTesting();
        setLocalStore(nullptr);
        // The log keeps only its newest lines and loads earlier runs' files in front of them, so a test
        // reads the lines after a marker of its own.
        test::runTask(ConnectionLog::instance().initialize().wait());
        // The random id keeps this marker apart from markers of earlier tests and of earlier runs,
        // whose files the log loads too.
        m_marker = QStringLiteral("test started %1").arg(QUuid::createUuid().toString());
        ConnectionLog::instance().record(QStringLiteral("INFO"), QStringLiteral("test"), m_marker);
    }

    // Walks the log from its oldest entry and keeps what follows this test's marker, leaving out
    // the marker line itself. Each kept line is cut after its first space, which drops the time; a
    // line without a space is kept whole, since indexOf gives -1 and the cut then starts at 0. If
    // the marker is not among the entries, the list is empty.
    QStringList logLines() const
    {
        QStringList lines;
        bool after = false;
        for (const QString &line : ConnectionLog::instance().entries()) {
            if (line.endsWith(m_marker)) {
                after = true;
                continue;
            }
            if (after) {
                lines << line.mid(line.indexOf(QLatin1Char(' ')) + 1);
            }
        }
        return lines;
    }

    // Gives the position of the first line holding the fragment, counted from the marker, or -1
    // when there is none. The log is read again on every call, so a test can poll this while a
    // start is still running. A caller comparing two positions must rule out -1, which counts as
    // earlier than every real position.
    int indexOf(const QString &fragment) const
    {
        const QStringList lines = logLines();
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).contains(fragment)) {
                return i;
            }
        }
        return -1;
    }

    // The store goes into the fixture's own folder, and diagnostics becomes a coroutine that
    // finishes at once, so no real handlers are installed. Tests that need more change the
    // returned copy before they start.
    StartupEnvironment environment()
    {
        StartupEnvironment env;
        env.storeFolder = m_folder.path();
        env.installDiagnostics = []() -> QCoro::Task<> { co_return; };
        return env;
    }

    void touchBox(const QString &name)
    {
        QFile file(m_folder.filePath(name + QStringLiteral(".sqlite")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QTemporaryDir m_folder;
    QString m_marker;
};

// Stands in for the tray. The list is borrowed, so it must outlive the lifecycle. The call is
// noted before the wait, so a slow tray still appears in the list even when the start gives up on
// it.
struct RecordingLifecycle : DesktopLifecycle {
    QStringList *calls;
    std::chrono::milliseconds initTime { 0 };
    explicit RecordingLifecycle(QStringList *c)
        : calls(c)
    { }
    QCoro::Task<> init() override
    {
        calls->append(QStringLiteral("tray"));
        co_await QCoro::sleepFor(initTime);
    }
    QCoro::Task<> shutdownForUpdate() override { co_return; }
};

// Builds hooks that append one entry per call, in call order, to a list the caller owns and must
// keep alive while the hooks can run. Flags are written as 1 or 0, so a window shown after a
// normal start reads "window show=1 failure=0". A test compares the whole list, which also catches
// a hook called twice or not at all.
DesktopHooks recordingHooks(QStringList *calls, std::chrono::milliseconds trayTime = 0ms)
{
    DesktopHooks hooks;
    hooks.initWindow = [calls](bool showOnStart, bool failure) -> QCoro::Task<> {
        calls->append(QStringLiteral("window show=%1 failure=%2").arg(showOnStart).arg(failure));
        co_return;
    };
    hooks.minimizeMainWindow = [calls]() -> QCoro::Task<> {
        calls->append(QStringLiteral("minimize"));
        co_return;
    };
    hooks.initializeWindowActivation = [calls](std::function<QCoro::Task<>()> onUpdate) -> QCoro::Task<> {
        // Only notes whether an update callback was handed over; the callback itself is not run.
        calls->append(onUpdate ? QStringLiteral("activation+update") : QStringLiteral("activation"));
        co_return;
    };
    hooks.createLifecycle = [calls, trayTime](ProviderContainer &) {
        auto lifecycle = std::make_shared<RecordingLifecycle>(calls);
        lifecycle->initTime = trayTime;
        return lifecycle;
    };
    hooks.removeUnfinishedUpdates = [calls](ProviderContainer &) { calls->append(QStringLiteral("updates cleaned")); };
    hooks.noteFailedUpdate
        = [calls](ProviderContainer &, QString log) { calls->append(QStringLiteral("failed update [%1]").arg(log)); };
    hooks.resumeConnection = [calls](ProviderContainer &, StartupFlags) -> QCoro::Task<> {
        calls->append(QStringLiteral("resume"));
        co_return;
    };
    hooks.startDeviceReport = [calls](ProviderContainer &) { calls->append(QStringLiteral("report")); };
    hooks.servicesStarted = [calls] { calls->append(QStringLiteral("started")); };
    return hooks;
}

TEST_F(StartupTest, FirstLaunchFlagDependsOnTheThreeBoxFilesAndIsKeptAcrossRetries)
{
    struct Case {
        QString existing;
        bool firstLaunch;
    };
    // An empty name creates no file, which is the true first launch. The last case shows that
    // another box's file, process_rules, does not count as an earlier launch.
    const Case cases[]
        = { { QString(), true }, { QStringLiteral("settings"), false }, { QStringLiteral("nodes_cache"), false },
              { QStringLiteral("subscriptions"), false }, { QStringLiteral("process_rules"), true } };
    for (const Case &c : cases) {
        QTemporaryDir folder;
        resetFirstLaunchFlagForTesting();
        if (!c.existing.isEmpty()) {
            // Opening for writing is enough to create an empty file, so the flag is shown to
            // depend on the file being there and not on its content.
            QFile file(folder.filePath(c.existing + QStringLiteral(".sqlite")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        BoxStore store(folder.path());
        EXPECT_EQ(firstLaunchFlag(store), c.firstLaunch) << c.existing.toStdString();
    }
    // After a first attempt opened the boxes, a retry keeps the first answer.
    resetFirstLaunchFlagForTesting();
    QStringList calls;
    auto result = test::runTask(initializeApplication({}, environment(), recordingHooks(&calls)));
    delete result.root;
    // The attempt has now created settings.sqlite, one of the files that mean "not the first
    // launch". Judged afresh the answer would be false; it is still true because the answer from
    // before the boxes were opened is kept.
    EXPECT_TRUE(QFile::exists(m_folder.filePath(QStringLiteral("settings.sqlite"))));
    EXPECT_TRUE(firstLaunchFlag(localStore()));
}

TEST_F(StartupTest, OnboardingStateFollowsTheFirstLaunch)
{
    QStringList calls;
    auto result = test::runTask(initializeApplication({}, environment(), recordingHooks(&calls)));
    delete result.root;
    // The store is read after the root is gone: deleting the root does not take the local store
    // with it.
    EXPECT_EQ(localStore().box(QStringLiteral("settings"))->get(QStringLiteral("free_onboarding_v1")), Json("pending"));
}

TEST_F(StartupTest, CleanStartLogsItsStepsInOrder)
{
    QStringList calls;
    auto env = environment();
    // With 20 ms of work, diagnostics may finish in the middle of the other steps. Its completed
    // line therefore has no fixed place below: the test waits for it separately and asks only that
    // it comes after its own started line.
    env.installDiagnostics = []() -> QCoro::Task<> { co_await QCoro::sleepFor(20ms); };
    auto result = test::runTask(initializeApplication({}, env, recordingHooks(&calls)));
    test::runTask(result.startServices());
    delete result.root;

    const int diagnosticsStarted = indexOf(QStringLiteral("INFO] [startup] diagnostics started"));
    const int storageStarted = indexOf(QStringLiteral("[startup] local storage started"));
    const int storageCompleted = indexOf(QStringLiteral("[startup] local storage completed"));
    const int coreRecoveryStarted = indexOf(QStringLiteral("[startup] core recovery started"));
    const int coreRecoveryCompleted = indexOf(QStringLiteral("[startup] core recovery completed"));
    const int recoveryStarted = indexOf(QStringLiteral("[startup] system proxy recovery started"));
    const int recoveryCompleted = indexOf(QStringLiteral("[startup] system proxy recovery completed"));
    const int windowStarted = indexOf(QStringLiteral("[startup] window configuration started"));
    const int trayCompleted = indexOf(QStringLiteral("[startup] tray initialization completed"));
    const int activationCompleted = indexOf(QStringLiteral("[startup] window activation completed"));
    // This check carries the whole chain below. A missing line has position -1, but the first
    // position is known to be at least 0 and each later one must be greater than the one before
    // it, so a step that was never logged fails its comparison.
    ASSERT_GE(diagnosticsStarted, 0);
    EXPECT_LT(diagnosticsStarted, storageStarted);
    EXPECT_LT(storageStarted, storageCompleted);
    // A leftover core is stopped before the system proxy is judged (it would answer on the mixed port).
    EXPECT_LT(storageCompleted, coreRecoveryStarted);
    EXPECT_LT(coreRecoveryStarted, coreRecoveryCompleted);
    EXPECT_LT(coreRecoveryCompleted, recoveryStarted);
    EXPECT_LT(recoveryStarted, recoveryCompleted);
    EXPECT_LT(recoveryCompleted, windowStarted);
    EXPECT_LT(windowStarted, trayCompleted);
    EXPECT_LT(trayCompleted, activationCompleted);
    EXPECT_TRUE(test::spinUntil([&] { return indexOf(QStringLiteral("diagnostics completed")) > diagnosticsStarted; }));
    // Unfinished update downloads go before anything (the automatic connection, an update) could start one.
    EXPECT_EQ(calls,
        (QStringList { QStringLiteral("updates cleaned"), QStringLiteral("resume"),
            QStringLiteral("window show=1 failure=0"), QStringLiteral("tray"), QStringLiteral("activation+update"),
            QStringLiteral("report"), QStringLiteral("started") }));
}

TEST_F(StartupTest, StartMinimizedHonoursTheUpdatedFlag)
{
    struct Case {
        QStringList arguments;
        QStringList expected;
    };
    // Both cases have "start minimized" stored. With --updated the window is shown all the same
    // and nothing is minimized; without it the window is prepared hidden (show=0) and minimized
    // after the tray is up, before activation.
    const Case cases[] = {
        { { QStringLiteral("--updated") },
            { QStringLiteral("updates cleaned"), QStringLiteral("resume"), QStringLiteral("window show=1 failure=0"),
                QStringLiteral("tray"), QStringLiteral("activation+update"), QStringLiteral("report"),
                QStringLiteral("started") } },
        { {},
            { QStringLiteral("updates cleaned"), QStringLiteral("resume"), QStringLiteral("window show=0 failure=0"),
                QStringLiteral("tray"), QStringLiteral("minimize"), QStringLiteral("activation+update"),
                QStringLiteral("report"), QStringLiteral("started") } },
    };
    for (const Case &c : cases) {
        QStringList calls;
        auto result = test::runTask(initializeApplication(c.arguments, environment(), recordingHooks(&calls)));
        // The option is written through the container of this very start, after the first phase
        // and before startServices, so the second phase finds it set.
        auto storage = ProviderScope::of(result.root)->read(appStorageProvider);
        test::runTask(storage->setStartMinimized(true));
        test::runTask(result.startServices());
        delete result.root;
        EXPECT_EQ(calls, c.expected) << c.arguments.join(QLatin1Char(' ')).toStdString();
    }
}

TEST_F(StartupTest, AStartAfterAFailedUpdateTellsTheUpdateFeatureBeforeTheWindow)
{
    struct Case {
        QStringList arguments;
        QString told; // empty: nothing told
    };
    // The argument after --update-failed is taken as the log's path, but not when it is another
    // option: "--update-failed --updated" gives an empty path. A path without the flag in front of
    // it tells nothing.
    const Case cases[] = {
        { { QStringLiteral("--update-failed"), QStringLiteral("C:\\Users\\u\\updates\\vesk-1\\install.log") },
            QStringLiteral("failed update [C:\\Users\\u\\updates\\vesk-1\\install.log]") },
        { { QStringLiteral("--update-failed") }, QStringLiteral("failed update []") },
        { { QStringLiteral("--update-failed"), QStringLiteral("--updated") }, QStringLiteral("failed update []") },
        { { QStringLiteral("C:\\install.log") }, QString() },
    };
    for (const Case &c : cases) {
        QStringList calls;
        auto result = test::runTask(initializeApplication(c.arguments, environment(), recordingHooks(&calls)));
        test::runTask(result.startServices());
        delete result.root;
        const QString name = c.arguments.join(QLatin1Char(' '));
        if (c.told.isEmpty()) {
            EXPECT_FALSE(calls.join(QLatin1Char(',')).contains(QStringLiteral("failed update"))) << name.toStdString();
            continue;
        }
        ASSERT_GE(calls.size(), 2) << name.toStdString();
        // Position 0 is the cleaning of unfinished updates, so the notice comes right after it. In
        // the next check a window that was never prepared would have position -1 and fail the
        // comparison too.
        EXPECT_EQ(calls.at(1), c.told) << name.toStdString();
        EXPECT_LT(calls.indexOf(c.told), calls.indexOf(QStringLiteral("window show=1 failure=0")))
            << name.toStdString();
    }
}

TEST_F(StartupTest, SlowTrayIsLoggedAsTimedOutAndTheStartGoesOn)
{
    QStringList calls;
    // The tray's 6 s has to be longer than the time the start allows it; a limit above that would
    // let the tray complete and the warning would not appear.
    auto result = test::runTask(initializeApplication({}, environment(), recordingHooks(&calls, 6s)));
    test::runTask(result.startServices());
    delete result.root;
    const int failed = indexOf(QStringLiteral("WARNING] [startup] tray initialization failed: Timed out"));
    EXPECT_GE(failed, 0);
    EXPECT_GT(indexOf(QStringLiteral("window activation completed")), failed);
    EXPECT_EQ(indexOf(QStringLiteral("tray initialization completed")), -1);
}

// Counts disposals through a pointer to the test's own counter. The provider's default value has
// no counter, so a test must override it with a probe that points at one before a container
// disposes it.
struct DisposeProbe {
    int *disposals;
    void dispose() { ++*disposals; }
};
const Provider<DisposeProbe> disposeProbeProvider { "disposeProbe",
    [](ProviderContainer &) { return std::make_shared<DisposeProbe>(DisposeProbe { nullptr }); } };

TEST_F(StartupTest, ASettingsValueNestedWithoutEndShowsTheErrorViewAndLeavesTheFile)
{
    // A damaged or hostile settings box: one value nested 100,000 levels deep. Read as it is, every later
    // copy of it would overflow the stack, on every start.
    {
        // The box is created through the store first, so the file has its real layout and one
        // entry. It is closed before SQLite opens the file directly, so the two do not hold it at
        // the same time.
        BoxStore store(m_folder.path());
        Box *settings = test::runTask(store.openBox(QStringLiteral("settings")));
        test::runTask(settings->put(QStringLiteral("locale"), Json("en")));
        test::runTask(store.close());
        sqlite3 *db = nullptr;
        ASSERT_EQ(
            sqlite3_open(QFile::encodeName(m_folder.filePath(QStringLiteral("settings.sqlite"))).constData(), &db),
            SQLITE_OK);
        // The text is 200,000 bytes of well-formed JSON: only its depth is wrong, not its syntax.
        const std::string nested = std::string(100000, '[') + std::string(100000, ']');
        sqlite3_stmt *update = nullptr;
        // Without a WHERE clause every entry's value is replaced; here that is just the locale.
        // SQLITE_STATIC means SQLite makes no copy of the text, so the string must live until the
        // statement is finalized.
        sqlite3_prepare_v2(db, "UPDATE entries SET value = ?1", -1, &update, nullptr);
        sqlite3_bind_text(update, 1, nested.data(), int(nested.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
        sqlite3_finalize(update);
        sqlite3_close(db);
    }
    QFile file(m_folder.filePath(QStringLiteral("settings.sqlite")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // Taken after the damage and before the start, to show at the end that a failed start leaves
    // the user's file byte for byte as it was.
    const QByteArray before = file.readAll();
    file.close();

    QStringList calls;
    auto env = environment();
    int errorWindows = 0;
    // The view comes after the variables its two callbacks capture by reference, so it is
    // destroyed before them. The second callback stands for opening the error window and only
    // counts.
    DesktopStartup view([&]() { return initializeApplication({}, env, recordingHooks(&calls)); },
        [&]() -> QCoro::Task<> {
            ++errorWindows;
            co_return;
        });
    view.resize(440, 260);
    view.show();
    view.start();
    ASSERT_TRUE(test::spinUntil([&] { return view.state() == DesktopStartup::State::Failed; }));
    // Waited for on its own, because the failed state may be seen before the error window's
    // callback has run.
    ASSERT_TRUE(test::spinUntil([&] { return errorWindows == 1; }));
    EXPECT_TRUE(view.findChild<QPushButton *>(QStringLiteral("startup-retry"))->isVisible());
    // The box opens at once and its file is checked beside the start: the check logs the damage, and the
    // first-use state's write, refused because of it, fails the phase.
    const QStringList errors = logLines().filter(QStringLiteral("ERROR] [startup]"));
    ASSERT_EQ(errors.size(), 2) << logLines().join(QLatin1Char(10)).toStdString();
    for (const QString &error : errors) {
        EXPECT_TRUE(error.contains(QStringLiteral("Box \"settings\": its file"))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("is damaged"))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("nested too deeply"))) << error.toStdString();
    }
    EXPECT_FALSE(calls.contains(QStringLiteral("tray")));

    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
}

TEST_F(StartupTest, FailingLanguageShowsTheErrorViewAndRetryStartsAgain)
{
    // A stored language choice of the wrong type fails phase one.
    {
        BoxStore store(m_folder.path());
        Box *settings = test::runTask(store.openBox(QStringLiteral("settings")));
        // A number where a language name belongs: the box itself is sound, so the start fails on
        // the value and not on the storage.
        test::runTask(settings->put(QStringLiteral("locale"), Json(5)));
        test::runTask(store.close());
    }
    QStringList calls;
    int disposals = 0;
    auto env = environment();
    env.configureContainer = [&](ProviderContainer &c) {
        // Each attempt configures its container with a new probe, but the probes share one
        // counter. It is checked before the retry, so the 1 below belongs to the failed attempt
        // alone.
        c.overrideWith(disposeProbeProvider, std::make_shared<DisposeProbe>(DisposeProbe { &disposals }));
    };
    int errorWindows = 0;
    DesktopStartup view([&]() { return initializeApplication({}, env, recordingHooks(&calls)); },
        [&]() -> QCoro::Task<> {
            ++errorWindows;
            co_return;
        });
    view.resize(440, 260);
    view.show();
    view.start();
    ASSERT_TRUE(test::spinUntil([&] { return view.state() == DesktopStartup::State::Failed; }));
    ASSERT_TRUE(test::spinUntil([&] { return errorWindows == 1; }));
    EXPECT_EQ(view.findChild<QLabel *>(QStringLiteral("startup-message"))->text(),
        QStringLiteral("Vesk could not start. Please retry."));
    EXPECT_TRUE(view.findChild<QPushButton *>(QStringLiteral("startup-retry"))->isVisible());
    EXPECT_EQ(logLines().filter(QStringLiteral("ERROR] [startup]")).size(), 1)
        << logLines().join(QLatin1Char(10)).toStdString();
    EXPECT_EQ(disposals, 1); // the container of the failed attempt was disposed

    // Fix the stored value and retry: the spinner comes back and the start succeeds.
    test::runTask(localStore().box(QStringLiteral("settings"))->put(QStringLiteral("locale"), Json("en")));
    std::vector<DesktopStartup::State> states;
    // Connected only after the failure, so the list holds just the retry: exactly Starting and
    // then Running, with no second Failed between them.
    QObject::connect(
        &view, &DesktopStartup::stateChanged, &view, [&](DesktopStartup::State state) { states.push_back(state); });
    view.findChild<QPushButton *>(QStringLiteral("startup-retry"))->click();
    ASSERT_TRUE(test::spinUntil([&] { return view.state() == DesktopStartup::State::Running; }));
    EXPECT_EQ(states,
        (std::vector<DesktopStartup::State> { DesktopStartup::State::Starting, DesktopStartup::State::Running }));
    EXPECT_EQ(errorWindows, 1);
}

// The nodes page as the window's first view takes its first list from the start's own providers: the list the
// store holds once the start has read it (a repeated link and a link that reads as no node dropped), in the
// user's order.
TEST_F(StartupTest, TheNodesPagesFirstListIsWhatTheStoreHolds)
{
    {
        BoxStore store(m_folder.path());
        Box *box = test::runTask(store.openBox(QStringLiteral("nodes_cache")));
        NodesCache cache(*box);
        std::vector<Json> maps;
        for (int id = 1; id <= 40; ++id) {
            maps.push_back(test::storedNode(id, test::trojanLink(QStringLiteral("n%1.example.com").arg(id), 443,
                                                    QStringLiteral("N%1").arg(id)))
                    .toJson());
        }
        // Node 41 has its own id but repeats the link of node 3, so it must be recognised by the
        // link.
        maps.push_back(test::storedNode(41, test::trojanLink(QStringLiteral("n3.example.com"), 443, QStringLiteral("N3")))
                .toJson());
        // A copy of the first node with a new id, so only the unreadable link can be the reason
        // for dropping it.
        Json broken = maps.front();
        broken["id"] = 42;
        broken["link"] = "not a link";
        maps.push_back(broken);
        test::runTask(cache.writeNodes(std::move(maps)));
        // The order names only three of the nodes. Those come first and the rest follow in stored
        // order, so the list begins 40, 7, 1 and then 2, the first node not named.
        test::runTask(cache.writeNodeOrder({ 40, 7, 1 }));
        test::runTask(store.close());
    }
    // The messenger is only borrowed by the container, so it is declared first and outlives both
    // the container and the screen.
    InMemoryMessenger runner;
    StartupEnvironment env = environment();
    env.configureContainer = [&runner](ProviderContainer &container) {
        container.overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
    };
    QStringList calls;
    DesktopHooks hooks = recordingHooks(&calls);
    NodesScreen *screen = nullptr;
    // The real nodes screen becomes the start's view, built on the start's own container. The
    // pointer is kept only for looking into the table; the test does not delete the screen itself.
    hooks.createRootView = [&screen](std::shared_ptr<ProviderContainer> container) {
        screen = new NodesScreen(*container);
        return screen;
    };
    auto result = test::runTask(initializeApplication({}, env, hooks));
    ASSERT_NE(screen, nullptr);
    NodesTableModel *model = screen->myNodesTable()->model();
    // The table may still be empty when the first phase returns, so the test waits for rows before
    // comparing.
    ASSERT_TRUE(test::waitUntil([model] { return model->visibleCount() > 0; }));

    std::vector<Node> stored;
    for (const Json &map : NodesCache(*localStore().box(QStringLiteral("nodes_cache"))).readNodes()) {
        stored.push_back(Node::fromJson(map));
    }
    // 42 entries were written: 40 good ones, the repeated link and the broken one. Dropping the
    // last two leaves 40.
    ASSERT_EQ(stored.size(), 40u);
    EXPECT_EQ(model->visibleNodes(), stored);
    const std::vector<qint64> ids = test::idsOf(model->visibleNodes());
    EXPECT_EQ(std::vector<qint64>(ids.begin(), ids.begin() + 4), (std::vector<qint64> { 40, 7, 1, 2 }));
    // The scope is found through the screen, so this has to happen before the root is deleted.
    // Disposing first also ends the providers while the messenger they borrowed still exists.
    ProviderScope::of(screen)->dispose();
    delete result.root;
}

} // namespace
} // namespace vesk
