/*
 * Drives the traffic page inside the whole app window and compares what its widgets show. A test
 * puts a usage record straight into the app's storage, opens the window at the traffic route, and
 * finds widgets by object name to read or click them. The open page does not follow the storage by
 * itself: it reads again on a refresh click or when the revision value changes, so the record is
 * normally filled in before opening. Motion preference and locale are set beforehand too. The last
 * test checks a single text widget without the app.
 */
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/i18n/app_i18n.h"
#include "client/features/usage/traffic_providers.h"
#include "client/features/usage/ui/node_ranking_view.h"
#include "client/features/usage/ui/traffic_screen.h"
#include "client/features/usage/ui/traffic_timeline_card.h"
#include "client/features/usage/ui/traffic_timeline_painter.h"
#include "client/platform/motion_preference.h"
#include "client/platform/runner_link.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "engine/in_memory_messenger.h"
#include "tests/client/ui/window/app_test_support.h"

#include <QAbstractButton>
#include <QDate>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace vesk {
namespace {

// The page's "MB" and "GB" are these binary units, so 3 * kGiB is shown as "3.00 GB".
constexpr qint64 kMiB = 1024LL * 1024;
constexpr qint64 kGiB = 1024 * kMiB;
const QString kRecord = QStringLiteral("desktop_traffic_usage_v2");

// The ISO form yyyy-MM-dd is what the record uses to name its day buckets.
std::string dayKey(const QDate &date)
{
    return date.toString(Qt::ISODate).toStdString();
}

// Today: 3 GiB down and 512 MiB up through twelve ranked nodes; two days ago 1.5 GiB down through the first
// of them; an earlier record of 5 GiB with nothing of this month.
Json filledRecord()
{
    // The page is measured against the machine's real date, so the buckets are placed relative to
    // today.
    const QDate today = QDate::currentDate();
    Json nodes = Json::object();
    // Node i gets (13 - i) * 100 MiB: "Node 01" has 1200 MiB and "Node 12" has 100. The numbers
    // are padded to two digits. Their sum is not the day's proxyDown, as the ranking and the daily
    // figures come from separate fields.
    for (int i = 1; i <= 12; ++i) {
        nodes["node:" + std::to_string(i)]
            = Json { { "name", "Node " + QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')).toStdString() },
                  { "up", 0 }, { "down", (13 - i) * 100 * kMiB }, { "country", "jp" } };
    }
    // 1610612736 bytes are 1.5 GiB. On the earlier day they all belong to "node:1", so the ranking
    // has to merge two days for that node.
    Json days {
        { dayKey(today),
            { { "directUp", 10 * kMiB }, { "directDown", 100 * kMiB }, { "proxyUp", 512 * kMiB },
                { "proxyDown", 3 * kGiB }, { "nodes", nodes } } },
        { dayKey(today.addDays(-2)),
            { { "directDown", 50 * kMiB }, { "proxyDown", 1610612736LL },
                { "nodes", { { "node:1", { { "name", "Node 01" }, { "down", 1610612736LL } } } } } } },
    };
    // The all-time totals are fields of their own and much larger than the two days, which shows
    // where the page takes them from.
    return Json { { "days", days }, { "totalDirect", 5 * kGiB }, { "totalProxy", 40 * kGiB },
        { "legacy", { { "totalUsed", 5 * kGiB }, { "days", Json::object() } } } };
}

class TrafficScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test::runTask(m_app.store().openBox(QStringLiteral("nodes_cache")));
        // Overrides are set before open() because the app is built from this container. The
        // messenger is only borrowed, so m_runner has to outlive it.
        m_app.container->overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
        // The desktop's animation setting is the test's, not this machine's.
        m_app.container->overrideWith(motionPreferenceProvider, m_motion);
    }

    // Only stores the record; nothing tells an open page about it.
    void fill(Json record) { test::runTask(m_app.storage().box().put(kRecord, std::move(record))); }

    // Each call builds a new window and drops the one before. finishChange() ends the page
    // transition at once, so the widgets looked up next belong to the page in place.
    QuorvelApp &open()
    {
        m_view = std::make_unique<QuorvelApp>(m_app.container);
        m_view->resize(1280, 720);
        m_view->show();
        test::runTask(m_view->router()->go(QStringLiteral("/traffic")));
        m_view->outlet()->finishChange();
        return *m_view;
    }

    // Gives nullptr when no descendant has both this object name and the type T.
    template<typename T = QWidget> T *find(const QString &key) { return m_view->findChild<T *>(key); }
    // The control of the dialog on screen (a dismissed one may wait for its deletion).
    QPushButton *dialogButton(const QString &key)
    {
        for (QPushButton *button : m_view->findChildren<QPushButton *>(key)) {
            if (button->isVisible()) {
                return button;
            }
        }
        return nullptr;
    }
    QString value(const QString &key) { return find<FitText>(key)->text(); }
    QStringList rankedRows()
    {
        QStringList names;
        // The search returns every widget inside the ranking, so the name prefix picks out the
        // rows from their labels and bars.
        for (QWidget *row : find<NodeRankingView>(QStringLiteral("node-ranking"))->findChildren<QWidget *>()) {
            if (row->objectName().startsWith(QStringLiteral("node-ranking-node "))) {
                names << row->objectName();
            }
        }
        return names;
    }
    // Waits for the chart's own word that its bars stand at their heights. The first frame of the page alone
    // took over two seconds beside other tests under wine: the wait is the widget tests' generous one.
    bool chartSettled()
    {
        auto *chart = find<TrafficTimelineChart>(QStringLiteral("traffic-timeline-chart"));
        // Asked before waiting because a chart that is already settled has sent its signal, and
        // the spy would wait the full thirty seconds for another.
        if (chart->isSettled()) {
            return true;
        }
        QSignalSpy settled(chart, &TrafficTimelineChart::settled);
        return settled.wait(30000) && chart->isSettled();
    }

    // Members are destroyed in reverse order: the window goes first, then the app's container, and
    // the messenger it borrowed last.
    InMemoryMessenger m_runner;
    test::AppScope m_app;
    std::shared_ptr<MotionPreference> m_motion = std::make_shared<MotionPreference>(false);
    std::unique_ptr<QuorvelApp> m_view;
};

TEST_F(TrafficScreenTest, ShowsTheRecordedFiguresTrendAndRanking)
{
    fill(filledRecord());
    open();
    // On the first two days of a month, the bucket of two days ago belongs to the month before.
    // The month's figures are then today's alone: 10 + 100 = 110 MiB direct and 3.5 GiB proxied,
    // instead of 160 MiB and 5 GiB.
    const bool sameMonth = QDate::currentDate().addDays(-2).month() == QDate::currentDate().month();
    EXPECT_EQ(value(QStringLiteral("traffic-month-direct")),
        sameMonth ? QStringLiteral("160.0 MB") : QStringLiteral("110.0 MB"));
    EXPECT_EQ(value(QStringLiteral("traffic-month-proxy")),
        sameMonth ? QStringLiteral("5.00 GB") : QStringLiteral("3.50 GB"));
    EXPECT_EQ(value(QStringLiteral("traffic-total-direct")), QStringLiteral("5.00 GB"));
    EXPECT_EQ(value(QStringLiteral("traffic-total-proxy")), QStringLiteral("40.00 GB"));
    EXPECT_EQ(value(QStringLiteral("traffic-today-down")), QStringLiteral("3.00 GB"));
    EXPECT_EQ(value(QStringLiteral("traffic-today-up")), QStringLiteral("512.0 MB"));
    auto *legacy = find<OverflowTooltipText>(QStringLiteral("traffic-legacy-usage"));
    EXPECT_TRUE(legacy->isVisible());
    EXPECT_EQ(legacy->text(),
        QStringLiteral(
            "Unclassified history: this month 0 B · total 5.00 GB. Excluded from proxy trends and rankings."));

    // The trend: seven days, today last, grown to the recorded heights.
    EXPECT_EQ(find<QLabel>(QStringLiteral("traffic-peak"))->text(), QStringLiteral("3.5 GB"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("traffic-total"))->text(), QStringLiteral("5.0 GB"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("traffic-average"))->text(), QStringLiteral("0.7 GB"));
    // The shown points grow during the animation, so comparing them with the recorded values makes
    // sense only after it has ended.
    ASSERT_TRUE(chartSettled());
    auto *chart = find<TrafficTimelineChart>(QStringLiteral("traffic-timeline-chart"));
    const auto &bars = chart->shownPoints();
    ASSERT_EQ(bars.size(), 7U);
    EXPECT_EQ(bars[6].day, QString::fromStdString(dayKey(QDate::currentDate())));
    EXPECT_DOUBLE_EQ(bars[6].downGb, 3.0);
    EXPECT_DOUBLE_EQ(bars[6].upGb, 0.5);
    EXPECT_DOUBLE_EQ(bars[4].downGb, 1.5);
    EXPECT_DOUBLE_EQ(bars[5].downGb + bars[5].upGb, 0.0);
    // Column 4 of 7 is two days ago. Asking the painter for its place keeps the test free of pixel
    // numbers.
    const QRectF column = TrafficTimelinePainter::barColumn(QRectF(chart->rect()), 7, 4);
    const QString tip = chart->tooltipAt(column.center().toPoint());
    EXPECT_TRUE(tip.contains(QString::fromStdString(dayKey(QDate::currentDate().addDays(-2)))));
    EXPECT_TRUE(tip.contains(QStringLiteral("Download 1.5 GB"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("Upload 0.0 GB")));

    // The ranking: the first ten of twelve, the merged node first with a full bar.
    find<QAbstractButton>(QStringLiteral("traffic-tab-ranking"))->click();
    const QStringList rows = rankedRows();
    ASSERT_EQ(rows.size(), 10);
    EXPECT_EQ(rows.front(), QStringLiteral("node-ranking-node 01"));
    EXPECT_FALSE(rows.contains(QStringLiteral("node-ranking-node 11")));
    auto *first = find<QWidget>(QStringLiteral("node-ranking-node 01"));
    // The longest entry sets the scale, so the first row's bar is full.
    EXPECT_DOUBLE_EQ(first->findChild<RankingBar *>()->targetFill(), 1.0);
    // 1200 MiB from today plus 1536 MiB from two days ago are 2736 / 1024 = 2.67 GiB; without the
    // earlier day 1200 / 1024 = 1.17 remain.
    EXPECT_EQ(first->findChild<QLabel *>(QStringLiteral("node-ranking-bytes"))->text(),
        sameMonth ? QStringLiteral("2.67 GB") : QStringLiteral("1.17 GB"));
}

TEST_F(TrafficScreenTest, ReducedMotionShowsEveryBarAtItsHeightFromTheFirstFrame)
{
    fill(filledRecord());
    // The preference is set before each window is opened. The first round proves that the bars do
    // animate, which gives the second round its meaning.
    for (const bool reduce : { false, true }) {
        m_motion->setReduceMotion(reduce);
        open();
        auto *chart = find<TrafficTimelineChart>(QStringLiteral("traffic-timeline-chart"));
        ASSERT_EQ(chart->shownPoints().size(), 7U);
        // After the first frame the bars grow, unless the desktop asks for reduced motion. (The first frame may
        // take seconds on a busy machine: the wait is generous.)
        ASSERT_TRUE(test::spinUntil([&] { return chart->hasEntered(); }, std::chrono::seconds(30)));
        if (!reduce) {
            EXPECT_TRUE(chart->isAnimating());
            EXPECT_LT(chart->shownPoints()[6].downGb, 3.0) << "the bars grow";
            // In this round the bars are still on their way, so the checks for full height below
            // do not apply.
            continue;
        }
        EXPECT_FALSE(chart->isAnimating());
        find<QAbstractButton>(QStringLiteral("traffic-tab-ranking"))->click();
        auto *bar = find<QWidget>(QStringLiteral("node-ranking-node 01"))->findChild<RankingBar *>();
        EXPECT_DOUBLE_EQ(chart->shownPoints()[6].downGb, 3.0);
        EXPECT_DOUBLE_EQ(bar->shownFill(), 1.0);
        // New figures replace the bars at once as well.
        Json record = filledRecord();
        // Today's download drops from 3 GiB to 1 GiB, a change the chart would otherwise move to
        // step by step.
        record["days"][dayKey(QDate::currentDate())]["proxyDown"] = kGiB;
        fill(std::move(record));
        const auto revision = m_app.container->read(trafficRevisionProvider);
        // Storing the record does not reach the open page; the changed revision makes it read
        // again. The wait compares with exactly 1.0, which works because 1 GiB converts without
        // rounding.
        revision->setValue(revision->value() + 1);
        ASSERT_TRUE(test::spinUntil([&] { return chart->shownPoints()[6].downGb == 1.0; }));
        EXPECT_FALSE(chart->isAnimating());
    }
}

TEST_F(TrafficScreenTest, ResetAsksFirstThenEmptiesTheRankingAndKeepsEveryOtherFigure)
{
    fill(filledRecord());
    open();
    find<QAbstractButton>(QStringLiteral("traffic-tab-ranking"))->click();
    auto *reset = find<QPushButton>(QStringLiteral("reset-node-ranking"));
    ASSERT_TRUE(reset->isEnabled());
    // The proxy figure and the whole timeline are kept from before the reset, to be compared at
    // the end.
    const QString monthProxy = value(QStringLiteral("traffic-month-proxy"));
    const TrafficTimeline timeline = m_app.container->read(trafficTimelineProvider)->value();

    reset->click();
    auto *dialog = find<QWidget>(QStringLiteral("confirm-dialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->findChild<QLabel *>(QStringLiteral("confirm-dialog-message"))->text(),
        QStringLiteral("Clear node rankings and start counting again. Traffic history will be kept."));
    dialogButton(QStringLiteral("confirm-dialog-cancel"))->click();
    // The condition is never true, so this simply runs the event loop for 200 ms. A reset wrongly
    // started by the cancel button would have time to show.
    test::spinUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_FALSE(m_app.container->read(trafficTopNodesProvider)->value().empty());

    reset->click();
    // The cancelled dialog may still exist under the same object names, which is why the button is
    // looked up among the visible ones.
    ASSERT_NE(dialogButton(QStringLiteral("confirm-dialog-confirm")), nullptr);
    dialogButton(QStringLiteral("confirm-dialog-confirm"))->click();
    // The reset writes to storage and finishes later than the click, so the empty ranking has to
    // be waited for.
    ASSERT_TRUE(test::spinUntil([&] { return m_app.container->read(trafficTopNodesProvider)->value().empty(); }));
    EXPECT_TRUE(find<QLabel>(QStringLiteral("node-ranking-empty"))->isVisible());
    EXPECT_TRUE(test::spinUntil([&] { return !reset->isEnabled(); }));
    EXPECT_EQ(value(QStringLiteral("traffic-month-proxy")), monthProxy);
    EXPECT_EQ(m_app.container->read(trafficTimelineProvider)->value(), timeline);
}

// In Arabic the app lays the page out right to left: pointing at the trend's leftmost column finds today,
// at its rightmost the oldest of the seven days.
TEST_F(TrafficScreenTest, InArabicTheTrendRunsFromTheRightAndPointingFindsTheMirroredDay)
{
    fill(filledRecord());
    // The locale is stored before the window opens, so the page is laid out right to left from the
    // start.
    test::runTask(m_app.storage().setLocale(QStringLiteral("ar")));
    open();
    ASSERT_TRUE(chartSettled());
    auto *chart = find<TrafficTimelineChart>(QStringLiteral("traffic-timeline-chart"));
    ASSERT_EQ(chart->layoutDirection(), Qt::RightToLeft);
    const QDate today = QDate::currentDate();
    // The label column is not part of the plot. Seven equal columns share the rest, each plotWidth
    // / 7 wide, so their centres lie at odd multiples of plotWidth / 14.
    const qreal plotWidth = chart->width() - TrafficTimelinePainter::kLabelColumn;
    const qreal middle = chart->height() / 2.0;
    struct Case {
        qreal x;
        QDate day;
    };
    // 1/14 is the first column from the left and 13/14 the seventh. 5/14 is the third, which in
    // mirrored order is two days ago.
    for (const Case &c : { Case { plotWidth / 14, today }, Case { plotWidth * 13 / 14, today.addDays(-6) },
             Case { plotWidth * 5 / 14, today.addDays(-2) } }) {
        const QString tip = chart->tooltipAt(QPointF(c.x, middle).toPoint());
        EXPECT_TRUE(tip.contains(QString::fromStdString(dayKey(c.day)))) << tip.toStdString();
    }
    // Mirrored, the labels stand at the right edge, so a point four pixels from it lies outside
    // the bars and has no tooltip.
    EXPECT_TRUE(chart->tooltipAt(QPoint(chart->width() - 4, int(middle))).isEmpty()) << "the label column";
}

TEST_F(TrafficScreenTest, RefreshReadsTheStoreAgain)
{
    open();
    EXPECT_EQ(value(QStringLiteral("traffic-total-proxy")), QStringLiteral("0 B"));
    fill(filledRecord()); // written behind the page's back, as the recorder's store does
    // Still zero: the page shows what it read when it opened.
    EXPECT_EQ(value(QStringLiteral("traffic-total-proxy")), QStringLiteral("0 B"));
    find<QAbstractButton>(QStringLiteral("traffic-refresh"))->click();
    EXPECT_EQ(value(QStringLiteral("traffic-total-proxy")), QStringLiteral("40.00 GB"));
    EXPECT_EQ(find<QLabel>(QStringLiteral("traffic-peak"))->text(), QStringLiteral("3.5 GB"));
}

TEST_F(TrafficScreenTest, AFreshInstallationShowsZerosEmptyBarsAndTheEmptyRankingInChinese)
{
    test::runTask(m_app.storage().setLocale(QStringLiteral("zh")));
    open();
    for (const char *key : { "traffic-month-direct", "traffic-month-proxy", "traffic-total-direct",
             "traffic-total-proxy", "traffic-today-down", "traffic-today-up" }) {
        EXPECT_EQ(value(QString::fromLatin1(key)), QStringLiteral("0 B")) << key;
    }
    // Without an earlier record there is no unclassified history to mention, so its line is
    // hidden.
    EXPECT_FALSE(find<QWidget>(QStringLiteral("traffic-legacy-usage"))->isVisible());
    EXPECT_EQ(find<QLabel>(QStringLiteral("traffic-peak"))->text(), QStringLiteral("0.0 GB"));
    // Even a chart of zeros has to report that it settled; then its seven points are there, all
    // empty.
    ASSERT_TRUE(chartSettled());
    const auto &bars = find<TrafficTimelineChart>(QStringLiteral("traffic-timeline-chart"))->shownPoints();
    ASSERT_EQ(bars.size(), 7U);
    for (const TrafficTimelinePoint &bar : bars) {
        EXPECT_EQ(bar.upGb + bar.downGb, 0.0);
    }
    auto *ranking = find<QAbstractButton>(QStringLiteral("traffic-tab-ranking"));
    EXPECT_EQ(ranking->text(), QStringLiteral("节点流量排行"));
    // A swipe to the left over the content opens the ranking; one to the right goes back.
    auto *content = find<QWidget>(QStringLiteral("traffic-tab-content"));
    auto *page = find<TrafficScreen>(QStringLiteral("page-traffic"));
    const QPoint middle = content->rect().center();
    // The swipe is judged from press to release: 120 pixels to the left with a small vertical
    // drift is enough, and no move events are sent.
    QTest::mousePress(content, Qt::LeftButton, {}, middle);
    QTest::mouseRelease(content, Qt::LeftButton, {}, middle - QPoint(120, 10));
    EXPECT_EQ(page->currentTab(), 1);
    EXPECT_TRUE(ranking->isChecked());
    QTest::mousePress(content, Qt::LeftButton, {}, middle);
    QTest::mouseRelease(content, Qt::LeftButton, {}, middle + QPoint(120, 0));
    EXPECT_EQ(page->currentTab(), 0);
    ranking->click();
    EXPECT_TRUE(find<QLabel>(QStringLiteral("node-ranking-empty"))->isVisible());
    EXPECT_EQ(find<QLabel>(QStringLiteral("node-ranking-empty"))->text(),
        QStringLiteral("通过代理传输后将显示实际出口节点流量排行"));
    // With nothing ranked there is nothing to clear, so the button is off from the start.
    EXPECT_FALSE(find<QPushButton>(QStringLiteral("reset-node-ranking"))->isEnabled());
}

// The ink of a drawn figure, cut to its bounding box, so two renderings can be compared wherever they are aligned.
QImage inkOf(FitText &text)
{
    const QImage image = text.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // The corner pixel stands for the background, so the drawn text must not reach it.
    const QRgb background = image.pixel(0, 0);
    QRect ink;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != background) {
                // Uniting single pixels, beginning with a null rectangle, grows the smallest box
                // that holds every pixel unlike the background.
                ink |= QRect(x, y, 1, 1);
            }
        }
    }
    return image.copy(ink);
}

TEST(FitText, AFigureAndItsUnitReadLeftToRightInARightToLeftLanguage)
{
    // The comparison with Qt::RightToLeft serves as the index: 0 holds the left-to-right picture
    // and 1 the right-to-left one.
    QImage ink[2];
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        // The app turns the whole application (and so every painter) right to left in Arabic.
        QGuiApplication::setLayoutDirection(direction);
        FitText text;
        text.setAttribute(Qt::WA_OpaquePaintEvent, false);
        text.setAutoFillBackground(true);
        text.setColor(Qt::white);
        text.setLayoutDirection(direction);
        // The widget is much wider than the text, so the two directions may align it differently;
        // cutting to the ink removes that difference.
        text.resize(200, 30);
        text.setText(QStringLiteral("0 B"));
        ink[direction == Qt::RightToLeft] = inkOf(text);
    }
    // The direction belongs to the whole application and would carry over into later tests of this
    // process. It is put back before the assertion, which could leave the test early.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    ASSERT_FALSE(ink[0].isNull());
    EXPECT_EQ(ink[1], ink[0]) << "the same glyphs in the same order";
}

} // namespace
} // namespace vesk
