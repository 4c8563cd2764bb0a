// The settings page inside the app's shell, driven by its automation keys as a user would, over the app's own
// providers: the store in a temporary folder, the registry emulation and the autostart folder of test mode.

#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/app/router/router_provider.h"
#include "client/app/sidebar/sidebar.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/features/settings/sign_in/startup_entry.h"
#include "client/features/settings/state/launch_at_sign_in.h"
#include "client/features/settings/ui/logs_tab.h"
#include "client/features/settings/ui/setting_rows.h"
#include "client/features/settings/ui/settings_screen.h"
#include "client/features/settings/ui/startup_tab.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/platform/json_file_registry.h"
#include "client/platform/system_proxy.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_dropdown.h"
#include "client/ui/components/spaced_icon.h"
#include "client/ui/toolbar/desktop_toolbar.h"
#include "tests/client/ui/window/app_test_support.h"
#include "tests/support/app_look.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "client/ui/components/snack_bar.h"
#include "tests/support/button_ink.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// A registration service whose answers the test sets.
class ScriptedRegistration final : public StartupRegistrationService {
public:
    QCoro::Task<bool> isEnabled() override
    {
        ++reads;
        // Thrown inside a coroutine, so the error is kept in the task and reaches whoever awaits
        // it, not the code that merely calls the method.
        if (failReads) {
            throw AppException(QStringLiteral("registry unavailable"));
        }
        // Enable leaves this flag alone, so a read after a successful enable still answers false.
        co_return state;
    }
    QCoro::Task<bool> enable() override
    {
        // The system takes the write but reports it switched off: the following read does not confirm.
        co_return true;
    }
    QCoro::Task<bool> disable() override
    {
        state = false;
        co_return true;
    }
    bool state = false;
    bool failReads = false;
    int reads = 0;
};

// Each test gets its own store and view, but the startup configuration, the connection log, the
// save picker and the platform folders are shared by the process. SetUp and TearDown exist to
// bring those back to a known state.
class SettingsPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::runTask(m_app.store().openBox(QStringLiteral("nodes_cache")));
        const QString executable = m_dir.filePath(QStringLiteral("Vesk/vesk"));
        // Passes both the command and the bare path of an executable inside the temporary folder,
        // so the tests can tell a repaired Run value from an old one.
        configureLaunchAtStartup({ QStringLiteral("Vesk"), startupExecutablePath(executable), executable });
        // Cleaned before the test as well as after it, because a run that was cut short may have
        // left its values behind.
        cleanPlatformFolders();
        processConnectionLog()->record(QStringLiteral("INFO"), QStringLiteral("test"), QStringLiteral("start"));
        // The log belongs to the whole process; lines from an earlier test would otherwise show up
        // in the viewer and upset the counts.
        test::runTask(processConnectionLog()->clear());
    }
    void TearDown() override
    {
        // The view goes first, so no page is still using the registry or the autostart folder when
        // they are removed.
        m_view.reset();
        // The pickers set by the tests refer to their locals or to the fixture, so none may remain
        // installed afterwards.
        setLogSaveLocationPicker({});
        cleanPlatformFolders();
    }
    static void cleanPlatformFolders()
    {
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/registry"))
            .removeRecursively();
        // Windows has no autostart folder (the Run key stands for it): an empty name is the working folder,
        // which must never be removed.
        if (const QString autostart = platformAutostartFolder(); !autostart.isEmpty()) {
            QDir(autostart).removeRecursively();
        }
    }

    // Builds the view on the first call. A test that changes the storage or overrides a provider
    // has to do so before that, as the page takes its services from the same container.
    QuorvelApp &app()
    {
        if (!m_view) {
            m_view = std::make_unique<QuorvelApp>(m_app.container);
            m_view->resize(1280, 720);
            m_view->show();
        }
        return *m_view;
    }
    SettingsScreen *openSettings()
    {
        app().router()->navigate(QStringLiteral("/settings"));
        // The result is ignored: if the wait runs out, the change is finished by the next call,
        // and a wrong page shows up as a null result of the cast.
        test::waitUntil([this] { return !app().outlet()->isChanging(); });
        app().outlet()->finishChange();
        return qobject_cast<SettingsScreen *>(app().outlet()->currentPage());
    }
    // Searches the whole window by object name and gives null when no child has both that name and
    // the type T, so a wrong type looks the same as a missing widget.
    template<typename T = QWidget> T *find(const QString &key) { return app().findChild<T *>(key); }
    void toggle(const QString &key)
    {
        auto *control = find<SettingSwitch>(key);
        // A failure here leaves this helper only; the calling test goes on.
        ASSERT_NE(control, nullptr) << key.toStdString();
        // The click goes to the inner control, because that is the part that reacts to the mouse.
        QTest::mouseClick(control->control(), Qt::LeftButton);
    }
    // Uses m_view directly, so the page must have been opened first; unlike app() it does not
    // build the view.
    QString snackBar() const { return currentSnackBarText(m_view->window()); }
    QString sectionTitle(const QString &key)
    {
        auto *section = find<SettingSection>(key);
        // A missing section gives an empty title, which fails the comparison instead of crashing
        // on a null pointer.
        return section ? section->title() : QString();
    }

    QTemporaryDir m_dir;
    test::AppScope m_app;
    // Declared last so that it is destroyed first, before the container it was built on and the
    // temporary folder.
    std::unique_ptr<QuorvelApp> m_view;
};

TEST_F(SettingsPageTest, TheSixSectionsStandInOrderAndChoosingALanguageRelabelsTheWholeShell)
{
    // Fixes the language before the page is built, so the English texts below do not depend on the
    // machine's locale.
    test::runTask(m_app.storage().setLocale(QStringLiteral("en")));
    SettingsScreen *page = openSettings();
    ASSERT_NE(page, nullptr);
    QStringList order;
    for (QWidget *section : page->sections()) {
        order << section->objectName();
    }
    EXPECT_EQ(order,
        (QStringList { QStringLiteral("settings-account"), QStringLiteral("settings-network"),
            QStringLiteral("settings-logs"), QStringLiteral("settings-startup"), QStringLiteral("settings-update"),
            QStringLiteral("settings-about") }));
    EXPECT_EQ(page->findChild<DesktopToolbar *>()->title(), QStringLiteral("Settings"));

    auto *language = find<DesktopDropdown<QString>>(QStringLiteral("settings-language"));
    ASSERT_NE(language, nullptr);
    // Stops the test if the list is shorter or longer, since the lines below index it directly: 0
    // follows the system, 1 is Chinese, 2 is English and 3 is Russian.
    ASSERT_EQ(language->options().size(), 17u);
    EXPECT_EQ(language->options()[0].value, QStringLiteral("system"));
    EXPECT_EQ(language->options()[2].label, QStringLiteral("English"));
    EXPECT_EQ(language->options()[3].label, QStringLiteral("Русский / Russian"));
    EXPECT_EQ(language->value(), QStringLiteral("en"));

    QTest::mouseClick(language, Qt::LeftButton, {}, QPoint(10, language->height() / 2));
    // The rows are looked up in the open menu, so the test must not go on before it is there.
    ASSERT_TRUE(test::waitUntil([language] { return language->isMenuOpen(); }));
    detail::DropdownMenuRow *chinese = nullptr;
    for (auto *row : language->menuPanel()->findChildren<detail::DropdownMenuRow *>()) {
        // Picks the row by its own index and not by its place in the search result; 1 is Chinese,
        // between the system option and English.
        if (row->index() == 1) {
            chinese = row;
        }
    }
    ASSERT_NE(chinese, nullptr);
    QTest::mouseClick(chinese, Qt::LeftButton, {}, QPoint(10, chinese->height() / 2));

    // The choice is stored first and then reaches the window and the dropdown, each in its own
    // time, so each has its own wait.
    ASSERT_TRUE(test::waitUntil([this] { return m_app.storage().locale() == QStringLiteral("zh"); }));
    ASSERT_TRUE(test::waitUntil([this] { return app().language() == QStringLiteral("zh"); }));
    EXPECT_EQ(find<SidebarNavItem>(QStringLiteral("sidebar-nav-home"))->label(), QStringLiteral("首页"));
    EXPECT_EQ(page->findChild<DesktopToolbar *>()->title(), QStringLiteral("设置"));
    EXPECT_EQ(sectionTitle(QStringLiteral("settings-section-language")), QStringLiteral("语言与界面"));
    EXPECT_EQ(sectionTitle(QStringLiteral("settings-section-about")), QStringLiteral("关于"));
    ASSERT_TRUE(test::waitUntil([language] { return language->value() == QStringLiteral("zh"); }));
    // In Chinese every language shows its native name alone.
    EXPECT_EQ(language->options()[3].label, QStringLiteral("Русский"));
    EXPECT_EQ(language->options()[0].label, QStringLiteral("跟随系统"));
    test::runTask(m_app.storage().setLocale(QStringLiteral("en")));
}

TEST_F(SettingsPageTest, StartAtSignInTurnsOnAndOffInTheRegistryAndTheAutostartEntry)
{
    openSettings();
    auto *tab = find<StartupTab>(QStringLiteral("settings-startup"));
    ASSERT_NE(tab, nullptr);
    // The registration is empty until the first read of the system entry has finished; toggling
    // before that would meet a switch that is not ready.
    ASSERT_TRUE(test::waitUntil([tab] { return tab->registration().has_value(); }));
    EXPECT_FALSE(*tab->registration());

    // Looks at the same registry and autostart folder as the page, through the configuration given
    // in SetUp, so it can check the result from outside the interface.
    const LaunchAtSignInFacility facility = platformLaunchAtSignInFacility();
    toggle(QStringLiteral("settings-launch-at-startup"));
    auto *control = find<SettingSwitch>(QStringLiteral("settings-launch-at-startup"));
    // The stored flag and the idle switch are both needed: a switch that is still busy may yet
    // fall back to its old value.
    ASSERT_TRUE(test::waitUntil([&] { return m_app.storage().launchAtStartup() && !control->isBusy(); }));
    EXPECT_TRUE(control->value());
    // The command is the quoted form, so a bare path in the registry would fail here.
    EXPECT_EQ(facility.runValue(), facility.configuration().command);
    EXPECT_EQ(facility.approval(), settings::approvedStartupBytes());
#ifdef _WIN32
    // The Run value alone starts the app when the user signs in.
    EXPECT_TRUE(facility.desktopFile().isEmpty());
#else
    EXPECT_TRUE(QFile::exists(facility.desktopFile()));
#endif

    toggle(QStringLiteral("settings-launch-at-startup"));
    ASSERT_TRUE(test::waitUntil([&] { return !m_app.storage().launchAtStartup() && !control->isBusy(); }));
    EXPECT_FALSE(control->value());
    EXPECT_EQ(facility.runValue(), std::nullopt);
    // Turning off has to remove the approval value too, not just the Run value.
    EXPECT_EQ(facility.approval(), std::nullopt);
#ifndef _WIN32
    EXPECT_FALSE(QFile::exists(facility.desktopFile()));
#endif
}

TEST_F(SettingsPageTest, OpeningThePageRepairsTheBarePathOfEarlierVersions)
{
    const LaunchAtSignInFacility facility = platformLaunchAtSignInFacility();
    // Written before the page opens, because the repair is part of the read that opening starts.
    // No approval value is set, which counts as not switched off.
    createPlatformRegistry()->write(platform::RegistryHive::currentUser, settings::kRunKey, "Vesk",
        facility.configuration().executablePath.toStdString());
    openSettings();
    auto *control = find<SettingSwitch>(QStringLiteral("settings-launch-at-startup"));
    // The switch gets its handler only after a successful read, so both conditions together mean
    // that the answer has arrived and is on.
    ASSERT_TRUE(test::waitUntil([&] { return control->value() && control->control()->hasOnChanged(); }));
    EXPECT_EQ(facility.runValue(), facility.configuration().command);
    // The result of the read is also stored as the app's own setting, though nobody touched the
    // switch.
    EXPECT_TRUE(m_app.storage().launchAtStartup());
}

TEST_F(SettingsPageTest, AFailingSwitchActionRollsBackAndShowsTheSnackBar)
{
    auto registration = std::make_shared<ScriptedRegistration>();
    registration->failReads = true;
    // Has to come before openSettings, which builds the view and with it the page that reads this
    // provider.
    m_app.container->overrideWith<StartupRegistrationService>(startupRegistrationServiceProvider, registration);
    openSettings();
    auto *row = find<SettingRow>(QStringLiteral("settings-launch-at-startup-row"));
    auto *control = find<SettingSwitch>(QStringLiteral("settings-launch-at-startup"));
    // The row can be clicked only while it offers a retry, so this is the sign that the first read
    // has failed.
    ASSERT_TRUE(test::waitUntil([row] { return row->isTappable(); }));
    EXPECT_EQ(row->subtitleText(), QStringLiteral("Could not read the system startup entry. Click to retry."));
    // With the system state unknown the switch must not accept a change.
    EXPECT_FALSE(control->control()->hasOnChanged());

    registration->failReads = false;
    // Clicks the row and not the switch, since the row is what starts the second read.
    QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(20, row->height() / 2));
    ASSERT_TRUE(test::waitUntil([control] { return control->control()->hasOnChanged(); }));
    EXPECT_FALSE(row->isTappable());
    EXPECT_EQ(row->subtitleText(), QStringLiteral("Start Vesk automatically after signing in"));

    // Turning on: the system takes the write, but the following read says off.
    toggle(QStringLiteral("settings-launch-at-startup"));
    ASSERT_TRUE(
        test::waitUntil([this] { return snackBar() == QStringLiteral("Unable to update the system startup entry"); }));
    // Enable itself reported success, so this shows that the page trusts the read that follows it
    // and goes back to off.
    EXPECT_FALSE(control->value());
    EXPECT_FALSE(control->isBusy());
    // A failed change differs from a failed read: the state is known, so the switch stays usable
    // for another try.
    EXPECT_TRUE(control->control()->hasOnChanged());
    EXPECT_FALSE(m_app.storage().launchAtStartup());
}

TEST_F(SettingsPageTest, TheMixedPortTakesOnlyPortNumbersOnEnter)
{
    test::runTask(m_app.storage().setMihomoMixedPort(7890));
    openSettings();
    auto *field = find<QLineEdit>(QStringLiteral("settings-mixed-port"));
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("7890"));
    // Replaces the text, presses Enter and lets events run for 50 ms, so that a value wrongly
    // accepted would have time to be stored before the checks for an unchanged port.
    const auto enter = [field](const QString &typed) {
        field->selectAll();
        field->del();
        QTest::keyClicks(field, typed);
        QTest::keyClick(field, Qt::Key_Return);
        QTest::qWait(50);
    };
    enter(QStringLiteral("0"));
    EXPECT_EQ(m_app.storage().mihomoMixedPort(), 7890);
    // Tests just outside the range: 0 and 65536 are refused, while 65535 and 1 below are taken.
    enter(QStringLiteral("65536"));
    EXPECT_EQ(m_app.storage().mihomoMixedPort(), 7890);
    enter(QString());
    EXPECT_EQ(m_app.storage().mihomoMixedPort(), 7890);
    enter(QStringLiteral("65535"));
    ASSERT_TRUE(test::waitUntil([this] { return m_app.storage().mihomoMixedPort() == 65535; }));
    enter(QStringLiteral("1"));
    ASSERT_TRUE(test::waitUntil([this] { return m_app.storage().mihomoMixedPort() == 1; }));
    // The leading zero is dropped and the number read as decimal. The port was 1 before, so
    // reaching 7890 again proves a new write.
    enter(QStringLiteral("07890"));
    ASSERT_TRUE(test::waitUntil([this] { return m_app.storage().mihomoMixedPort() == 7890; }));
    // Letters never enter, and a sixth digit is refused.
    enter(QStringLiteral("12a3456"));
    // Typed one key at a time: the letter is dropped, 1 to 5 fill the field and the 6 finds no
    // room, which leaves 12345.
    EXPECT_EQ(field->text(), QStringLiteral("12345"));
}

// In a right-to-left window the log lines still read left to right from the left edge, a translated message at
// their end.
TEST_F(SettingsPageTest, TheLogViewerReadsLeftToRightInARightToLeftWindow)
{
    auto log = processConnectionLog();
    openSettings();
    // Turned after the page has opened but before the log dialog, which then takes the direction
    // of the window.
    app().setLayoutDirection(Qt::RightToLeft);
    auto sharing = m_app.container->read(networkSharingProvider);
    ASSERT_TRUE(test::waitUntil([&] { return !sharing->loading() && !sharing->busy(); }));
    test::runTask(log->clear());
    log->record(QStringLiteral("WARNING"), QStringLiteral("sharing"), QStringLiteral("فشلت مشاركة الشبكة."));
    QTest::mouseClick(find(QStringLiteral("open-connection-logs")), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([this] { return find<ConnectionLogsDialog>(QStringLiteral("connection-logs-dialog")); }));
    auto *dialog = find<ConnectionLogsDialog>(QStringLiteral("connection-logs-dialog"));
    ASSERT_TRUE(test::waitUntil([dialog] { return dialog->shownLines().size() == 1; }));
    auto *list = dialog->findChild<QListWidget *>(QStringLiteral("connection-log-list"));
    ASSERT_NE(list, nullptr);
    // Lets the list lay out and paint its new row before its position is asked for.
    QCoreApplication::processEvents();
    // The rectangle is in viewport coordinates, which is why the viewport is grabbed and not the
    // list with its frame.
    const QRect row = list->visualItemRect(list->item(0));
    const QImage drawn = list->viewport()->grab().toImage().copy(row);
    // Takes the top right corner of the row as the empty ground to compare with.
    const QRgb background = drawn.pixel(drawn.width() - 1, 0);
    // Starts at the full width, so a row with no visible text fails the check at the end instead
    // of passing as 0.
    int inkLeft = drawn.width();
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            // The list paints on a transparent ground: the text is where the pixels are not.
            if (std::abs(qAlpha(drawn.pixel(x, y)) - qAlpha(background)) > 60) {
                inkLeft = std::min(inkLeft, x);
            }
        }
    }
    EXPECT_LT(inkLeft, 12) << "the time stamp starts the line at the left";
}

// The log viewer's Copy, Export and Clear buttons leave the app's room between icon and label, both ways round.
TEST_F(SettingsPageTest, TheLogViewersButtonsKeepTheirIconsOffTheLabels)
{
    // Drawn with the look the app starts with: the theme's palette and style sheet.
    const test::AppLook look;
    openSettings();
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        // Set before the dialog is opened, so the buttons are built with the direction under test.
        app().setLayoutDirection(direction);
        QTest::mouseClick(find(QStringLiteral("open-connection-logs")), Qt::LeftButton);
        ConnectionLogsDialog *dialog = nullptr;
        // Being visible is part of the condition, because the dialog of the first round may still
        // exist after it was closed.
        ASSERT_TRUE(test::waitUntil([&] {
            dialog = find<ConnectionLogsDialog>(QStringLiteral("connection-logs-dialog"));
            return dialog && dialog->isVisible();
        }));
        // The gap is measured on the drawn buttons, so pending layout work has to be done first.
        QCoreApplication::processEvents();
        for (const char *key : { "copy-connection-logs", "export-connection-logs", "clear-connection-logs" }) {
            auto *button = dialog->findChild<QPushButton *>(QString::fromLatin1(key));
            ASSERT_NE(button, nullptr) << key;
            EXPECT_EQ(button->layoutDirection(), direction);
            // Within the glyphs' own side bearings (the toolkit places a right-to-left label a pixel closer).
            EXPECT_GE(test::iconLabelGap(button), kButtonIconGap - 2) << key << " direction " << int(direction);
        }
        QTest::keyClick(dialog, Qt::Key_Escape);
        // Accepts a dialog that is gone or merely hidden; the second round must not start while
        // the first one is still open.
        ASSERT_TRUE(test::waitUntil([&] {
            auto *open = find<ConnectionLogsDialog>(QStringLiteral("connection-logs-dialog"));
            return !open || !open->isVisible();
        }));
    }
}

TEST_F(SettingsPageTest, TheLogViewerShowsNewestFirstFiltersProblemsAndExportsEverything)
{
    auto log = processConnectionLog();
    openSettings();
    // The page's own first loads may log (the sharing card has no runner here): they settle before the
    // test writes the lines it counts.
    auto sharing = m_app.container->read(networkSharingProvider);
    ASSERT_TRUE(test::waitUntil([&] { return !sharing->loading() && !sharing->busy(); }));
    test::runTask(log->clear());
    log->record(QStringLiteral("INFO"), QStringLiteral("connection"), QStringLiteral("first"));
    log->record(QStringLiteral("WARNING"), QStringLiteral("proxy"), QStringLiteral("second"));
    // Carries a made-up password to show that the value is replaced before the line reaches the
    // viewer.
    log->record(QStringLiteral("ERROR"), QStringLiteral("mihomo"), QStringLiteral("third password=hunter2"));
    QTest::mouseClick(find(QStringLiteral("open-connection-logs")), Qt::LeftButton);
    ASSERT_TRUE(
        test::waitUntil([this] { return find<ConnectionLogsDialog>(QStringLiteral("connection-logs-dialog")); }));
    auto *dialog = find<ConnectionLogsDialog>(QStringLiteral("connection-logs-dialog"));
    ASSERT_TRUE(test::waitUntil([dialog] { return dialog->shownLines().size() == 3; }));
    // Compares the end of the line, because it begins with a time stamp that changes from run to
    // run.
    EXPECT_TRUE(dialog->shownLines()[0].endsWith(QStringLiteral("[ERROR] [mihomo] third password=[redacted]")));
    EXPECT_TRUE(dialog->shownLines()[2].endsWith(QStringLiteral("first")));

    QTest::mouseClick(find(QStringLiteral("connection-logs-errors-only")), Qt::LeftButton);
    // The filter keeps warnings as well as errors, so two of the three lines remain.
    ASSERT_EQ(dialog->shownLines().size(), 2);
    EXPECT_TRUE(dialog->shownLines()[1].contains(QStringLiteral("[WARNING]")));
    // A line recorded while the dialog is open comes in at the top.
    log->record(QStringLiteral("ERROR"), QStringLiteral("proxy"), QStringLiteral("fourth"));
    // Three again: the two lines that passed the filter and the new error, which passes it too.
    ASSERT_TRUE(test::waitUntil([dialog] { return dialog->shownLines().size() == 3; }));
    EXPECT_TRUE(dialog->shownLines()[0].endsWith(QStringLiteral("fourth")));

    QString suggested;
    const QString target = m_dir.filePath(QStringLiteral("exported.log"));
    // Replaces the save dialog: it notes the name the viewer proposes and answers with a fixed
    // path. It refers to locals, so they have to live until the export is done.
    setLogSaveLocationPicker([&](QWidget *, QString name) -> QCoro::Task<std::optional<QString>> {
        suggested = name;
        co_return target;
    });
    QTest::mouseClick(find(QStringLiteral("export-connection-logs")), Qt::LeftButton);
    // The file exists as soon as it is opened, so the idle dialog is what shows that all lines
    // have been written.
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(target) && !dialog->isBusy(); }));
    EXPECT_TRUE(suggested.startsWith(QStringLiteral("Vesk-connection-")));
    EXPECT_TRUE(suggested.endsWith(QStringLiteral("Z.log")));
    // Windows allows no colon in a file name, so the time in the name has to be written without
    // one.
    EXPECT_FALSE(suggested.contains(QLatin1Char(':')));
    QFile exported(target);
    ASSERT_TRUE(exported.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(exported.readAll()).split(QLatin1Char('\n'));
    exported.close(); // Windows removes no file that is open
    ASSERT_EQ(lines.size(), 4); // every line, oldest first, whatever the filter
    EXPECT_TRUE(lines[0].endsWith(QStringLiteral("first")));
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("fourth")));

    // Cancelling writes nothing and says nothing.
    QFile::remove(target);
    // An empty answer means that the user cancelled. The earlier export was deleted just above, so
    // a file found afterwards could only come from this click.
    setLogSaveLocationPicker([](QWidget *, QString) -> QCoro::Task<std::optional<QString>> { co_return std::nullopt; });
    QTest::mouseClick(find(QStringLiteral("export-connection-logs")), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([dialog] { return !dialog->isBusy(); }));
    EXPECT_FALSE(QFile::exists(target));

    // A failing export shows its redacted text and frees the buttons.
    setLogSaveLocationPicker([this](QWidget *, QString) -> QCoro::Task<std::optional<QString>> {
        // The folders do not exist, so opening the file fails, and the name holds a token that the
        // path in the error text would otherwise reveal.
        co_return m_dir.filePath(QStringLiteral("missing/dir/token=abc123.log"));
    });
    QTest::mouseClick(find(QStringLiteral("export-connection-logs")), Qt::LeftButton);
    // Checks the beginning only, since the rest of the message depends on the path and the system.
    ASSERT_TRUE(test::waitUntil([this] { return snackBar().startsWith(QStringLiteral("Cannot write")); }));
    EXPECT_FALSE(snackBar().contains(QStringLiteral("abc123")));
    EXPECT_TRUE(find(QStringLiteral("export-connection-logs"))->isEnabled());

    QTest::mouseClick(find(QStringLiteral("clear-connection-logs")), Qt::LeftButton);
    // Clearing runs after the click returns; the remaining lines are printed if the list does not
    // become empty.
    ASSERT_TRUE(test::waitUntil([dialog] { return dialog->shownLines().isEmpty() && !dialog->isBusy(); }))
        << dialog->shownLines().join(u'\n').toStdString();
    EXPECT_TRUE(find<QLabel>(QStringLiteral("connection-logs-empty"))->isVisible());
    EXPECT_EQ(find<QLabel>(QStringLiteral("connection-logs-empty"))->text(), QStringLiteral("No logs yet"));
}

// The export through the save dialog itself: Cancel, and closing the dialog, free the buttons and write nothing;
// a name given in the dialog gets every line.
TEST_F(SettingsPageTest, TheLogExportAsksThroughTheSaveDialogItself)
{
    auto log = processConnectionLog();
    openSettings();
    log->record(QStringLiteral("INFO"), QStringLiteral("connection"), QStringLiteral("kept"));
    QTest::mouseClick(find(QStringLiteral("open-connection-logs")), Qt::LeftButton);
    ConnectionLogsDialog *dialog = nullptr;
    ASSERT_TRUE(test::waitUntil([&] {
        dialog = find<ConnectionLogsDialog>(QStringLiteral("connection-logs-dialog"));
        return dialog && !dialog->shownLines().isEmpty();
    }));
    // Waits for the picker under the app's window and gives null if it does not appear, which the
    // callers turn into a test failure. It relies on Qt's own dialog, as a native one has no child
    // widgets to find.
    const auto shownSaveDialog = [this] {
        QFileDialog *picker = nullptr;
        const bool shown = test::waitUntil([&] {
            picker = app().window()->findChild<QFileDialog *>(QStringLiteral("connection-logs-save-picker"));
            return picker && picker->isVisible();
        });
        return shown ? picker : nullptr;
    };
    const QString target = m_dir.filePath(QStringLiteral("saved here.log"));
    // Two ways to leave without a file. They are separate because closing the window does not go
    // through the Cancel button.
    const std::vector<std::function<void(QFileDialog *)>> leave {
        [](QFileDialog *picker) {
            auto *buttons = picker->findChild<QDialogButtonBox *>(QStringLiteral("buttonBox"));
            ASSERT_NE(buttons, nullptr);
            QTest::mouseClick(buttons->button(QDialogButtonBox::Cancel), Qt::LeftButton);
        },
        [](QFileDialog *picker) { picker->close(); },
    };
    for (const auto &way : leave) {
        QTest::mouseClick(find(QStringLiteral("export-connection-logs")), Qt::LeftButton);
        QFileDialog *picker = shownSaveDialog();
        ASSERT_NE(picker, nullptr);
        // The viewer counts as busy for as long as the save dialog is open, not just while the
        // file is written.
        EXPECT_TRUE(dialog->isBusy());
        way(picker);
        // A way out that left the export waiting for an answer would keep the dialog busy and fail
        // here.
        EXPECT_TRUE(test::waitUntil([dialog] { return !dialog->isBusy(); }));
        EXPECT_TRUE(find(QStringLiteral("export-connection-logs"))->isEnabled());
    }
    EXPECT_FALSE(QFile::exists(target));

    // The suggested name replaced by a path pasted over it, then Enter.
    QTest::mouseClick(find(QStringLiteral("export-connection-logs")), Qt::LeftButton);
    QFileDialog *picker = shownSaveDialog();
    ASSERT_NE(picker, nullptr);
    auto *name = picker->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(name, nullptr);
    EXPECT_TRUE(name->text().startsWith(QStringLiteral("Vesk-connection-"))) << name->text().toStdString();
    name->selectAll();
    // The path is absolute, so it decides the folder as well as the name, whatever folder the
    // dialog shows.
    QApplication::clipboard()->setText(target);
    QTest::keySequence(name, QKeySequence::Paste);
    QTest::keyClick(name, Qt::Key_Return);
    ASSERT_TRUE(test::waitUntil([&] { return QFile::exists(target) && !dialog->isBusy(); }));
    QFile saved(target);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    // Looks for the one line and not for the whole content, because opening the page may have
    // logged lines of its own.
    EXPECT_TRUE(QString::fromUtf8(saved.readAll()).contains(QStringLiteral("[INFO] [connection] kept")));
}

} // namespace
} // namespace vesk
