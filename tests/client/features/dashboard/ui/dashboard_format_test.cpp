// The dashboard's derived numbers and texts, and its two painters, against the figures users see.

#include "client/features/dashboard/ui/dashboard_format.h"
#include "client/features/dashboard/ui/proxy_listener_controls.h"
#include "client/features/dashboard/ui/speed_gauge_painter.h"
#include "client/features/dashboard/ui/speed_test_card.h"
#include "client/features/dashboard/ui/traffic_chart.h"
#include "client/features/dashboard/ui/traffic_chart_painter.h"
#include "client/ui/theme/app_palette.h"

#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Qt::Literals::StringLiterals;

namespace vesk::dashboard {
namespace {

TEST(DashboardFormat, RatesSwitchUnitsAtTheByteThresholds)
{
    struct Case {
        qint64 rate;
        RateText text;
    };
    // The unit is chosen from the byte count before rounding. That is why 1048575, one byte short
    // of 1 MB/s, reads 1024.0 KB/s: 1048575 / 1024 is 1023.999, which rounds up only after the
    // unit is fixed. Plain bytes have no decimal, the larger units have one.
    for (const Case &c : { Case { 512, { u"512"_s, u"B/s"_s } }, Case { 1023, { u"1023"_s, u"B/s"_s } },
             Case { 1024, { u"1.0"_s, u"KB/s"_s } }, Case { 1048575, { u"1024.0"_s, u"KB/s"_s } },
             Case { 1048576, { u"1.0"_s, u"MB/s"_s } }, Case { 3 * 1048576 + 524288, { u"3.5"_s, u"MB/s"_s } } }) {
        EXPECT_EQ(rateText(c.rate), c.text) << c.rate;
    }
}

TEST(DashboardFormat, MonthTotalRoundsToWholeGigabytesAndLatencyHasItsColourSteps)
{
    // 1073741824 is 1024³ bytes. Rounding goes to the nearest whole number, so 0.4 drops to 0 and
    // 1.5 rises to 2; a small but real usage therefore shows as 0.
    EXPECT_EQ(gbValue(qint64(0.4 * 1073741824.0)), u"0"_s);
    EXPECT_EQ(gbValue(qint64(1.5 * 1073741824.0)), u"2"_s);
    EXPECT_EQ(gbValue(0), u"0"_s);
    struct Case {
        qint64 latency;
        QRgb colour;
    };
    // Each pair of neighbouring values pins one edge: 0 and below is muted, 1 to 99 success, 100
    // to 299 warning, and 300 already error.
    for (const Case &c : { Case { -1, AppPalette::textMuted }, Case { 0, AppPalette::textMuted },
             Case { 1, AppPalette::success }, Case { 99, AppPalette::success }, Case { 100, AppPalette::warning },
             Case { 299, AppPalette::warning }, Case { 300, AppPalette::error } }) {
        EXPECT_EQ(latencyColor(c.latency), c.colour) << c.latency;
    }
    EXPECT_EQ(twoDecimalRate(1.0 / 3.0), u"0.33 MB/s"_s);
}

TEST(DashboardFormat, SpeedTextsAndScaleSteps)
{
    // A missing speed and a speed of zero both show the dash, so a caller can't tell them apart
    // from the text.
    EXPECT_EQ(formatMbps(std::nullopt), u"—"_s);
    EXPECT_EQ(formatMbps(0.0), u"—"_s);
    EXPECT_EQ(formatMbps(99.95), u"100.0 Mbps"_s) << "below 100 keeps one decimal";
    EXPECT_EQ(formatMbps(100.0), u"100 Mbps"_s);
    EXPECT_EQ(formatMbps(7.26), u"7.3 Mbps"_s);
    // The scale is the smallest step that holds the speed, and a step includes its own end: 10
    // stays on 10, while 10.01 moves to 50. In the same way 300 stays, 300.5 goes to 500 and 750
    // to 1000.
    EXPECT_EQ(speedScale(0), 10);
    EXPECT_EQ(speedScale(10), 10);
    EXPECT_EQ(speedScale(10.01), 50);
    EXPECT_EQ(speedScale(300), 300);
    EXPECT_EQ(speedScale(300.5), 500);
    EXPECT_EQ(speedScale(750), 1000);
}

TEST(DashboardFormat, ConnectButtonFollowsStatusPreflightAndProtection)
{
    using Run = HeroAction::Run;
    struct Case {
        MihomoStatus status;
        bool preflight;
        bool protection;
        QString label;
        QString icon;
        QRgb colour;
        bool busy;
        Run run;
    };
    // The first six rows are the plain mapping, one for each status. Protection then turns the
    // connect rows into disconnect, and a connecting row keeps its busy lock but takes on the
    // disconnect look. Recovering ignores protection and still offers reconnect. Preflight
    // overrides the label, the busy flag and the action, while icon and colour stay those of the
    // status beneath.
    const Case cases[] = {
        { MihomoStatus::disconnected, false, false, u"Connect"_s, u"app:home"_s, AppPalette::accent, false,
            Run::connect },
        { MihomoStatus::connecting, false, false, u"Connecting"_s, u"app:home"_s, AppPalette::accent, true, Run::none },
        { MihomoStatus::connected, false, false, u"Disconnect"_s, u"pause"_s, AppPalette::error, false,
            Run::disconnect },
        { MihomoStatus::recovering, false, false, u"Reconnect"_s, u"refresh-cw"_s, AppPalette::accent, false,
            Run::reconnect },
        { MihomoStatus::disconnecting, false, false, u"Disconnecting"_s, u"app:home"_s, AppPalette::accent, true,
            Run::none },
        { MihomoStatus::error, false, false, u"Connect"_s, u"app:home"_s, AppPalette::accent, false, Run::connect },
        // The kill-switch block is still up after a failed start: the button takes it down.
        { MihomoStatus::error, false, true, u"Disconnect"_s, u"pause"_s, AppPalette::error, false, Run::disconnect },
        { MihomoStatus::disconnected, false, true, u"Disconnect"_s, u"pause"_s, AppPalette::error, false,
            Run::disconnect },
        { MihomoStatus::connecting, false, true, u"Disconnect"_s, u"pause"_s, AppPalette::error, true, Run::none },
        { MihomoStatus::recovering, false, true, u"Reconnect"_s, u"refresh-cw"_s, AppPalette::accent, false,
            Run::reconnect },
        // A group preflight locks the button, whatever the core does.
        { MihomoStatus::connected, true, false, u"Checking"_s, u"pause"_s, AppPalette::error, true, Run::none },
        { MihomoStatus::disconnected, true, false, u"Checking"_s, u"app:home"_s, AppPalette::accent, true, Run::none },
    };
    for (const Case &c : cases) {
        const HeroAction action = heroAction(c.status, c.preflight, c.protection);
        // Names the failing row in the output, since the same status occurs several times with
        // different flags.
        const std::string where = mihomoStatusName(c.status).toStdString() + (c.preflight ? " preflight" : "")
            + (c.protection ? " protected" : "");
        EXPECT_EQ(action.label.en, c.label) << where;
        EXPECT_EQ(action.icon, c.icon) << where;
        EXPECT_EQ(action.color, c.colour) << where;
        EXPECT_EQ(action.busy, c.busy) << where;
        EXPECT_EQ(action.run, c.run) << where;
    }
}

TEST(DashboardFormat, SubscriptionProgressWording)
{
    SubscriptionConnectionProgress progress;
    progress.subscriptionId = 7;
    // Writes the phase into the shared progress object, so the phase of the last call stays set
    // after it returns. The first subscriptionConnectRunning check below relies on that: it sees
    // idle.
    const auto label = [&](SubscriptionConnectionPhase phase, const QString &language) {
        progress.phase = phase;
        return subscriptionConnectionLabel(language, progress);
    };
    progress.completed = 3;
    progress.total = 12;
    // The counts 3 and 12 stay set throughout, but only testing and connecting show them. Failed
    // goes back to the wording that offers a new connect.
    EXPECT_EQ(label(SubscriptionConnectionPhase::waiting, u"en"_s), u"Waiting"_s);
    EXPECT_EQ(label(SubscriptionConnectionPhase::updating, u"zh"_s), u"更新中"_s);
    EXPECT_EQ(label(SubscriptionConnectionPhase::testing, u"en"_s), u"Testing 3/12"_s);
    EXPECT_EQ(label(SubscriptionConnectionPhase::connecting, u"zh"_s), u"连接 3/12"_s);
    EXPECT_EQ(label(SubscriptionConnectionPhase::failed, u"en"_s), u"Connect"_s);
    EXPECT_EQ(label(SubscriptionConnectionPhase::idle, u"zh"_s), u"连接订阅"_s);
    EXPECT_FALSE(subscriptionConnectRunning(progress));
    progress.phase = SubscriptionConnectionPhase::waiting;
    EXPECT_TRUE(subscriptionConnectRunning(progress));
}

TEST(DashboardLayout, ContentBoxCardHeightAndSwitchButtonWidths)
{
    // At 2000 × 1200 a margin of 80 is taken from each side, leaving 1840 × 1040. At 1100 × 640
    // there is no margin and the content fills the window.
    EXPECT_EQ(contentBox(QSizeF(2000, 1200)), QRectF(80, 80, 1840, 1040));
    EXPECT_EQ(contentBox(QSizeF(1100, 640)), QRectF(0, 0, 1100, 640));
    // The height grows with the measured text: 4 px more text adds 24 px of card, 6 px for each
    // pixel.
    EXPECT_EQ(outletCardHeight(12), 104);
    EXPECT_EQ(outletCardHeight(16), 128) << "a text scale that turns 12 px into 16 px";
    // The two widths straddle the limit for 12 px text, which lies between about 655 and 666 px of
    // room. At 14 px the same 1200 px window falls below the limit, so the limit must grow with
    // the text.
    EXPECT_FALSE(compactSwitchButtons(1200, 12)) << "(1200 − 34) × 4 / 7 ≈ 666";
    EXPECT_TRUE(compactSwitchButtons(1180, 12)) << "(1180 − 34) × 4 / 7 ≈ 655";
    EXPECT_TRUE(compactSwitchButtons(1200, 14)) << "larger text needs more room";
}

TEST(DashboardLayout, MapAreaPlacesStatsChartAndSpeedCard)
{
    // The stats sit 8 px in from the right and bottom edges, the panel 8 px in from the left and
    // bottom. The panel's 278 px are two cards of 135 with a gap of 8 between them.
    const MapAreaLayout wide = mapAreaLayout(QSizeF(1000, 600));
    EXPECT_TRUE(wide.showStats);
    EXPECT_DOUBLE_EQ(wide.stats.width(), 280);
    EXPECT_EQ(wide.stats.bottomRight(), QPointF(992, 592));
    EXPECT_DOUBLE_EQ(wide.panel.width(), 252);
    EXPECT_DOUBLE_EQ(wide.panel.height(), 278);
    EXPECT_EQ(wide.panel.bottomLeft(), QPointF(8, 592));
    EXPECT_DOUBLE_EQ(wide.chart.height(), 135);
    EXPECT_DOUBLE_EQ(wide.speed.top(), wide.chart.bottom() + 8);
    EXPECT_FALSE(wide.speedCompact);
    EXPECT_FALSE(wide.chartCompact);
    // Twice the width gives 360, not 560, so the stats stop growing in proportion on a wide map.
    EXPECT_DOUBLE_EQ(mapAreaLayout(QSizeF(2000, 600)).stats.width(), 360);

    // At a height of 180 the stats still show while chart and speed card have turned compact; at
    // 149 the stats go too.
    const MapAreaLayout low = mapAreaLayout(QSizeF(1000, 180));
    EXPECT_TRUE(low.showStats);
    EXPECT_TRUE(low.chartCompact);
    EXPECT_TRUE(low.speedCompact) << "c = 0.9 × 45 is below 70";
    EXPECT_FALSE(mapAreaLayout(QSizeF(1000, 149)).showStats);
}

// The picker tests put nodes 3 and 4 into a subscription, which leaves 1 and 2 as own nodes. Osaka
// has JP in common with Tokyo but not VLESS, so a search for both words can tell the two apart.
std::vector<Node> pickerNodes()
{
    const auto make
        = [](qint64 id, const QString &name, NodeProtocol protocol, const QString &server, const QString &country) {
              Node node;
              node.id = id;
              node.name = name;
              node.protocol = protocol;
              node.server = server;
              node.port = 443;
              node.country = country;
              return node;
          };
    return { make(1, u"Tokyo VLESS"_s, NodeProtocol::vlessReality, u"jp1.example"_s, u"JP"_s),
        make(2, u"Osaka"_s, NodeProtocol::trojan, u"jp2.example"_s, u"JP"_s),
        make(3, u"Seattle"_s, NodeProtocol::vlessVision, u"us.example"_s, u"US"_s),
        make(4, u"Frankfurt"_s, NodeProtocol::shadowsocks, u"de.example"_s, u"DE"_s) };
}

// Gives Frankfurt a port no other node has; with 443 everywhere a search by port could not single
// out a node.
std::vector<Node> pickerNodesWithPorts()
{
    std::vector<Node> nodes = pickerNodes();
    nodes[3].port = 8443;
    return nodes;
}

// Flattens the sections into one list, with each title in brackets before its nodes, so a single
// comparison checks titles, grouping and order together.
QStringList names(const std::vector<PickerSection> &sections)
{
    QStringList out;
    for (const PickerSection &section : sections) {
        out << u"["_s + section.title + u"]"_s;
        for (const Node &node : section.nodes) {
            out << node.name;
        }
    }
    return out;
}

TEST(NodePickerSearch, TokensMustAllMatchInAnyOrderAndCase)
{
    NodeSubscription work;
    work.id = 9;
    work.name = u"Work"_s;
    work.nodeIds = { 3, 4 };
    const std::vector<Node> nodes = pickerNodes();
    EXPECT_EQ(names(pickerSections(nodes, { work }, QString(), u"en"_s)),
        (QStringList { u"[My nodes]"_s, u"Tokyo VLESS"_s, u"Osaka"_s, u"[Subscriptions · Work]"_s, u"Seattle"_s,
            u"Frankfurt"_s }));
    // The extra spaces must not produce empty search words. Tokyo matches both words; Osaka fails
    // on vless, and Seattle, though a VLESS node, has no JP in its fields.
    EXPECT_EQ(names(pickerSections(nodes, { work }, u"  JP   vless "_s, u"en"_s)),
        (QStringList { u"[My nodes]"_s, u"Tokyo VLESS"_s }));
    EXPECT_EQ(names(pickerSections(nodes, { work }, u"VLESS jp"_s, u"en"_s)),
        (QStringList { u"[My nodes]"_s, u"Tokyo VLESS"_s }));
    // The section title takes part: a subscription's name shows all its nodes, "my" all own nodes.
    EXPECT_EQ(names(pickerSections(nodes, { work }, u"work"_s, u"en"_s)),
        (QStringList { u"[Subscriptions · Work]"_s, u"Seattle"_s, u"Frankfurt"_s }));
    EXPECT_EQ(names(pickerSections(nodes, { work }, u"我的"_s, u"zh"_s)),
        (QStringList { u"[我的节点]"_s, u"Tokyo VLESS"_s, u"Osaka"_s }));
    // A section without a matching node is dropped together with its title, so a search without
    // hits gives an empty list rather than bare headings.
    EXPECT_TRUE(pickerSections(nodes, { work }, u"nowhere"_s, u"en"_s).empty());
    EXPECT_EQ(names(pickerSections(pickerNodesWithPorts(), { work }, u"8443"_s, u"en"_s)),
        (QStringList { u"[Subscriptions · Work]"_s, u"Frankfurt"_s }))
        << "the port takes part";
}

TEST(ListenerLayout, ArrangementFollowsTheMeasuredWidths)
{
    const ListenerWidths w { 70, 60, 110, 220, 500 };
    // The sum is 1104: the measured widths plus paddings and gaps. This is the exact limit, so one
    // pixel less must already leave the single row.
    const int oneRow = 70 + 24 + 8 + 110 + 32 + 8 + 60 + 8 + 220 + 64 + 500;
    EXPECT_EQ(chooseListenerLayout(oneRow, w).arrangement, ListenerArrangement::oneRow);
    const ListenerLayoutChoice below = chooseListenerLayout(oneRow - 1, w);
    EXPECT_EQ(below.arrangement, ListenerArrangement::twoColumns);
    // 142 is the measured 110 plus 32 of padding, which is wider than the 70 plus 24 of the other
    // item.
    EXPECT_EQ(below.localColumn, 142);
    EXPECT_TRUE(below.modesInline) << "Wl + 8 + B + 64 + M = 774 fits";
    // 500 px is below the 774 needed for inline modes but above the 370 for two columns, so the
    // columns stay and the modes no longer share their row.
    const ListenerLayoutChoice narrow = chooseListenerLayout(500, w);
    EXPECT_EQ(narrow.arrangement, ListenerArrangement::twoColumns);
    EXPECT_FALSE(narrow.modesInline);
    EXPECT_EQ(chooseListenerLayout(369, w).arrangement, ListenerArrangement::stacked) << "Wl + 8 + D = 370";
    // A long LAN address widens the drop-down and pushes the panel out of one row.
    ListenerWidths longAddress = w;
    // 80 px more than the 220 in w, so one row would need 1184 px and no longer fits into 1104.
    longAddress.dropdown = 300;
    EXPECT_EQ(chooseListenerLayout(oneRow, longAddress).arrangement, ListenerArrangement::twoColumns);
}

TEST(ListenerLayout, LanOptionsKeepAVanishedAddressAsUnavailable)
{
    const std::vector<LanProxyAddress> listed { { u"10.0.0.5"_s, u"eth0"_s }, { u"192.168.1.20"_s, u"wlan0"_s } };
    // Four entries: the disabled choice with an empty value, the chosen address that is not
    // listed, and the two listed ones. The vanished address keeps its place in the list so that
    // the current choice can still be shown, but it can't be picked.
    auto options = lanProxyOptions(u"192.168.1.99"_s, 7890, listed, u"en"_s);
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[0].value, QString());
    EXPECT_EQ(options[0].label, u"Disabled"_s);
    EXPECT_EQ(options[1].label, u"192.168.1.99:7890 · Unavailable"_s);
    EXPECT_EQ(options[1].shortLabel, u"192.168.1.99:7890"_s);
    EXPECT_FALSE(options[1].enabled);
    EXPECT_EQ(options[2].label, u"10.0.0.5:7890 · eth0"_s);
    EXPECT_EQ(options[3].shortLabel, u"192.168.1.20:7890"_s);
    EXPECT_TRUE(options[3].enabled);
    // Here the chosen address is one of the listed ones, so there are only three entries; the
    // label of the first follows the language argument.
    options = lanProxyOptions(u"10.0.0.5"_s, 1080, listed, u"zh"_s);
    ASSERT_EQ(options.size(), 3u) << "a listed address is not repeated";
    EXPECT_EQ(options[0].label, u"不启用"_s);
}

TEST(TrafficChartPainter, RangesFollowTheLongerListAndTheLargestSample)
{
    TrafficChartPainter::State state { { 0, 1, 2 }, { 4, 0 } };
    EXPECT_EQ(TrafficChartPainter::span(state), 3);
    EXPECT_DOUBLE_EQ(TrafficChartPainter::top(state), 4);
    EXPECT_EQ(TrafficChartPainter::span({ { 1 }, {} }), 2) << "fewer than two samples still span 0..1";
    // Ninety samples are cut to a span of 60, the upper limit of the time axis.
    EXPECT_EQ(TrafficChartPainter::span({ std::vector<double>(90, 0.0), {} }), 60);
    // The height of 102 leaves 1 px free at top and bottom, so values run over 100 px between y =
    // 101 and y = 1. Sample 1 of 3 with value 2 of 4 lies halfway on both axes: x = 1 / 2 × 200 =
    // 100 and y = 101 − 50 = 51.
    const QRectF box(0, 0, 200, 102);
    EXPECT_EQ(TrafficChartPainter::point(box, 0, 0, 3, 4), QPointF(0, 101));
    EXPECT_EQ(TrafficChartPainter::point(box, 2, 4, 3, 4), QPointF(200, 1));
    EXPECT_EQ(TrafficChartPainter::point(box, 1, 2, 3, 4), QPointF(100, 51));

    // Sixty zeros: two flat lines along the bottom, nothing above them.
    QImage image(240, 120, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter lives in its own block so that drawing has ended before the pixels are read.
        QPainter painter(&image);
        TrafficChartPainter::paint(
            painter, QRectF(0, 0, 240, 120), { std::vector<double>(60, 0.0), std::vector<double>(60, 0.0) });
    }
    // The image starts fully transparent, so any alpha means something was painted: row 118 lies
    // on the flat lines, row 60 halfway up must stay empty.
    EXPECT_GT(qAlpha(image.pixel(120, 118)), 0);
    EXPECT_EQ(qAlpha(image.pixel(120, 60)), 0);
}

// Sixty samples from 0 to 59, with the largest last. The full height is thus reached only at the
// newest end, which makes a mirrored chart easy to detect.
std::vector<double> risingRamp()
{
    std::vector<double> ramp(60);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = double(i);
    }
    return ramp;
}

// Right to left, time runs the way the reader reads: the oldest sample at the right edge, the newest at the left.
TEST(TrafficChartPainter, TimeRunsTheWayTheReaderReads)
{
    struct Case {
        Qt::LayoutDirection direction;
        double oldestX;
        double newestX;
    };
    for (const Case &c : { Case { Qt::LeftToRight, 0, 200 }, Case { Qt::RightToLeft, 200, 0 } }) {
        SCOPED_TRACE(c.direction);
        const QRectF box(0, 0, 200, 102);
        EXPECT_EQ(TrafficChartPainter::point(box, 0, 0, 3, 4, c.direction), QPointF(c.oldestX, 101));
        EXPECT_EQ(TrafficChartPainter::point(box, 2, 4, 3, 4, c.direction), QPointF(c.newestX, 1));
        // The middle sample maps to x = 100 both ways, because mirroring turns it into 200 − 100;
        // only the ends tell the directions apart.
        EXPECT_EQ(TrafficChartPainter::point(box, 1, 2, 3, 4, c.direction), QPointF(100, 51));

        // A series rising to its newest sample stands tall at the newest end only.
        QImage image(240, 120, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            TrafficChartPainter::paint(painter, QRectF(0, 0, 240, 120), { risingRamp(), {} }, c.direction);
        }
        // Column 236 is about sample 58 of 59, where the curve reaches up to about row 3, so row
        // 10 lies in the filled area. The mirrored column, 239 − 236 = 3, has a value below 1 and
        // nothing near the top.
        const int newestColumn = c.newestX > 0 ? 236 : 3;
        EXPECT_GT(qAlpha(image.pixel(newestColumn, 10)), 0);
        EXPECT_EQ(qAlpha(image.pixel(239 - newestColumn, 10)), 0);
    }
}

// The chart as the dashboard shows it: right to left the title and the legend start at the right edge and
// the newest traffic stands at the left.
TEST(TrafficChart, TitleLegendAndNewestSampleFollowTheLayoutDirection)
{
    for (const Qt::LayoutDirection direction : { Qt::LeftToRight, Qt::RightToLeft }) {
        SCOPED_TRACE(direction);
        const bool rtl = direction == Qt::RightToLeft;
        TrafficChart24h chart;
        chart.setLayoutDirection(direction);
        chart.resize(300, 140);
        chart.setData(risingRamp(), std::vector<double>(60, 0.0), u"59.00 MB/s"_s, u"29.50 MB/s"_s, false);
        // Grabbing renders the widget without showing it on screen. The pixel positions below
        // equal widget positions only at a device pixel ratio of 1.
        const QImage image = chart.grab().toImage().convertToFormat(QImage::Format_RGB32);

        // The title's ink lies against the start edge (10 px padding), well clear of the other one (the
        // outermost pixels are the grab's background beside the panel's rounded corners).
        int inkLeft = image.width();
        int inkRight = -1;
        for (int y = 8; y < 24; ++y) {
            for (int x = 6; x < image.width() - 6; ++x) {
                if (qGray(image.pixel(x, y)) > 128) {
                    inkLeft = std::min(inkLeft, x);
                    inkRight = std::max(inkRight, x);
                }
            }
        }
        ASSERT_GE(inkRight, 0) << "no title drawn";
        if (rtl) {
            EXPECT_GE(inkRight, 280);
            EXPECT_GT(inkLeft, 50);
        } else {
            EXPECT_LE(inkLeft, 20);
            EXPECT_LT(inkRight, 250);
        }

        // The blue legend bar (10 × 2 px, 10 px in from the start edge) leads the legend row.
        const int barRow = 140 - 10 + 2 - 14 + 7;
        // Columns run from 0 to 299, so 10 px in from the right edge is column 289. The mirrored
        // column must not have the bar's colour, or a legend drawn at both ends would pass.
        const int leading = rtl ? 289 : 10;
        EXPECT_EQ(image.pixel(leading, barRow), QColor::fromRgba(AppPalette::accent).rgb());
        EXPECT_NE(image.pixel(299 - leading, barRow), QColor::fromRgba(AppPalette::accent).rgb());

        // The rising direct series fills blue under its newest end, near the start of the time axis's far side.
        const QRgb newest = image.pixel(rtl ? 14 : 285, 40);
        const QRgb oldest = image.pixel(rtl ? 285 : 14, 40);
        EXPECT_GT(qBlue(newest) - qBlue(oldest), 30);

        // The compact row: the title at the start edge, the last rates at the other one.
        chart.setData(risingRamp(), std::vector<double>(60, 0.0), u"59.00 MB/s"_s, u"29.50 MB/s"_s, true);
        chart.resize(300, 36);
        const QImage row = chart.grab().toImage().convertToFormat(QImage::Format_RGB32);
        int titleLeft = row.width();
        int titleRight = -1;
        int ratesInk = 0;
        for (int y = 6; y < 30; ++y) {
            for (int x = 6; x < row.width() - 6; ++x) {
                const int gray = qGray(row.pixel(x, y));
                // Brightness separates the two texts: above 200 counts as title, between 111 and
                // 200 as rates. The dimmer ink is counted only in the half away from the title, so
                // the soft edges of the title's letters don't count as rates.
                if (gray > 200) {
                    titleLeft = std::min(titleLeft, x);
                    titleRight = std::max(titleRight, x);
                } else if (gray > 110 && (rtl ? x < 150 : x >= 150)) {
                    ++ratesInk;
                }
            }
        }
        ASSERT_GE(titleRight, 0) << "no compact title drawn";
        EXPECT_TRUE(rtl ? titleLeft > 150 : titleRight < 150) << titleLeft << ".." << titleRight;
        EXPECT_GT(ratesInk, 20);
    }
}

TEST(SpeedGaugePainter, NeedleFollowsTheFractionOfTheScale)
{
    const QRectF box(0, 0, 130, 92);
    EXPECT_EQ(SpeedGaugePainter::centre(box), QPointF(65, 0.78 * 92));
    // The smaller of 52 and 53.36 wins, so at this size the width decides the radius. The needle
    // is 17 px shorter, 35 px.
    EXPECT_DOUBLE_EQ(SpeedGaugePainter::radius(box), std::min(0.4 * 130, 0.58 * 92));
    EXPECT_DOUBLE_EQ(SpeedGaugePainter::fraction({ 25, 50, false }), 0.5);
    // A speed beyond the scale is held at full deflection, and a scale of 0 gives 0 instead of a
    // division by zero.
    EXPECT_DOUBLE_EQ(SpeedGaugePainter::fraction({ 80, 50, false }), 1.0);
    EXPECT_DOUBLE_EQ(SpeedGaugePainter::fraction({ 5, 0, false }), 0.0);
    const QPointF c = SpeedGaugePainter::centre(box);
    const double length = SpeedGaugePainter::radius(box) - 17;
    // The needle sweeps from the left over the top. Zero ends at 65 − 35 = 30 level with the
    // centre, and half the scale ends 35 px straight above it.
    const QPointF left = SpeedGaugePainter::needleTip(box, { 0, 10, false });
    EXPECT_NEAR(left.x(), c.x() - length, 1e-9);
    EXPECT_NEAR(left.y(), c.y(), 1e-9);
    const QPointF up = SpeedGaugePainter::needleTip(box, { 5, 10, false });
    EXPECT_NEAR(up.x(), c.x(), 1e-9);
    EXPECT_NEAR(up.y(), c.y() - length, 1e-9) << "half the scale points straight up";

    // The hub shows whether a run is under way.
    for (const bool running : { true, false }) {
        QImage image(130, 92, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter painter(&image);
            SpeedGaugePainter::paint(painter, box, { 5, 10, running });
        }
        // Sampled 3 px below the centre: at half the scale the needle points up, so this pixel
        // shows the hub's colour and not the needle's.
        EXPECT_EQ(image.pixel(int(c.x()), int(c.y()) + 3), running ? AppPalette::accentLight : AppPalette::success);
    }
}

// The phase text never sits under the needle's hub, in any language and at the card's sizes, and it is shown
// whole: on one line, or on two for a word too long for the arc (German).
// A speed figure reads left to right also on a right-to-left page, as the figures strip's "431.0 KB/s" does: the
// metric's drawing right to left is its left-to-right drawing moved to the reading side, "↓ 94.2 Mbps" and not
// "Mbps 94.2 ↓" at the far end.
TEST(SpeedMetric, AFigureReadsLeftToRightOnARightToLeftPage)
{
    const QSize size(160, 24);
    const auto drawn = [&size](Qt::LayoutDirection direction, const QString &label) {
        // The app turns the whole application (and so every painter) right to left in Arabic.
        QGuiApplication::setLayoutDirection(direction);
        CompactMetric metric(QStringLiteral("↓"), Qt::white);
        metric.setLayoutDirection(direction);
        metric.resize(size);
        metric.setTexts(label, QStringLiteral("94.2 Mbps"));
        // A filled black background gives the ink search a known dark ground to compare brightness
        // against.
        metric.setAutoFillBackground(true);
        QPalette palette = metric.palette();
        palette.setColor(QPalette::Window, Qt::black);
        metric.setPalette(palette);
        // Showing the widget and running the event loop lets pending layout and style events
        // finish before the picture is taken.
        metric.show();
        QCoreApplication::processEvents();
        return metric.grab().toImage();
    };
    // The ink's extent in columns.
    const auto ink = [](const QImage &image) {
        // The inner loop stops at the first bright pixel of a column. The first such column is
        // kept and the last is moved along, so a blank image returns -1 for both.
        int first = -1;
        int last = -1;
        for (int x = 0; x < image.width(); ++x) {
            for (int y = 0; y < image.height(); ++y) {
                if (qGray(image.pixel(x, y)) > 60) {
                    first = first < 0 ? x : first;
                    last = x;
                    break;
                }
            }
        }
        return std::pair(first, last);
    };
    const QImage ltr = drawn(Qt::LeftToRight, QStringLiteral("Download"));
    const QImage rtl = drawn(Qt::RightToLeft, QStringLiteral("Download"));
    // Put back before the assertions, because a failing ASSERT leaves the test at once and the
    // direction belongs to the whole application.
    QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    const auto [ltrFirst, ltrLast] = ink(ltr);
    const auto [rtlFirst, rtlLast] = ink(rtl);
    ASSERT_GE(ltrFirst, 0);
    ASSERT_GE(rtlFirst, 0);
    EXPECT_LE(ltrFirst, 2);
    EXPECT_GE(rtlLast, size.width() - 3) << "at the reading side";
    // The same figure in the same order: as wide, and column by column about the same ink (glyphs may sit a
    // fraction of a pixel apart); the reversed order differs everywhere.
    ASSERT_NEAR(rtlLast - rtlFirst, ltrLast - ltrFirst, 1);
    double difference = 0;
    // The ink limits are inclusive, hence the + 1. The smaller width keeps both reads inside the
    // ink when the two differ by a pixel.
    const int width = std::min(rtlLast - rtlFirst, ltrLast - ltrFirst) + 1;
    for (int x = 0; x < width; ++x) {
        for (int y = 0; y < size.height(); ++y) {
            difference += std::abs(qGray(rtl.pixel(rtlFirst + x, y)) - qGray(ltr.pixel(ltrFirst + x, y)));
        }
    }
    // An average per pixel on a grey scale of 0 to 255, so small differences in glyph smoothing
    // pass while shifted or reordered characters add up.
    EXPECT_LT(difference / (width * size.height()), 12) << "the same figure, in the same order";
}

TEST(SpeedGauge, ThePhaseTextClearsTheHubAndIsShownWhole)
{
    const QStringList texts { u"Download speed"_s, u"Download-Geschwindigkeit"_s, u"سرعة التنزيل"_s,
        u"Скорость загрузки"_s, u"下载速度"_s };
    // The layout is computed anew for each size and text, since both decide whether one line is
    // enough.
    for (const QSize size : { QSize(130, 92), QSize(117, 80), QSize(200, 130) }) {
        for (const QString &text : texts) {
            SpeedGauge gauge;
            gauge.resize(size);
            gauge.setState({ 0, 10, false }, u"—"_s, text);
            const SpeedGauge::PhaseLayout layout = gauge.phaseLayout();
            const QPointF centre = SpeedGaugePainter::centre(gauge.gaugeBox());
            // y grows downwards, so the text's lower edge has to stay at or above the top of the
            // hub.
            EXPECT_LE(layout.box.bottom(), centre.y() - SpeedGaugePainter::kHubRadius) << text.toStdString();
            const QFontMetricsF metrics(layout.font);
            if (layout.twoLines) {
                // The height of 1000 is just ample room: the box's width alone decides the
                // wrapping, and the resulting height is then compared with the real box, with 1 px
                // allowed for rounding.
                const QRectF wrapped = metrics.boundingRect(
                    QRectF(0, 0, layout.box.width(), 1000), Qt::AlignHCenter | Qt::TextWordWrap, text);
                EXPECT_LE(wrapped.height(), layout.box.height() + 1) << text.toStdString();
            } else {
                EXPECT_LE(metrics.horizontalAdvance(text), layout.box.width()) << text.toStdString();
            }
        }
    }
}

} // namespace
} // namespace vesk::dashboard
