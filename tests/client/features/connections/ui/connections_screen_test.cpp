/*
 * Runs the whole connections page on a faked controller and checks what the user gets: rows,
 * chips, summary, dialogs, snack bar and clipboard. SetUp() overrides the providers, and the page
 * is built from them at the first call that reaches screen(), so a test prepares its core or
 * filter before that call. Polling runs on the system clock here, so results are awaited with
 * spinUntil() and not brought about by moving a clock. What FakeCore holds at the time of a poll
 * is what the table shows next.
 */
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/features/connections/connections_providers.h"
#include "client/features/connections/ui/connections_screen.h"
#include "client/features/connections/ui/connections_table.h"
#include "client/features/connections/ui/route_chip.h"
#include "client/features/process_rules/scanner/process_scanner.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/toolbar/toolbar_button.h"
#include "tests/client/ui/window/app_test_support.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;
using namespace Qt::StringLiterals;

// No process name or path is set, and the port of 443 is why targets read "host:443". The pid is
// written even when it is 0.
Json entry(const std::string &id, const std::string &host, Json chains, int pid = 0)
{
    return Json { { "id", id }, { "metadata", { { "host", host }, { "destinationPort", "443" }, { "pid", pid } } },
        { "chains", std::move(chains) }, { "upload", 10 }, { "download", 20 } };
}

// The core's controller as the service sees it: a report the test sets, counted requests and closes.
struct FakeCore {
    // One entry for each route: proxied, direct, rejected and, with an empty chain, none. The host
    // of entry 4 holds the digits of entry 1's process id, which the search test needs. The
    // download total of 3 MiB appears as "3.0 MB" in the summary.
    Json report = Json { { "downloadTotal", 3 * 1024 * 1024 }, { "uploadTotal", 0 },
        { "connections",
            Json::array({ entry("1", "telegram.org", { "HK" }, 1234), entry("2", "bank.example", { "DIRECT" }),
                entry("3", "ads.example", { "reject" }), entry("4", "x1234y.example", Json::array()) }) } };
    int requests = 0;
    QStringList closed;
    int closedAll = 0;
    bool failClose = false;

    ConnectionsControllerCalls calls()
    {
        ConnectionsControllerCalls result;
        result.getConnections = [this]() -> QCoro::Task<Json> {
            ++requests;
            // Copied first because QCoro moves from what co_return names, and the report must
            // still answer later polls.
            Json copy = report;
            co_return copy;
        };
        result.closeConnection = [this](QString id) -> QCoro::Task<> {
            // Thrown before the id is recorded, so closed lists only the closes that succeeded.
            if (failClose) {
                throw StateError(QStringLiteral("controller gone"));
            }
            closed << id;
            co_return;
        };
        result.closeAllConnections = [this]() -> QCoro::Task<> {
            ++closedAll;
            // The next poll then finds no connections, so a test can see the effect of the close
            // in the table.
            report["connections"] = Json::array();
            co_return;
        };
        return result;
    }
};

// The machine's installed applications as the scanner reports them.
class InstalledAppsScanner final : public ProcessScanner {
public:
    QCoro::Task<std::vector<RunningProcess>> scanRunning() override { co_return std::vector<RunningProcess> {}; }
    QCoro::Task<std::vector<InstalledApp>> scanInstalled() override
    {
        // The only installed application. Its icon can reach a row only through a match on the
        // executable.
        co_return std::vector<InstalledApp> {
            { QStringLiteral("Telegram Desktop"), QStringLiteral("C:\\Apps\\Telegram\\Telegram.exe"),
                QStringLiteral("Telegram.exe"), QStringLiteral("/icons/telegram.png"), {} },
        };
    }
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList) override
    {
        co_return std::map<QString, QString> {};
    }
};

class ConnectionsScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The overrides must be in place before the page is built. The service gets no process
        // source, so rows carry only the process data of the report itself.
        m_app.container->overrideWith<ProcessScanner>(processScannerProvider, std::make_shared<InstalledAppsScanner>());
        m_app.container->overrideWith(
            connectionsServiceProvider, std::make_shared<ConnectionsService>(m_core.calls(), nullptr, systemClock()));
        // Mirrors a feed the test sets, so the rates in the page can change without a poll.
        m_app.container->overrideWith(mihomoTrafficProvider, std::make_shared<FeedMirror<TrafficStats>>(m_rates));
    }

    ConnectionsScreen &screen()
    {
        // Built on first use, which leaves a test time to change the report, the filter or a
        // provider. It is shown at once because the visibility checks and mouse events need a
        // shown window.
        if (!m_screen) {
            m_screen = std::make_unique<ConnectionsScreen>(*m_app.container);
            m_screen->resize(1280, 720);
            m_screen->show();
        }
        return *m_screen;
    }

    // Builds the page if there is none yet, and returns null when no child has both this name and
    // this type.
    template<typename T = QWidget> T *find(const QString &key) { return screen().findChild<T *>(key); }

    void press(const QString &key)
    {
        auto *button = find<QAbstractButton>(key);
        // A failed ASSERT leaves only press(); the test that called it goes on.
        ASSERT_NE(button, nullptr) << key.toStdString();
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    }

    // Counts what is left after the filter, not the whole snapshot.
    int rows() { return screen().table()->model().rowCount(); }
    bool waitRows(int count)
    {
        // Waits in real time for a poll to bring the count, and returns false when the time runs
        // out.
        return test::spinUntil([&] { return rows() == count; });
    }
    QString snack()
    {
        auto *text = screen().findChild<QLabel *>(QStringLiteral("snack-bar-text"));
        // Empty text stands for no snack bar yet, so a test can wait until the text is no longer
        // empty.
        return text ? text->text() : QString();
    }

    test::AppScope m_app;
    FakeCore m_core;
    ValueFeed<TrafficStats> m_rates;
    // Declared last and so destroyed first, while the container, the core and the rates it uses
    // still exist.
    std::unique_ptr<ConnectionsScreen> m_screen;
};

TEST_F(ConnectionsScreenTest, ChipsCountTheWholeSnapshotAndSearchAndRouteNarrowTheList)
{
    ASSERT_TRUE(waitRows(4));
    EXPECT_EQ(find<RouteChip>(QStringLiteral("connections-chip-all"))->text(), QStringLiteral("All (4)"));
    // The three route chips add up to 3, not 4: the connection with an empty chain is only counted
    // under "All".
    EXPECT_EQ(find<RouteChip>(QStringLiteral("connections-chip-proxy"))->text(), QStringLiteral("Proxy (1)"));
    EXPECT_EQ(find<RouteChip>(QStringLiteral("connections-chip-direct"))->text(), QStringLiteral("Direct (1)"));
    EXPECT_EQ(find<RouteChip>(QStringLiteral("connections-chip-reject"))->text(), QStringLiteral("Blocked (1)"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("connections-summary"))->text(),
        QStringLiteral("Active: 4 · Total traffic: 3.0 MB"));

    // The process id matches only as the whole number; a host holding the digits matches as text.
    QTest::keyClicks(find<QLineEdit>(QStringLiteral("connections-search")), QStringLiteral(" 1234 "));
    // The filter keeps the query as typed. The spaces are ignored when matching, or the next check
    // would find no rows.
    EXPECT_EQ(m_app.container->read(connectionsFilterProvider)->value().query, QStringLiteral(" 1234 "));
    // Entry 1 matches by its process id 1234, entry 4 by its host x1234y.example.
    ASSERT_TRUE(waitRows(2));
    press(QStringLiteral("connections-chip-proxy"));
    // The route is applied on top of the query. Of the two matches only entry 1 is proxied, as
    // entry 4 has no chain.
    ASSERT_TRUE(waitRows(1));
    EXPECT_EQ(screen().table()->model().at(0).id, QStringLiteral("1"));
    EXPECT_TRUE(find<RouteChip>(QStringLiteral("connections-chip-proxy"))->isSelected());
    EXPECT_FALSE(find<RouteChip>(QStringLiteral("connections-chip-all"))->isSelected());
    // The counts stay those of the whole snapshot.
    EXPECT_EQ(find<RouteChip>(QStringLiteral("connections-chip-all"))->text(), QStringLiteral("All (4)"));

    // A narrow window keeps the table at its least width and scrolls it sideways.
    screen().resize(700, 600);
    // Lets the layout follow the new size before the widths are read.
    QCoreApplication::processEvents();
    EXPECT_GE(screen().table()->width(), ConnectionsTable::kMinWidth);
    EXPECT_TRUE(find<QScrollArea>(QStringLiteral("connections-scroll"))->horizontalScrollBar()->isVisible());
}

TEST_F(ConnectionsScreenTest, ANewPageShowsTheStoredQueryAndRoute)
{
    // Set through the provider before the page exists, as a filter that an earlier page left
    // behind.
    m_app.container->read(connectionsFilterProvider)
        ->setValue(ConnectionsFilter { QStringLiteral("bank"), ConnectionFilter::direct });
    ASSERT_TRUE(waitRows(1));
    EXPECT_EQ(find<QLineEdit>(QStringLiteral("connections-search"))->text(), QStringLiteral("bank"));
    EXPECT_TRUE(find<RouteChip>(QStringLiteral("connections-chip-direct"))->isSelected());
    // Clearing the box widens the list again: what narrows the list is what the box shows.
    find<QLineEdit>(QStringLiteral("connections-search"))->clear();
    // The direct route still applies, and entry 2 is the only direct connection, so there is still
    // one row.
    EXPECT_TRUE(waitRows(1));
    press(QStringLiteral("connections-chip-all"));
    EXPECT_TRUE(waitRows(4));
}

TEST_F(ConnectionsScreenTest, CloseAllAsksWithTheWholeCountAndRestartsThePolling)
{
    // Starts with an empty core to check that closing all does nothing when there is nothing to
    // close: no dialog and no call.
    m_core.report["connections"] = Json::array();
    screen();
    ASSERT_TRUE(test::spinUntil([&] { return m_core.requests >= 1; }));
    press(QStringLiteral("connections-close-all"));
    QCoreApplication::processEvents();
    EXPECT_EQ(screen().findChild<QWidget *>(QStringLiteral("confirm-dialog")), nullptr);
    EXPECT_EQ(m_core.closedAll, 0);

    // A fresh FakeCore supplies the default four entries again; the next poll brings them into the
    // page.
    m_core.report = FakeCore().report;
    ASSERT_TRUE(waitRows(4));
    QTest::keyClicks(find<QLineEdit>(QStringLiteral("connections-search")), QStringLiteral("bank"));
    ASSERT_TRUE(waitRows(1));
    press(QStringLiteral("connections-close-all"));
    auto *message = screen().findChild<QLabel *>(QStringLiteral("confirm-dialog-message"));
    ASSERT_NE(message, nullptr);
    // The message names all 4 connections although the search leaves one row, because the action
    // covers the whole snapshot.
    EXPECT_EQ(message->text(), QStringLiteral("Close all current 4 connections? Active apps may need to reconnect."));
    // Cancel closes nothing.
    screen().findChild<QPushButton *>(QStringLiteral("confirm-dialog-cancel"))->click();
    // A dismissed dialog may be deleted or only hidden, so both count as gone.
    ASSERT_TRUE(test::spinUntil([&] {
        auto *dialog = screen().findChild<QWidget *>(QStringLiteral("confirm-dialog"));
        return !dialog || !dialog->isVisibleTo(&screen());
    }));
    EXPECT_EQ(m_core.closedAll, 0);

    press(QStringLiteral("connections-close-all"));
    auto *confirm = screen().findChild<QPushButton *>(QStringLiteral("confirm-dialog-confirm"));
    ASSERT_NE(confirm, nullptr);
    // Read before the click, so that a higher count proves a request made after it.
    const int before = m_core.requests;
    confirm->click();
    ASSERT_TRUE(test::spinUntil([&] { return m_core.closedAll == 1; }));
    // The restarted polling asks the core at once and shows its empty answer.
    EXPECT_TRUE(test::spinUntil([&] { return m_core.requests > before && rows() == 0; }));
    EXPECT_EQ(find<RouteChip>(QStringLiteral("connections-chip-all"))->text(), QStringLiteral("All (0)"));
}

TEST_F(ConnectionsScreenTest, AFailedCloseShowsTheErrorInASnackBar)
{
    m_core.failClose = true;
    ASSERT_TRUE(waitRows(4));
    ConnectionsTable *table = screen().table();
    // The button is reached through a rectangle of row 0 and not as a child widget, so the mouse
    // events go to the viewport of the rows view.
    const QRect close = table->closeButtonRect(0);
    QTest::mouseMove(table->rowsView()->viewport(), close.center());
    QTest::mouseClick(table->rowsView()->viewport(), Qt::LeftButton, {}, close.center());
    ASSERT_TRUE(test::spinUntil([&] { return !snack().isEmpty(); }));
    EXPECT_TRUE(snack().startsWith(QStringLiteral("Failed to close: "))) << snack().toStdString();
    // The text of the exception reaches the user after the prefix.
    EXPECT_TRUE(snack().contains(QStringLiteral("controller gone")));

    m_core.failClose = false;
    // The failed close left row 0 where it was, so the same rectangle still points at its button.
    QTest::mouseClick(table->rowsView()->viewport(), Qt::LeftButton, {}, close.center());
    ASSERT_TRUE(test::spinUntil([&] { return !m_core.closed.isEmpty(); }));
    // The fake does not remove a closed entry from its report, so row 0 is still there to compare
    // with.
    EXPECT_EQ(m_core.closed, QStringList { table->model().at(0).id });
}

TEST_F(ConnectionsScreenTest, ExportCopiesEverySnapshotConnectionWhateverTheFilter)
{
    m_core.report["connections"] = Json::array();
    // A known text shows afterwards whether the empty export touched the clipboard.
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    screen();
    ASSERT_TRUE(test::spinUntil([&] { return m_core.requests >= 1; }));
    press(QStringLiteral("connections-export-csv"));
    EXPECT_EQ(snack(), QStringLiteral("No connections to export"));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));

    m_core.report = FakeCore().report;
    ASSERT_TRUE(waitRows(4));
    press(QStringLiteral("connections-chip-reject"));
    // Only one row is visible when the export starts, yet all four connections must be copied.
    ASSERT_TRUE(waitRows(1));
    press(QStringLiteral("connections-export-csv"));
    const QStringList lines = QApplication::clipboard()->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 6); // header, four connections, and the empty rest after the last line feed
    EXPECT_EQ(lines[0], QStringLiteral("Process,PID,Target,Target IP,Rule,Outbound,Network,Download,Upload,Duration"));
    // Texts are quoted and numbers are not, and the download (20) comes before the upload (10). A
    // missing address is written as a dash. The comparison stops before the duration, which
    // changes with the time of the run.
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("\"\",1234,\"telegram.org:443\",\"—\",\"\",\"HK\",\"tcp\",20,10,")));
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("\"\",0,\"ads.example:443\",\"—\",\"\",\"reject\",\"tcp\",20,10,")));
    EXPECT_EQ(lines[5], QString());
    EXPECT_EQ(snack(), QStringLiteral("Copied 4 connections to the clipboard"));
}

TEST_F(ConnectionsScreenTest, PauseStopsTheRequestsWhileTheRatesKeepFollowingTheCore)
{
    ASSERT_TRUE(waitRows(4));
    press(QStringLiteral("connections-pause"));
    EXPECT_TRUE(m_app.container->read(connectionsPausedProvider)->value());
    EXPECT_EQ(find<QLabel>(QStringLiteral("connections-status-text"))->text(), QStringLiteral("Paused"));
    EXPECT_EQ(find<ToolbarButton>(QStringLiteral("connections-pause"))->label(), QStringLiteral("Resume"));
    // The condition never holds, so this always waits the full 300 ms. The request count is read
    // only afterwards, or a late poll would spoil the comparison below.
    test::spinUntil([] { return false; }, 300ms); // a poll in flight ends
    const int requests = m_core.requests;
    // Emptied after the pause, so a poll that still got through would show as vanished rows.
    m_core.report["connections"] = Json::array();
    // The first value is the upload and the second the download: 2048 bytes give 2.0 KB/s and 1536
    // give 1.5 KB/s.
    m_rates.set(TrafficStats { 2048, 1536 });
    EXPECT_EQ(find<QLabel>(QStringLiteral("connections-download-rate"))->text(), QStringLiteral("Download: 1.5 KB/s"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("connections-upload-rate"))->text(), QStringLiteral("Upload: 2.0 KB/s"));
    // At one poll a second, 2.5 s would have brought at least two requests without the pause.
    test::spinUntil([] { return false; }, 2500ms);
    EXPECT_EQ(m_core.requests, requests);
    EXPECT_EQ(rows(), 4);

    press(QStringLiteral("connections-pause"));
    EXPECT_EQ(
        find<QLabel>(QStringLiteral("connections-status-text"))->text(), QStringLiteral("Refreshes every second"));
    // The resumed polling picks up the emptied report.
    EXPECT_TRUE(waitRows(0));
}

TEST_F(ConnectionsScreenTest, ARowWithoutItsOwnIconShowsTheInstalledApplicationsIcon)
{
    Json telegram = entry("9", "telegram.org", { "HK" }, 77);
    // Written in another case than the scanner's "Telegram.exe", so the match must ignore case.
    telegram["metadata"]["process"] = "TELEGRAM.EXE";
    m_core.report["connections"] = Json::array({ telegram });
    ASSERT_TRUE(waitRows(1));
    // The installed applications arrive after the first rows.
    EXPECT_TRUE(test::spinUntil(
        [&] { return screen().table()->iconFileFor(screen().table()->model().at(0)) == u"/icons/telegram.png"_s; }));
}

TEST_F(ConnectionsScreenTest, LoadingUntilTheFirstListAndAStoppedCoreIsAnEmptyListNotAnError)
{
    // The core does not answer: every fetch fails.
    m_app.container->overrideWith(connectionsServiceProvider,
        std::make_shared<ConnectionsService>(ConnectionsControllerCalls { [&]() -> QCoro::Task<Json> {
                                                                             // Counted at the start of each request, so the count
                                                                             // grows although none succeeds.
                                                                             ++m_core.requests;
                                                                             QTimer refused;
                                                                             refused.start(50ms);
                                                                             // The wait makes the failure arrive through the
                                                                             // event loop, which leaves time to see the page
                                                                             // before the first answer.
                                                                             co_await refused;
                                                                             throw StateError(u"connection refused"_s);
                                                                         },
                                                 {}, {} },
            nullptr, systemClock()));
    // Read straight after the page is built, before the event loop has run.
    EXPECT_EQ(screen().pageAreaView()->objectName(), u"connections-loading"_s) << "before the first list";
    // The list's first value is the empty one, so the empty table shows while the first fetch runs.
    ASSERT_TRUE(test::spinUntil([&] { return screen().pageAreaView()->objectName() == u"connections-scroll"_s; }));
    EXPECT_TRUE(screen().table()->showsEmptyState());
    // A second request proves that polling goes on after a failure. It comes only after a whole
    // interval, hence the longer limit of 5 s.
    ASSERT_TRUE(test::spinUntil([&] { return m_core.requests >= 2; }, 5s));
    EXPECT_EQ(screen().pageAreaView()->objectName(), u"connections-scroll"_s);
    EXPECT_TRUE(screen().table()->showsEmptyState());
    EXPECT_EQ(find<QLabel>(u"connections-summary"_s)->text(), u"Active: 0 · Total traffic: 0 B"_s);
}

TEST(ConnectionsScreenErrorTest, AListThatCannotBePolledShowsTheErrorViewAndTheActionsStayHarmless)
{
    // Uses its own scope and not the fixture, whose service override would replace the real
    // providers that have to fail here.
    test::AppScope app;
    // The stored controller port is no number: neither the controller client nor the polling can be made.
    test::runTask(app.store().box(u"settings"_s)->put(u"mihomo_api_port"_s, Json("9090")));
    // Built after the setting is stored, because the providers read it when the page first asks
    // for them.
    ConnectionsScreen screen(*app.container);
    screen.resize(1280, 720);
    screen.show();
    ASSERT_EQ(screen.pageAreaView()->objectName(), u"connections-error"_s);
    EXPECT_EQ(
        screen.findChild<QLabel *>(u"connections-error-title"_s)->text(), u"The Mihomo controller is not responding"_s);
    EXPECT_EQ(screen.findChild<QLabel *>(u"connections-error-hint"_s)->text(),
        u"Check that Mihomo is running and the API port is correct"_s);
    const auto *detail = screen.findChild<OverflowTooltipText *>(u"connections-error-text"_s);
    // Only the presence of the error text is checked, so its wording may change without breaking
    // the test.
    EXPECT_FALSE(detail->text().isEmpty());
    EXPECT_EQ(detail->maxLines(), 2);
    // Without a snapshot the summary shows zeros instead of staying blank.
    EXPECT_EQ(screen.findChild<QLabel *>(u"connections-summary"_s)->text(), u"Active: 0 · Total traffic: 0 B"_s);
    // Export and close all have nothing to act on.
    auto *exportButton = screen.findChild<QAbstractButton *>(u"connections-export-csv"_s);
    // The click goes through the same handler as on a working page and ends in the message for an
    // empty list.
    QTest::mouseClick(exportButton, Qt::LeftButton, {}, exportButton->rect().center());
    EXPECT_EQ(screen.findChild<QLabel *>(u"snack-bar-text"_s)->text(), u"No connections to export"_s);
}

} // namespace
} // namespace vesk
