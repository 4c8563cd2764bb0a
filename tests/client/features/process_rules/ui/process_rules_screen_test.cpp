// The process routing page driven as a user would, with the app's providers, a scanner double for the
// installed and running programs, and the stand-in core connected.

#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/features/process_rules/ui/app_picker_dialog.h"
#include "client/features/process_rules/ui/installed_apps_grid.h"
#include "client/features/process_rules/ui/process_rule_row.h"
#include "client/features/process_rules/ui/process_rules_screen.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/reorder_column.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/support/wait_until.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

class FixtureScanner final : public ProcessScanner {
public:
    QCoro::Task<std::vector<RunningProcess>> scanRunning() override
    {
        return ready(std::vector<RunningProcess> { { u"chrome.exe"_s, 42, {}, {} } });
    }
    QCoro::Task<std::vector<InstalledApp>> scanInstalled() override
    {
        return ready(std::vector<InstalledApp> {
            { u"Google Chrome"_s, u"C:\\Program Files\\Google\\chrome.exe"_s, u"chrome.exe"_s, std::nullopt, {} },
            { u"Telegram Desktop"_s, u"C:\\Apps\\Telegram\\Telegram.exe"_s, u"Telegram.exe"_s, std::nullopt, {} },
            { u"Steam"_s, u"C:\\Steam\\steam.exe"_s, u"steam.exe"_s, std::nullopt, {} },
        });
    }
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList) override
    {
        return ready(std::map<QString, QString> {});
    }
    template<typename T> static QCoro::Task<T> ready(T value) { co_return value; }
};

using test::waitUntil;

class ProcessRulesScreenTest : public test::ConnectionFixture {
protected:
    void SetUp() override
    {
        test::ConnectionFixture::SetUp();
        m_container->overrideWith<ProcessScanner>(processScannerProvider, std::make_shared<FixtureScanner>());
        m_window = std::make_unique<QWidget>();
        m_window->resize(1280, 720);
        m_page = new ProcessRulesScreen(*m_container, m_window.get());
        m_page->resize(1280, 720);
        m_window->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
    }
    void TearDown() override
    {
        m_window.reset();
        test::ConnectionFixture::TearDown();
    }
    template<typename T = QWidget> T *find(const QString &key) const { return m_window->findChild<T *>(key); }
    void click(QWidget *widget)
    {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible()) << widget->objectName().toStdString();
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    }
    QString snackText() const
    {
        const auto *label = find<QLabel>(u"snack-bar-text"_s);
        return label && label->isVisible() ? label->text() : QString();
    }
    // Clicks the installed tile of `processName` in the picker's grid.
    void clickTile(const QString &processName)
    {
        auto *grid = find<InstalledAppsGrid>(u"installed-apps-grid"_s);
        ASSERT_NE(grid, nullptr);
        for (int row = 0; row < grid->model()->rowCount(); ++row) {
            const QModelIndex index = grid->model()->index(row);
            if (grid->model()->app(row).processName == processName) {
                QTest::mouseClick(
                    grid->view()->viewport(), Qt::LeftButton, {}, grid->view()->visualRect(index).center());
                return;
            }
        }
        FAIL() << "no tile " << processName.toStdString();
    }
    QStringList coreProcessLines() const
    {
        QStringList lines;
        const Json config = runningConfig();
        if (!config.is_object() || !config.contains("rules")) {
            return lines;
        }
        for (const Json &line : config["rules"]) {
            const QString text = QString::fromStdString(line.get<std::string>());
            if (text.startsWith(u"PROCESS-"_s) && !text.contains(u"mihomo"_s)) {
                lines << text;
            }
        }
        return lines;
    }
    std::vector<ProcessRule> rules() const { return m_container->read(processRulesProvider)->rules(); }

    std::unique_ptr<QWidget> m_window;
    ProcessRulesScreen *m_page = nullptr;
};

TEST_F(ProcessRulesScreenTest, PickedAppsBecomeRulesThatReachTheRunningCoreAndTheSwitchRollsBack)
{
    test::OriginServer origin("page");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);

    // No rules: the empty state, and a switch that cannot be turned on.
    EXPECT_TRUE(find(u"process-rules-empty"_s)->isVisible());
    EXPECT_FALSE(find<CompactSwitch>(u"process-routing-switch"_s)->hasOnChanged());
    EXPECT_TRUE(find<QLabel>(u"process-rules-intro-text"_s)->text().contains(u"Total: 0 rules."_s));

    click(find(u"process-rules-add"_s));
    ASSERT_TRUE(waitUntil([&] { return find(u"installed-apps-grid"_s) != nullptr; }));
    EXPECT_FALSE(find<QPushButton>(u"app-picker-next"_s)->isEnabled());
    clickTile(u"chrome.exe"_s);
    clickTile(u"Telegram.exe"_s);
    EXPECT_EQ(find<QLabel>(u"app-picker-count"_s)->text(), u"Selected 2"_s);

    // The running chrome.exe shows as already picked.
    find<QTabBar>(u"app-picker-tabs"_s)->setCurrentIndex(1);
    auto *running = find<QListWidget>(u"app-picker-running-list"_s);
    ASSERT_TRUE(waitUntil([&] { return running->count() == 1; }));
    EXPECT_EQ(running->item(0)->checkState(), Qt::Checked);

    // A typed full path is picked by its file name.
    find<QTabBar>(u"app-picker-tabs"_s)->setCurrentIndex(2);
    auto *manual = find<QLineEdit>(u"app-picker-manual-input"_s);
    manual->setFocus();
    QTest::keyClicks(manual, u"  C:\\Tools\\app.exe "_s);
    QTest::keyClick(manual, Qt::Key_Return);
    EXPECT_TRUE(manual->text().isEmpty());
    EXPECT_EQ(find<QLabel>(u"app-picker-count"_s)->text(), u"Selected 3"_s);

    click(find(u"app-picker-next"_s));
    ASSERT_TRUE(waitUntil(
        [&] { return find(u"app-picker-action-direct"_s) && find(u"app-picker-action-direct"_s)->isVisible(); }));
    ASSERT_TRUE(find<QRadioButton>(u"app-picker-match-name"_s)->isChecked());
    click(find(u"app-picker-action-direct"_s));
    click(find(u"app-picker-save"_s));
    ASSERT_TRUE(waitUntil([&] { return rules().size() == 3; }));
    EXPECT_TRUE(waitUntil([&] { return snackText() == u"Added 3 rules"_s; }));
    EXPECT_EQ(find(u"app-picker-dialog"_s), nullptr);
    EXPECT_EQ(rules()[2].matchType, RuleMatchType::processName);
    EXPECT_EQ(rules()[2].matchValue, u"app.exe"_s) << "a rule on the whole path would never match a process name";
    EXPECT_EQ(rules()[2].executablePath, u"C:\\Tools\\app.exe"_s);
    EXPECT_FALSE(rules()[0].targetProxy.has_value());
    EXPECT_TRUE(find(u"process-rules-list"_s)->isVisible());

    // Routing on: the controller rebuilds the running core with the rule lines.
    auto *master = find<CompactSwitch>(u"process-routing-switch"_s);
    // By keyboard: the switch keeps the focus while its change runs, and a second Space flips nothing.
    ASSERT_TRUE(master->hasOnChanged());
    m_window->activateWindow();
    master->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(waitUntil([&] { return master->hasFocus(); }));
    QTest::keyClick(master, Qt::Key_Space);
    EXPECT_TRUE(m_page->isSwitchBusy());
    EXPECT_TRUE(master->hasFocus()) << "the focus must not move on to the next control";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    EXPECT_EQ(find(u"app-picker-dialog"_s), nullptr) << "the second Space reached another control";
    ASSERT_TRUE(waitUntil([&] { return !m_page->isSwitchBusy(); }, 60000));
    EXPECT_TRUE(m_container->read(processRoutingEnabledProvider)->value())
        << "a second flip is ignored while the first runs";
    EXPECT_TRUE(master->hasFocus());
    ASSERT_TRUE(waitUntil([&] { return coreProcessLines().size() == 3; }, 60000));
    EXPECT_EQ(coreProcessLines().join(u" | "_s).toStdString(),
        QStringList({ u"PROCESS-NAME,chrome.exe,DIRECT"_s, u"PROCESS-NAME,Telegram.exe,DIRECT"_s,
                        u"PROCESS-NAME,app.exe,DIRECT"_s })
            .join(u" | "_s)
            .toStdString());

    // One rule switched off from its row: pushed into the running core.
    auto *row = find<ProcessRuleRow>(u"process-rule-row-"_s + rules()[1].id);
    click(row->findChild<CompactSwitch *>(u"process-rule-enabled"_s));
    ASSERT_TRUE(waitUntil([&] { return coreProcessLines().size() == 2; }));
    EXPECT_FALSE(rules()[1].enabled);

    // Routing off while the core cannot start again: the switch goes back on and the failure is shown.
    test::ScopedEnvironment failing({ { "STANDIN_EXIT_AFTER_MS", "0" }, { "STANDIN_EXIT_MESSAGE", "config broke" } });
    click(master);
    ASSERT_TRUE(waitUntil([&] { return !m_page->isSwitchBusy(); }, 90000));
    EXPECT_TRUE(m_container->read(processRoutingEnabledProvider)->value()) << "rolled back";
    EXPECT_FALSE(snackText().isEmpty());
}

// Step two holds its controls inside its panel, with the room step one's lists leave around their rows.
TEST_F(ProcessRulesScreenTest, StepTwoKeepsItsControlsOffThePanelsEdges)
{
    click(find(u"process-rules-add"_s));
    ASSERT_TRUE(waitUntil([&] { return find(u"installed-apps-grid"_s) != nullptr; }));
    clickTile(u"chrome.exe"_s);
    click(find(u"app-picker-next"_s));
    QWidget *page = find(u"app-picker-configure"_s);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(waitUntil([&] { return page->isVisible() && find(u"app-picker-action-direct"_s)->isVisible(); }));
    QCoreApplication::processEvents();
    const QRect inner = page->rect().adjusted(8, 8, -8, 0);
    for (QWidget *control : page->findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        if (control->isVisibleTo(page)) {
            EXPECT_TRUE(inner.contains(control->geometry()))
                << control->objectName().toStdString() << " at " << control->geometry().x() << ","
                << control->geometry().y() << " in " << page->width();
        }
    }
}

TEST_F(ProcessRulesScreenTest, TypedEntriesAreKeyedByTheirFileNameWhenTheyAreAPath)
{
    const auto plain = AppPickerDialog::typedEntry(u"  chrome.exe  "_s);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->processName, u"chrome.exe"_s);
    EXPECT_FALSE(plain->executablePath.has_value());
#ifdef Q_OS_WIN
    const QString typedPath = u"C:\\Program Files\\Tool\\app.exe"_s;
    const QString typedName = u"app.exe"_s;
#else
    const QString typedPath = u"/opt/tool/bin/tool"_s;
    const QString typedName = u"tool"_s;
#endif
    const auto path = AppPickerDialog::typedEntry(u" "_s + typedPath + u"  "_s);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path->processName, typedName);
    EXPECT_EQ(path->executablePath, typedPath);
    EXPECT_FALSE(AppPickerDialog::typedEntry(u"   "_s).has_value());
}

// "Browse" lists folders and programs only, and the chosen one is picked by its file name with its path; the
// hint shows a path of the system. Programs on Linux carry no extension: the app's own file dialog lists the
// files the user may execute. On Windows the dialog filters by ".exe", and the path is written with
// backslashes, as Windows names the process's executable (a path rule with slashes would never match).
TEST_F(ProcessRulesScreenTest, BrowseOffersOnlyPrograms)
{
#ifdef Q_OS_WIN
    const QString programName = u"app.exe"_s;
    const QString hint = u"chrome.exe or C:\\Program Files\\... .exe"_s;
#else
    const QString programName = u"tool"_s;
    const QString hint = u"chrome or /usr/bin/..."_s;
#endif
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString program = dir.filePath(programName);
    for (const QString &name : { program, dir.filePath(u"notes.txt"_s) }) {
        QFile file(name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n");
    }
#ifndef Q_OS_WIN
    ASSERT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
#endif
    ASSERT_TRUE(QDir(dir.path()).mkdir(u"sub"_s));

    click(find(u"process-rules-add"_s));
    ASSERT_TRUE(waitUntil([&] { return find(u"app-picker-dialog"_s) != nullptr; }));
    find<QTabBar>(u"app-picker-tabs"_s)->setCurrentIndex(2);
    EXPECT_EQ(find<QLineEdit>(u"app-picker-manual-input"_s)->placeholderText(), hint);
    click(find(u"app-picker-browse"_s));
    QFileDialog *dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = find<QFileDialog>(u"executable-file-dialog"_s)) != nullptr; }));
    dialog->setDirectory(dir.path());
    auto *view = dialog->findChild<QListView *>(u"listView"_s);
    ASSERT_NE(view, nullptr);
    const auto listed = [view] {
        QStringList names;
        for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
            names << view->model()->index(row, 0, view->rootIndex()).data().toString();
        }
        names.sort();
        return names;
    };
    EXPECT_TRUE(waitUntil([&] {
        QStringList expected { u"sub"_s, programName };
        expected.sort();
        return listed() == expected;
    })) << listed().join(u' ').toStdString();

    // A double click on the program chooses it, as a user does.
    QModelIndex tool;
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
        const QModelIndex index = view->model()->index(row, 0, view->rootIndex());
        if (index.data().toString() == programName) {
            tool = index;
        }
    }
    ASSERT_TRUE(tool.isValid());
    view->scrollTo(tool);
    const QPoint at = view->visualRect(tool).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    auto *picker = find<AppPickerDialog>(u"app-picker-dialog"_s);
    ASSERT_TRUE(waitUntil([&] { return picker->selected().size() == 1; }));
    EXPECT_EQ(picker->selected()[0].processName, programName);
    EXPECT_EQ(picker->selected()[0].executablePath, QDir::toNativeSeparators(program));
}

TEST_F(ProcessRulesScreenTest, TheGridFiltersByNameOrProcessName)
{
    const std::vector<InstalledApp> apps {
        { u"Google Chrome"_s, {}, u"chrome.exe"_s, std::nullopt, {} },
        { u"Other"_s, {}, u"CHROME-BETA.EXE"_s, std::nullopt, {} },
        { u"Steam"_s, {}, u"steam.exe"_s, std::nullopt, {} },
    };
    EXPECT_EQ(InstalledAppsGrid::filtered(apps, u"  CHROME "_s).size(), 2u);
    EXPECT_EQ(InstalledAppsGrid::filtered(apps, {}).size(), 3u);
    EXPECT_TRUE(InstalledAppsGrid::filtered(apps, u"zzz"_s).empty());
}

// The grid's rows fill its width at any width: as many tiles of at most 110 pixels as fit, the cells sharing the
// spare room, no band left empty at one side (the last cell of a full row ends at the view's edge).
TEST(InstalledAppsGridLayout, TheRowsFillTheGridsWidth)
{
    std::vector<InstalledApp> apps;
    for (int i = 0; i < 14; ++i) {
        apps.push_back({ u"App %1"_s.arg(i), {}, u"app%1.exe"_s.arg(i), std::nullopt, {} });
    }
    for (const int width : { 420, 667, 900 }) {
        SCOPED_TRACE(width);
        InstalledAppsGrid grid(apps, {}, [](const InstalledApp &) {});
        grid.resize(width, 600);
        grid.show();
        QTest::qWait(30);
        QListView *view = grid.view();
        // The room the view lays its items out in, which keeps the scroll bar's also while it is hidden.
        const int room = view->maximumViewportSize().width() - view->verticalScrollBar()->sizeHint().width();
        const int columns = InstalledAppsGrid::columnsFor(room);
        EXPECT_EQ(columns, room / 118);
        const QRect first = view->visualRect(grid.model()->index(0));
        const QRect last = view->visualRect(grid.model()->index(columns - 1));
        EXPECT_EQ(first.top(), last.top()) << "one row";
        EXPECT_LE(first.left(), 0);
        EXPECT_GE(last.right(), room - columns) << "the row reaches the far edge";
        EXPECT_NE(view->visualRect(grid.model()->index(columns)).top(), first.top()) << "the next tile starts a row";
        EXPECT_GE(first.width(), 118) << "each cell holds a whole tile with its gap";
    }
}

// A tile's texts read in their own direction: a Latin name with brackets, cut on its second line, and its
// process name are drawn the same on a right-to-left page as on a left-to-right one.
TEST(AppTileRules, LatinNamesReadLeftToRightOnARightToLeftPage)
{
    const InstalledApp app { u"ImageMagick (color depth=q16) display"_s, {}, u"display-im6.q16"_s, std::nullopt, {} };
    std::map<Qt::LayoutDirection, QImage> tiles;
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        QImage image(AppTile::size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::black);
        QPainter painter(&image);
        painter.setLayoutDirection(direction);
        AppTile::paint(painter, QRectF(QPointF(0, 0), QSizeF(AppTile::size())), app, false);
        painter.end();
        tiles[direction] = image;
    }
    EXPECT_EQ(tiles[Qt::LeftToRight], tiles[Qt::RightToLeft]);
}

} // namespace
} // namespace vesk
