/*
 * Exercises the connections list with hand-built connections and no running core, from pure
 * functions up to drawn pixels. The CSV text, cell texts, column boxes and the installed-app
 * lookup are called directly, with the time passed in where an age matters. The table gets its
 * rows through setConnections and is then driven by header clicks, mouse and key events; results
 * are read back from its model, from hoveredId and from a callback that records each connection to
 * close. That callback removes nothing, so rows leave the list only with the next setConnections.
 * The two tests that compare drawn ink change the application's layout direction, which is global,
 * and set it back at their end.
 */
#include "client/features/connections/ui/connections_csv.h"
#include "client/features/connections/ui/connections_table.h"
#include "client/features/connections/ui/process_icon.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QListView>
#include <QTest>
#include <QToolTip>

#include <algorithm>

#include <gtest/gtest.h>

#include <numeric>

namespace vesk {
namespace {

using namespace Qt::StringLiterals;

// Only the id, the traffic, the chain and the start are set; the process, host and rule keep their
// defaults, so a test fills in just what it checks. The default chain gives a connection that is
// routed and not rejected, and the start of now gives an age near zero.
Connection makeConnection(
    const QString &id, qint64 download, qint64 upload, const QStringList &chains = { QStringLiteral("HK") })
{
    Connection connection;
    connection.id = id;
    connection.download = download;
    connection.upload = upload;
    connection.chains = chains;
    connection.start = QDateTime::currentDateTime();
    return connection;
}

// Reads the model's rows, which are in the order shown after sorting, so comparing ids checks the
// order and the number of rows at once.
QStringList ids(const ConnectionsTable &table)
{
    QStringList order;
    for (const Connection &connection : table.model().rows()) {
        order << connection.id;
    }
    return order;
}

TEST(ConnectionsCsvTest, WritesEveryConnectionWithQuotedFieldsExactly)
{
    // The clock is fixed and passed to the writer, so each duration is exact and doesn't depend on
    // when the test runs.
    const QDateTime now = QDateTime(QDate(2026, 3, 15), QTime(12, 0, 0), Qt::UTC);
    ConnectionsSnapshot snapshot;
    Connection tricky;
    tricky.id = QStringLiteral("1");
    tricky.process = QStringLiteral("My \"Fast\" App.exe");
    tricky.processId = 4321;
    // A comma and a line break inside a field must stay within its quotes, otherwise a reader
    // would see an extra column or row. With the port added, the target is expected as
    // "a,b.example\nnext:443".
    tricky.host = QStringLiteral("a,b.example\nnext");
    // An IPv6 address already contains colons, so it is expected in brackets before the port:
    // [2001:db8::1]:443.
    tricky.destinationIP = QStringLiteral("2001:db8::1");
    tricky.destinationPort = QStringLiteral("443");
    tricky.rule = QStringLiteral("DomainSuffix,\"x\"");
    // The payload is set on purpose although no column shows it: the expected Rule field holds the
    // rule alone.
    tricky.rulePayload = QStringLiteral("pay,load\n");
    tricky.chains = { QStringLiteral("Tokyo, \"01\"") };
    tricky.network = QStringLiteral("udp");
    tricky.download = 2048;
    tricky.upload = 10;
    // The age here is 61.9 s and the expected Duration is 61, so it is cut and not rounded to 62.
    tricky.start = now.addMSecs(-61'900); // fractions of a second are dropped
    // With no process, host, address or rule, the target columns become a dash while the process
    // and the rule become empty quoted fields. A rejected connection still writes its real byte
    // counts here, unlike the table's cells, which show dashes for it.
    Connection bare;
    bare.id = QStringLiteral("2");
    bare.chains = { QStringLiteral("REJECT") };
    bare.download = 7;
    bare.upload = 3;
    bare.start = now.addSecs(-5);
    // Without a port, the host and the address stand alone, with no trailing colon. Its empty
    // chain gives a dash as the outbound.
    Connection noPort;
    noPort.id = QStringLiteral("3");
    noPort.host = QStringLiteral("h.example");
    noPort.destinationIP = QStringLiteral("10.0.0.1");
    noPort.start = now;
    snapshot.connections = { tricky, bare, noPort };

    // The whole text is compared, so the column order, the row order of the snapshot and the final
    // line break are all fixed. Texts are always quoted, with inner quotes doubled, and numbers
    // are bare.
    EXPECT_EQ(connectionsCsv(snapshot, now),
        QStringLiteral("Process,PID,Target,Target IP,Rule,Outbound,Network,Download,Upload,Duration\n"
                       "\"My \"\"Fast\"\" App.exe\",4321,\"a,b.example\nnext:443\",\"[2001:db8::1]:443\","
                       "\"DomainSuffix,\"\"x\"\"\",\"Tokyo, \"\"01\"\"\",\"udp\",2048,10,61\n"
                       "\"\",0,\"—\",\"—\",\"\",\"REJECT\",\"tcp\",7,3,5\n"
                       "\"\",0,\"h.example\",\"10.0.0.1\",\"\",\"—\",\"tcp\",0,0,0\n"));
}

TEST(ConnectionsTableTest, SortsByTrafficWithTheIdTieRuleInBothDirections)
{
    // The table is built without an icon source and with an empty close callback; this test only
    // sorts and never touches a close button.
    ConnectionsTable table(nullptr, {});
    table.setConnections({ makeConnection(QStringLiteral("b"), 5, 1), makeConnection(QStringLiteral("c"), 9, 2),
        makeConnection(QStringLiteral("a"), 5, 3), makeConnection(QStringLiteral("d"), 1, 3) });
    // Until a header is clicked, the rows keep the order in which they were given.
    EXPECT_EQ(ids(table),
        (QStringList { QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("d") }));

    auto *download = table.findChild<TrafficHeaderButton *>(QStringLiteral("connections-sort-download"));
    auto *upload = table.findChild<TrafficHeaderButton *>(QStringLiteral("connections-sort-upload"));
    ASSERT_TRUE(download && upload);
    // The first click sorts the largest first: c has 9, a and b tie at 5, d has 1. The tie goes to
    // the smaller id, so a comes before b although b was given first.
    download->click();
    EXPECT_EQ(ids(table),
        (QStringList { QStringLiteral("c"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("d") }));
    EXPECT_TRUE(download->isSortActive());
    // The second click turns the traffic order round but not the tie rule: d (1) leads, c (9)
    // ends, and a still stands before b. Simply reversing the earlier list would give b before a.
    download->click();
    EXPECT_EQ(ids(table),
        (QStringList { QStringLiteral("d"), QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c") }));
    // Another column starts again with the largest first and doesn't take over the direction of
    // the previous one: a and d tie at 3, then c with 2 and b with 1.
    upload->click();
    EXPECT_EQ(ids(table),
        (QStringList { QStringLiteral("a"), QStringLiteral("d"), QStringLiteral("c"), QStringLiteral("b") }));
    EXPECT_FALSE(download->isSortActive());

    // The sort holds across a refresh of the list.
    table.setConnections({ makeConnection(QStringLiteral("x"), 0, 1), makeConnection(QStringLiteral("y"), 0, 8) });
    EXPECT_EQ(ids(table), (QStringList { QStringLiteral("y"), QStringLiteral("x") }));
}

TEST(ConnectionsTableTest, CellsShowDashesBlockedAgesAndUpperCaseProtocols)
{
    const QDateTime now = QDateTime::currentDateTime();
    const QString en = QStringLiteral("en");
    // The chain is in lower case while the CSV test uses "REJECT", so both spellings have to count
    // as rejected. The byte counts are not zero, which shows that the dashes come from the
    // rejection and not from missing traffic.
    Connection rejected = makeConnection(QStringLiteral("r"), 4096, 12, { QStringLiteral("reject") });
    EXPECT_EQ(connectionCellText(rejected, ConnectionsColumn::download, now, en), QStringLiteral("—"));
    EXPECT_EQ(connectionCellText(rejected, ConnectionsColumn::upload, now, en), QStringLiteral("—"));
    EXPECT_EQ(connectionCellText(rejected, ConnectionsColumn::duration, now, en), QStringLiteral("Blocked"));
    EXPECT_EQ(
        connectionCellText(rejected, ConnectionsColumn::duration, now, QStringLiteral("zh")), QStringLiteral("已拦截"));

    // The two counts sit on either side of the unit steps: 1048576 is 1024 × 1024 and reads as 1.0
    // MB, while 1023 is one short of a kilobyte and stays in bytes. The empty chain list gives the
    // dash for the node.
    Connection plain = makeConnection(QStringLiteral("p"), 1048576, 1023, {});
    plain.network = QStringLiteral("udp");
    // 100 hours, 2 minutes and 5 seconds before now: the hours run past 24 and take a third digit
    // instead of turning into days.
    plain.start = now.addSecs(-(100 * 3600 + 2 * 60 + 5));
    EXPECT_EQ(connectionCellText(plain, ConnectionsColumn::node, now, en), QStringLiteral("—"));
    EXPECT_EQ(connectionCellText(plain, ConnectionsColumn::pid, now, en), QStringLiteral("—"));
    EXPECT_EQ(connectionCellText(plain, ConnectionsColumn::rule, now, en), QStringLiteral("—"));
    EXPECT_EQ(connectionCellText(plain, ConnectionsColumn::protocol, now, en), QStringLiteral("UDP"));
    EXPECT_EQ(connectionCellText(plain, ConnectionsColumn::download, now, en), QStringLiteral("1.0 MB"));
    EXPECT_EQ(connectionCellText(plain, ConnectionsColumn::upload, now, en), QStringLiteral("1023 B"));
    EXPECT_EQ(connectionCellText(plain, ConnectionsColumn::duration, now, en), QStringLiteral("100:02:05"));
    EXPECT_EQ(formatConnectionAge(0), QStringLiteral("00:00:00"));
}

// The process name fills two fields of the entry. An empty icon becomes no icon at all, so a
// caller can tell "none" from a path.
InstalledApp installed(const QString &path, const QString &processName, const QString &icon)
{
    return InstalledApp { processName, path, processName, icon.isEmpty() ? std::nullopt : std::optional(icon), {} };
}

TEST(InstalledAppLookupTest, FindsByExecutablePathThenByProcessNameWithoutExe)
{
    // This entry and the next share the name "chrome" once case and the ending are ignored, and
    // differ only in path. That lets the cases below tell a match by path from a match by name.
    const InstalledApp chrome = installed(u"C:\\Program Files\\Google\\chrome.exe"_s, u"chrome"_s, u"/i/chrome.png"_s);
    const InstalledApp portable = installed(u"D:\\Portable\\Chrome.exe"_s, u"Chrome.exe"_s, u"/i/portable.png"_s);
    const InstalledApp firefox = installed(u"/usr/lib/firefox/firefox"_s, u"firefox"_s, {});
    const InstalledApp firefoxLater = installed(u"/opt/firefox/firefox"_s, u"firefox"_s, u"/i/ff2.png"_s);
    // Taking ".exe" off this name leaves nothing, which is also the name of a connection whose
    // process is unknown. The lookup must not bring the two together.
    const InstalledApp dotExe = installed(u"C:\\odd\\.exe"_s, u".exe"_s, u"/i/odd.png"_s);
    const InstalledAppLookup lookup({ chrome, portable, firefox, firefoxLater, dotExe });

    struct Case {
        const char *what;
        QString process;
        QString path;
        std::optional<QString> expectedPath;
    };
    // Where the process is "unknown", only the path can match. Windows paths are compared without
    // regard to case or to the kind of slash, POSIX paths exactly.
    const std::vector<Case> cases {
        { "an installed path wins over the name", u"chrome.exe"_s, u"c:/program files/google/CHROME.EXE"_s,
            chrome.executablePath },
        { "an unknown path falls back to the name; the later of two names wins", u"Chrome.EXE"_s,
            u"C:\\Elsewhere\\chrome.exe"_s, portable.executablePath },
        { "the name without a path, trimmed and in any case", u"  FIREFOX "_s, {}, firefoxLater.executablePath },
        { "a POSIX path keeps its case", u"unknown"_s, u"/usr/lib/firefox/firefox"_s, firefox.executablePath },
        { "a POSIX path in another case is another file", u"unknown"_s, u"/USR/LIB/FIREFOX/FIREFOX"_s, std::nullopt },
        { "no process name finds nothing, not the program named \".exe\"", {}, {}, std::nullopt },
        { "nothing installed under that name", u"curl"_s, u"/usr/bin/curl"_s, std::nullopt },
    };
    for (const Case &c : cases) {
        Connection connection;
        connection.process = c.process;
        connection.processPath = c.path;
        const std::optional<InstalledApp> found = lookup.find(connection);
        // The executable path identifies the entry, since names repeat in the list. Two empty
        // optionals compare equal, so a case that expects nothing passes only when nothing was
        // found.
        EXPECT_EQ(found ? std::optional(found->executablePath) : std::nullopt, c.expectedPath) << c.what;
    }
    EXPECT_EQ(normalizeProcessName(u"exe"_s), u"exe"_s) << "shorter than four characters";
    EXPECT_EQ(normalizeProcessName(u" Steam.EXE"_s), u"steam"_s);
}

TEST(ConnectionsTableTest, TheHoveredRowsCloseButtonStartsTheCloseAndAnEmptyListShowsTheEmptyState)
{
    // Declared before the table because the callback holds a reference to it and must not outlive
    // it.
    std::vector<Connection> closed;
    auto icons = std::make_shared<ProcessIconSource>();
    icons->setInstalledApps({ installed(u"C:\\Google\\chrome.exe"_s, u"chrome.exe"_s, u"/icons/chrome.png"_s) });
    ConnectionsTable table(icons, [&closed](const Connection &c) { closed.push_back(c); });
    table.resize(1000, table.height());
    table.show();
    EXPECT_TRUE(table.showsEmptyState());
    EXPECT_GE(table.minimumWidth(), ConnectionsTable::kMinWidth);

    Connection chrome = makeConnection(QStringLiteral("1"), 10, 10);
    chrome.process = QStringLiteral("chrome.exe");
    Connection own = makeConnection(QStringLiteral("2"), 20, 20);
    own.iconPath = QStringLiteral("/icons/own.png");
    table.setConnections({ chrome, own });
    table.resize(1000, table.height());
    EXPECT_FALSE(table.showsEmptyState());
    // This connection has no icon of its own and gets one through the installed app with its
    // process name; the next one carries its own icon path, and that is the one used.
    EXPECT_EQ(table.iconFileFor(chrome), QStringLiteral("/icons/chrome.png"));
    EXPECT_EQ(table.iconFileFor(own), QStringLiteral("/icons/own.png"));

    QWidget *viewport = table.rowsView()->viewport();
    const QRect close = table.closeButtonRect(1);
    // The pointer first moves onto the row, which makes it the hovered one, and then clicks. Both
    // events go to the viewport, as the button's rectangle is in viewport coordinates and isn't a
    // widget of its own.
    QTest::mouseMove(viewport, close.center());
    QTest::mouseClick(viewport, Qt::LeftButton, {}, close.center());
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].id, QStringLiteral("2"));
    EXPECT_EQ(table.hoveredId(), QStringLiteral("2"));

    // A click elsewhere on a row closes nothing.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, table.rowsView()->visualRect(table.model().index(0)).center());
    EXPECT_EQ(closed.size(), 1U);
    // The test sends no separate move to row 0, so the click alone has to carry the hover there.
    EXPECT_EQ(table.hoveredId(), QStringLiteral("1"));

    // Hover follows the row's id when the list is re-sorted.
    table.findChild<TrafficHeaderButton *>(QStringLiteral("connections-sort-download"))->click();
    // Sorted by download, connection 2 (20 bytes) goes above connection 1 (10 bytes). The hovered
    // row moves from index 0 to 1, so a hover kept by index would now point at the wrong
    // connection.
    EXPECT_EQ(table.model().at(1).id, QStringLiteral("1"));
    EXPECT_EQ(table.hoveredId(), QStringLiteral("1"));

    // The hovered connection is gone from the new list, so its id has to be dropped along with it.
    table.setConnections({});
    EXPECT_TRUE(table.showsEmptyState());
    EXPECT_EQ(table.hoveredId(), std::nullopt);
}

// From the keyboard the rows take the focus: the arrows and Page Up/Down move the marked row, Delete closes its
// connection, as the close button does for the hovered one.
TEST(ConnectionsTableTest, TheKeyboardMovesTheMarkedRowAndDeleteClosesIt)
{
    std::vector<Connection> closed;
    ConnectionsTable table(
        std::make_shared<ProcessIconSource>(), [&closed](const Connection &c) { closed.push_back(c); });
    std::vector<Connection> rows;
    for (int i = 0; i < 30; ++i) {
        // Thirty rows make the list long enough for a page step to differ from a single step. No
        // sort is active, so the row index is i and the ids run from 100 to 129.
        rows.push_back(makeConnection(QString::number(100 + i), 1000 - i, 0));
    }
    table.setConnections(rows);
    table.resize(1000, table.height());
    table.show();
    QListView *view = table.rowsView();
    EXPECT_TRUE(view->focusPolicy() & Qt::TabFocus);
    table.activateWindow();
    // A widget gets keyboard focus only in an active window, so the test waits here before it sets
    // the focus.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&table));
    view->setFocus(Qt::TabFocusReason);
    // The keyboard arrives on the first row.
    EXPECT_EQ(table.hoveredId(), table.model().at(0).id);

    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(table.hoveredId(), table.model().at(1).id);
    QTest::keyClick(view, Qt::Key_PageDown);
    // Turns the marked id back into a row index. The page size depends on the height of the view,
    // so the test only asks that Page Down went further than one more Down from row 1 would.
    const int afterPage
        = int(std::find_if(table.model().rows().begin(), table.model().rows().end(), [&](const Connection &c) {
              return c.id == *table.hoveredId();
          }) - table.model().rows().begin());
    EXPECT_GT(afterPage, 2);
    QTest::keyClick(view, Qt::Key_End);
    EXPECT_EQ(table.hoveredId(), table.model().at(29).id);
    // At the last row a further Down stays there and doesn't wrap round to the first.
    QTest::keyClick(view, Qt::Key_Down);
    EXPECT_EQ(table.hoveredId(), table.model().at(29).id);
    QTest::keyClick(view, Qt::Key_Home);
    EXPECT_EQ(table.hoveredId(), table.model().at(0).id);

    QTest::keyClick(view, Qt::Key_Delete);
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].id, table.model().at(0).id);
}

// Right to left the columns run from the right edge: the process first, the close slot last at the left.
TEST(ConnectionsTableTest, RightToLeftTheColumnsAreMirrored)
{
    const int width = 1000;
    for (int c = 0; c < kConnectionsColumnCount; ++c) {
        const auto column = ConnectionsColumn(c);
        const QRect ltr = connectionsColumnBox(width, column, 0, 44);
        const QRect rtl = connectionsColumnBox(width, column, 0, 44, Qt::RightToLeft);
        EXPECT_EQ(rtl.width(), ltr.width()) << c;
        // QRect's right() is the last pixel inside the box, hence the extra 1. A box from 16 to
        // 115 in a row of 1000 mirrors to a left edge of 1000 - 115 - 1 = 884 and ends at 983,
        // which leaves the same 16 pixels on the other side.
        EXPECT_EQ(rtl.left(), width - ltr.right() - 1) << c;
    }
    EXPECT_GT(connectionsColumnBox(width, ConnectionsColumn::process, 0, 44, Qt::RightToLeft).left(),
        connectionsColumnBox(width, ConnectionsColumn::close, 0, 44, Qt::RightToLeft).left());

    // The table itself follows its direction: the close button of a row sits at the left.
    ConnectionsTable table(std::make_shared<ProcessIconSource>(), [](const Connection &) {});
    table.setLayoutDirection(Qt::RightToLeft);
    table.setConnections({ makeConnection(QStringLiteral("1"), 1, 1) });
    table.resize(width, table.height());
    table.show();
    EXPECT_LT(table.closeButtonRect(0).right(), 100);
    auto *download = table.findChild<TrafficHeaderButton *>(QStringLiteral("connections-sort-download"));
    auto *upload = table.findChild<TrafficHeaderButton *>(QStringLiteral("connections-sort-upload"));
    EXPECT_GT(download->x(), upload->x());
}

// The rule tags read whole ("DomainSuffix", "DomainKeyword", not "DomainSuf…") from the window the app opens on a
// 1280x720 screen up: the rule column takes the room it needs from the columns that cut their texts with a
// tooltip, and the columns still tile the row in order. Only a rule longer than that room allows is cut, and then
// its tooltip tells it.
TEST(ConnectionsTableTest, RuleTagsReadWholeAndTheColumnsStillTileTheRow)
{
    const QStringList rules { QStringLiteral("DomainSuffix"), QStringLiteral("DomainKeyword"),
        QStringLiteral("GeoSite"), QStringLiteral("Match") };
    std::vector<Connection> connections;
    for (const QString &rule : rules) {
        Connection connection = makeConnection(QString::number(connections.size() + 1), 1, 1);
        connection.rule = rule;
        connections.push_back(connection);
    }
    // The page's width in the opened window (1034) and at the table's least width.
    for (const int width : { 1034, ConnectionsTable::kMinWidth }) {
        SCOPED_TRACE(width);
        ConnectionsTable table(std::make_shared<ProcessIconSource>(), [](const Connection &) {});
        table.setConnections(connections);
        table.resize(width, table.height());
        table.show();
        QCoreApplication::processEvents();
        auto *view = table.findChild<QAbstractItemView *>();
        // The boxes are measured against the viewport, where the rows are drawn, and not against
        // the table's own width.
        const int rowWidth = view->viewport()->width();
        const QRect rule
            = connectionsColumnBox(rowWidth, ConnectionsColumn::rule, 0, 44, Qt::LeftToRight, table.ruleWidth());
        for (const QString &text : rules) {
            EXPECT_GE(rule.width(), connectionsRuleColumnNeed(text)) << text.toStdString();
        }
        // Without the last argument the function gives the column's ordinary width, so this
        // comparison shows that the table really asked for more room.
        EXPECT_GT(rule.width(), connectionsColumnBox(rowWidth, ConnectionsColumn::rule).width()) << "it grew";
        // Each box must begin on the pixel after the previous one, so a gap or an overlap fails at
        // the column where it occurs. The walk starts 16 pixels in and must end 16 before the
        // right edge; a wider rule column therefore has to take its pixels from the others.
        int left = 16;
        for (int c = 0; c < kConnectionsColumnCount; ++c) {
            const QRect box
                = connectionsColumnBox(rowWidth, ConnectionsColumn(c), 0, 44, Qt::LeftToRight, table.ruleWidth());
            EXPECT_EQ(box.left(), left) << c;
            left = box.right() + 1;
        }
        EXPECT_EQ(left, rowWidth - 16);
        // The header's rule title stands over the grown column.
        auto *title = table.findChild<QWidget *>(QStringLiteral("connections-header-rule"));
        ASSERT_NE(title, nullptr);
        EXPECT_GE(title->x(), rule.left());
        EXPECT_LE(title->geometry().right(), rule.right());
    }
    // Far too long for any room: cut in its tag, and told in full by the tooltip.
    Connection endless = makeConnection(QStringLiteral("9"), 1, 1);
    endless.rule = QStringLiteral("ProcessPathRegexWithAVeryLongNameIndeed");
    ConnectionsTable table(std::make_shared<ProcessIconSource>(), [](const Connection &) {});
    table.setConnections({ endless });
    table.resize(1034, table.height());
    table.show();
    QCoreApplication::processEvents();
    auto *view = table.findChild<QAbstractItemView *>();
    const QRect row = view->visualRect(view->model()->index(0, 0));
    const QRect rule = connectionsColumnBox(
        row.width(), ConnectionsColumn::rule, row.top(), row.height(), Qt::LeftToRight, table.ruleWidth());
    // Makes sure the rule really is cut at this width; otherwise the tooltip check below would say
    // nothing about cut texts.
    ASSERT_LT(rule.width(), connectionsRuleColumnNeed(endless.rule));
    const QPoint at = rule.center();
    // The event is sent straight to the viewport, so the test needs neither a resting pointer nor
    // the tooltip delay.
    QHelpEvent help(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
    QCoreApplication::sendEvent(view->viewport(), &help);
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), endless.rule);
    // The tooltip is shared by the whole application and would otherwise stay up into the next
    // test.
    QToolTip::hideText();
}

// A sort header keeps its text beside its arrow in either direction: the arrow at the column's end (the left end
// right to left) and the text next to it, not at the column's other end.
TEST(ConnectionsTableTest, ASortHeadersTextStaysBesideItsArrow)
{
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        // The app turns the whole application (and so every painter) right to left in Arabic.
        QGuiApplication::setLayoutDirection(direction);
        ConnectionsTable table(std::make_shared<ProcessIconSource>(), [](const Connection &) {});
        table.setLayoutDirection(direction);
        table.setConnections({ makeConnection(QStringLiteral("1"), 1, 1) });
        table.resize(1600, 400);
        table.show();
        auto *download = table.findChild<TrafficHeaderButton *>(QStringLiteral("connections-sort-download"));
        ASSERT_NE(download, nullptr);
        const int textWidth = download->fontMetrics().horizontalAdvance(download->text());
        // Beyond the arrow (12), the gap (3) and the text, at least 20 spare pixels are required.
        // In a narrower header, text at the wrong end could still fall within the limits checked
        // below.
        ASSERT_GT(download->width(), 12 + 3 + textWidth + 20) << "room to tell the two ends apart";
        const QImage image = download->grab().toImage();
        const QRgb background = image.pixel(image.width() / 2, 0);
        int first = -1;
        int last = -1;
        // Finds the first and last pixel columns that stand out from the background. The threshold
        // of 40 grey levels passes over faint smoothing at the edges of the glyphs, and one such
        // pixel is enough to count a column.
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (std::abs(qGray(image.pixel(x, y)) - qGray(background)) > 40) {
                    first = first < 0 ? x : first;
                    last = x;
                    break;
                }
            }
        }
        ASSERT_GE(first, 0);
        // Arrow and text together span at most the arrow, its gap and the text, from the column's end.
        if (direction == Qt::RightToLeft) {
            // With a text 60 pixels wide, nothing may be drawn beyond x = 77, the last 2 being
            // tolerance. Left to right, the same 77 are counted from the right edge, so in a
            // header of 150 the first ink may not come before x = 73.
            EXPECT_LE(last, 12 + 3 + textWidth + 2) << "right to left";
        } else {
            EXPECT_GE(first, download->width() - 12 - 3 - textWidth - 2) << "left to right";
        }
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

// A cut Latin node name reads as it does left to right, its ellipsis at its right end, also in a right-to-left
// row: the three light dots are at the right of the drawn text, not its first letters.
TEST(ConnectionsTableTest, RightToLeftACutLatinNameKeepsItsOwnDirection)
{
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        // The app turns the whole application (and so every painter) right to left in Arabic.
        QGuiApplication::setLayoutDirection(direction);
        ConnectionsTable table(std::make_shared<ProcessIconSource>(), [](const Connection &) {});
        table.setLayoutDirection(direction);
        table.setConnections({ makeConnection(QStringLiteral("1"), 1, 1,
            { QStringLiteral("Los Angeles · Residential 12 · a name far too long for its column") }) });
        table.resize(1000, 400);
        table.show();
        auto *view = table.findChild<QAbstractItemView *>();
        ASSERT_NE(view, nullptr);
        const QRect row = view->visualRect(view->model()->index(0, 0));
        const QRect cell
            = connectionsColumnBox(row.width(), ConnectionsColumn::node, row.top(), row.height(), direction)
                  .translated(row.left(), 0);
        const QImage image = view->viewport()->grab().toImage().copy(cell);
        const int background = qGray(image.pixel(0, 0));
        // Adds up, for each pixel column, how far its pixels differ from the cell's corner pixel,
        // so dense letters weigh more than dots.
        std::vector<int> ink(image.width(), 0);
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                ink[x] += std::abs(qGray(image.pixel(x, y)) - background);
            }
        }
        const auto first = std::find_if(ink.begin(), ink.end(), [](int v) { return v > 0; });
        // The base() of a reverse iterator points one past the element found, so first and last
        // enclose the drawn text as a half-open range. If nothing was drawn, first is the end and
        // last the beginning, and the assertion below fails.
        const auto last = std::find_if(ink.rbegin(), ink.rend(), [](int v) { return v > 0; }).base();
        ASSERT_LT(first, last) << direction;
        // Compares the outer eighths of the drawn text: with 160 columns of ink, the 20 at each
        // end. Letters carry more ink than the dots of the ellipsis, so the left end must be the
        // heavier one in both directions.
        const auto edge = (last - first) / 8;
        const int leftInk = std::accumulate(first, first + edge, 0);
        const int rightInk = std::accumulate(last - edge, last, 0);
        EXPECT_GT(leftInk, rightInk) << (direction == Qt::RightToLeft ? "right to left" : "left to right");
    }
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
}

} // namespace
} // namespace vesk
