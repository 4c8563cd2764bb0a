/*
 * Tests how the main window is set up, shown, hidden, minimised and shut down, against a fake
 * manager that records the calls it gets. Since the order of the steps matters, many checks
 * compare the whole list of actions. Names put in the fake's failing list make that call throw,
 * and names in its hanging list keep it from finishing. The functions under test reach the window
 * through installMainWindow, so the fixture installs the fakes before each test and removes them
 * afterwards.
 */
#include "client/app/window/window_setup.h"
#include "client/core/state/provider_container.h"
#include "client/features/settings/sign_in/startup_entry.h"
#include "client/features/settings/state/launch_at_sign_in.h"
#include "client/platform/system_proxy.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/window/adaptive_desktop_window.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "client/ui/window/launch_at_startup.h"
#include "tests/client/ui/window/fake_window_manager.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using test::display;

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_displays->list = { display(QStringLiteral("primary"), { 0, 0, 1920, 1040 }) };
        installMainWindow(m_manager, m_displays);
    }
    void TearDown() override { installMainWindow(nullptr, nullptr); }

    std::shared_ptr<test::FakeWindowManager> m_manager = std::make_shared<test::FakeWindowManager>();
    std::shared_ptr<test::FakeDisplayGeometry> m_displays = std::make_shared<test::FakeDisplayGeometry>();
};

TEST_F(WindowTest, ShowRestoresAMinimisedVisibleWindowAndFocusesItWithoutASecondShow)
{
    // A minimised window that counts as visible needs restore and focus, but no show. The
    // isMinimized query made on the way is not among the actions.
    m_manager->minimized = true;
    m_manager->visible = true;
    test::runTask(showMainWindowFromTray());
    EXPECT_EQ(m_manager->actions(),
        (QStringList { QStringLiteral("setSkipTaskbar(false)"), QStringLiteral("restore"), QStringLiteral("focus") }));

    // The record keeps growing, so it is cleared before the second case. The window is now hidden
    // and no longer minimised, so show takes the place of restore.
    m_manager->calls.clear();
    m_manager->visible = false;
    test::runTask(showMainWindowFromTray());
    EXPECT_EQ(m_manager->actions(),
        (QStringList { QStringLiteral("setSkipTaskbar(false)"), QStringLiteral("show"), QStringLiteral("focus") }));
}

TEST_F(WindowTest, HideToTrayAndMinimiseSetTheTaskbarEntryFirst)
{
    test::runTask(hideMainWindowToTray());
    EXPECT_EQ(m_manager->actions(), (QStringList { QStringLiteral("setSkipTaskbar(true)"), QStringLiteral("hide") }));
    m_manager->calls.clear();
    test::runTask(minimizeMainWindow());
    EXPECT_EQ(
        m_manager->actions(), (QStringList { QStringLiteral("setSkipTaskbar(false)"), QStringLiteral("minimize") }));
}

TEST_F(WindowTest, AfterBeginShutdownNoVisibilityOperationTouchesTheWindow)
{
    m_manager->failing << QStringLiteral("hide");
    // The error from hide reaches the caller, but only after the remaining step has run and the
    // shutdown latch is set.
    EXPECT_THROW(test::runTask(beginMainWindowShutdown()), StateError);
    // The taskbar entry goes even though hiding failed.
    EXPECT_EQ(m_manager->actions(), (QStringList { QStringLiteral("hide"), QStringLiteral("setSkipTaskbar(true)") }));
    EXPECT_TRUE(mainWindowVisibility().isShuttingDown());

    m_manager->calls.clear();
    // These calls return normally instead of throwing. "hide" is still set to fail, so a hide that
    // got past the latch would show up as an error as well.
    test::runTask(showMainWindowFromTray());
    test::runTask(hideMainWindowToTray());
    test::runTask(minimizeMainWindow());
    EXPECT_TRUE(m_manager->calls.isEmpty()) << m_manager->calls.join(QLatin1Char(',')).toStdString();
}

TEST_F(WindowTest, AShowUnderWayStopsAtTheLatch)
{
    m_manager->minimized = true;
    m_manager->hanging << QStringLiteral("isMinimized");
    // The show stops at the query that does not finish, so it cannot go through runTask. The task
    // is kept in a variable while the shutdown overtakes it.
    auto showing = showMainWindowFromTray();
    test::runTask(beginMainWindowShutdown());
    // Shutdown makes window calls of its own, so the record is cleared after it. From here on an
    // entry could only come from a show that ignored the latch.
    m_manager->hanging.clear();
    m_manager->calls.clear();
    // Nothing after the latch: the hanging query never resumes the show, and a new one does nothing.
    test::runTask(showMainWindowFromTray());
    EXPECT_TRUE(m_manager->calls.isEmpty());
}

TEST_F(WindowTest, MainWindowSetUpSizesCentresAndShowsTheWindow)
{
    // The first argument says whether to show the window, and the second picks the small start-up
    // error window in place of the main one.
    test::runTask(initMainWindow(true, false));
    ASSERT_TRUE(m_manager->options);
    const WindowOptions &options = *m_manager->options;
    EXPECT_EQ(options.size, QSizeF(1440, 920));
    EXPECT_TRUE(options.center);
    EXPECT_EQ(options.minimumSize, QSizeF(1, 1));
    EXPECT_EQ(options.backgroundColor, AppPalette::color(0xFF05070D));
    EXPECT_FALSE(options.skipTaskbar);
    EXPECT_EQ(options.title, QStringLiteral("Vesk"));
    EXPECT_EQ(options.titleBarStyle, TitleBarStyle::hidden);
    EXPECT_FALSE(m_manager->resizable);
    EXPECT_FALSE(m_manager->maximizable);
    EXPECT_TRUE(m_manager->preventClose);
    EXPECT_TRUE(m_manager->visible);
    EXPECT_TRUE(mainAdaptiveWindow().isStarted());
    // Closing is intercepted before the window can be seen, and a frame passes between the set-up
    // and the show. The taskbar entry is set before show, as in the tray functions.
    EXPECT_EQ(m_manager->actions(),
        (QStringList { QStringLiteral("ensureInitialized"), QStringLiteral("waitUntilReadyToShow"),
            QStringLiteral("setFullScreen(false)"), QStringLiteral("setMaximizable(false)"),
            QStringLiteral("setResizable(false)"), QStringLiteral("setPreventClose(true)"), QStringLiteral("nextFrame"),
            QStringLiteral("setSkipTaskbar(false)"), QStringLiteral("show"), QStringLiteral("focus") }));

    const auto launch = launchAtStartupConfiguration();
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch->name, QStringLiteral("Vesk"));
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    // The quotes keep a path with spaces together as one program name when the command line is
    // read. executablePath holds the same path without them.
    EXPECT_EQ(launch->command, QLatin1Char('"') + executable + QLatin1Char('"'));
    EXPECT_EQ(launch->executablePath, executable);
}

#ifdef Q_OS_WIN
// What the settings switch writes once the window set-up has prepared launch at sign-in: the Run value in
// Windows' own form, the quoted path with backslashes, as Windows, its settings and the uninstaller read it.
TEST_F(WindowTest, LaunchAtSignInWritesTheQuotedWindowsPath)
{
    test::runTask(initMainWindow(true, false));
    ProviderContainer container;
    const auto service = container.read(startupRegistrationServiceProvider);
    ASSERT_TRUE(test::runTask(service->enable()));
    // Read straight from the registry and not through the service, so the check does not rest on
    // the service's own view of what it wrote.
    const auto value = createPlatformRegistry()->read(platform::RegistryHive::currentUser, settings::kRunKey, "Vesk");
    ASSERT_TRUE(value);
    // The registry value can hold other types; get_if gives null for those, and the ASSERT stops
    // before the text is used.
    const auto *text = std::get_if<std::string>(&*value);
    ASSERT_TRUE(text);
    const QString run = QString::fromStdString(*text);
    EXPECT_EQ(
        run, QLatin1Char('"') + QDir::toNativeSeparators(QCoreApplication::applicationFilePath()) + QLatin1Char('"'));
    EXPECT_TRUE(run.contains(QStringLiteral(":\\"))) << run.toStdString();
    EXPECT_FALSE(run.contains(QLatin1Char('/'))) << run.toStdString();
    EXPECT_TRUE(test::runTask(service->isEnabled()));
    EXPECT_TRUE(test::runTask(service->disable()));
    // Disabling must remove the value itself, not leave an empty one behind.
    EXPECT_FALSE(createPlatformRegistry()->read(platform::RegistryHive::currentUser, settings::kRunKey, "Vesk"));
}
#endif

TEST_F(WindowTest, WithoutThePrimaryDisplayTheMainWindowIs1280By720AndNotShownWhenStartingMinimised)
{
    m_displays->hangPrimary = true;
    // The second limit bounds the display query. At 50ms the hanging query is soon given up, and
    // the set-up goes on with the fallback size instead of failing.
    test::runTask(initMainWindow(false, false, { 3000ms, 50ms }));
    ASSERT_TRUE(m_manager->options);
    EXPECT_EQ(m_manager->options->size, QSizeF(1280, 720));
    EXPECT_TRUE(m_manager->options->center);
    EXPECT_FALSE(m_manager->calls.contains(QStringLiteral("show")));

    // Now the query fails at once instead of hanging, and the fallback must be the same.
    m_displays->hangPrimary = false;
    m_displays->failPrimary = true;
    test::runTask(initMainWindow(false, false));
    EXPECT_EQ(m_manager->options->size, QSizeF(1280, 720));
}

TEST_F(WindowTest, TheStartupErrorWindowIsSmallClosableNotResizableAndNotFitted)
{
    test::runTask(initMainWindow(true, true));
    ASSERT_TRUE(m_manager->options);
    EXPECT_EQ(m_manager->options->size, QSizeF(440, 260));
    EXPECT_EQ(m_manager->options->titleBarStyle, TitleBarStyle::normal);
    // With no interception the user's close really ends this window, unlike the main one.
    EXPECT_FALSE(m_manager->preventClose);
    EXPECT_FALSE(m_manager->resizable);
    EXPECT_FALSE(mainAdaptiveWindow().isStarted());
    EXPECT_TRUE(m_manager->visible);
}

TEST_F(WindowTest, AFailingOrSlowStepFailsTheSetUpAndLaterStepsDoNotRun)
{
    m_manager->failing << QStringLiteral("setResizable");
    EXPECT_THROW(test::runTask(initMainWindow(true, false)), StateError);
    // setPreventClose follows setResizable in the set-up order, so its absence shows that the
    // error stopped the sequence. Show comes later still, so the window stays hidden.
    EXPECT_FALSE(m_manager->calls.contains(QStringLiteral("setPreventClose(true)")));
    EXPECT_FALSE(m_manager->visible);

    m_manager->failing.clear();
    m_manager->calls.clear();
    m_manager->hanging << QStringLiteral("waitUntilReadyToShow");
    // Here the first limit is the short one: it bounds the window steps. Unlike a slow display
    // query, a slow step has no fallback and ends the set-up with TimeoutError before
    // setFullScreen, the step after the wait.
    EXPECT_THROW(test::runTask(initMainWindow(true, false, { 50ms, 2000ms })), TimeoutError);
    EXPECT_FALSE(m_manager->calls.contains(QStringLiteral("setFullScreen(false)")));
}

} // namespace
} // namespace vesk
