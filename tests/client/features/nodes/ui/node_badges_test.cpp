#include "client/core/i18n/app_i18n.h"
#include "client/features/nodes/models/country.h"
#include "client/features/nodes/models/country_table.h"
#include "client/features/nodes/ui/node_badges.h"
#include "client/ui/theme/app_theme.h"

#include <QFontMetrics>
#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <cmath>

namespace vesk {
namespace {

TEST(NodeBadges, RiskLevelsFollowTheScoreBands)
{
    const std::vector<std::pair<std::optional<int>, std::optional<NodeIPRisk>>> cases { { 0, NodeIPRisk::pristine },
        { 9, NodeIPRisk::pristine }, { 10, NodeIPRisk::clean }, { 24, NodeIPRisk::clean }, { 25, NodeIPRisk::neutral },
        { 40, NodeIPRisk::mild }, { 54, NodeIPRisk::mild }, { 55, NodeIPRisk::elevated }, { 70, NodeIPRisk::elevated },
        { 71, NodeIPRisk::extreme }, { 100, NodeIPRisk::extreme }, { 101, std::nullopt }, { -1, std::nullopt },
        { std::nullopt, std::nullopt } };
    for (const auto &[score, risk] : cases) {
        EXPECT_EQ(nodeIPRiskForScore(score), risk) << score.value_or(-999);
    }
    EXPECT_EQ(nodeIPRiskTooltip(std::nullopt).en, QStringLiteral("Risk unknown"));
    EXPECT_EQ(nodeIPRiskTooltip(NodeIPRisk::elevated).zh, QStringLiteral("稍高风险"));
    // The legend lists every level with its range and effect, then the closing note.
    const QString legend = nodeIPRiskLegendHtml(QStringLiteral("en"));
    EXPECT_TRUE(legend.contains(QStringLiteral("71–100&nbsp;&nbsp;Extreme risk — May be blocked")));
    EXPECT_TRUE(legend.contains(QStringLiteral("Scores are indicative")));
}

TEST(NodeBadges, LatencyScalesAndSignalBars)
{
    const QString en = QStringLiteral("en");
    EXPECT_EQ(tableLatencyLook(-1, en).text, QStringLiteral("—"));
    EXPECT_EQ(tableLatencyLook(0, QStringLiteral("zh")).text, QStringLiteral("超时"));
    EXPECT_EQ(tableLatencyLook(99, en).color, QColor::fromRgba(0xFF22C55E));
    EXPECT_EQ(tableLatencyLook(100, en).color, QColor::fromRgba(0xFFF59E0B));
    EXPECT_EQ(tableLatencyLook(200, en).color, QColor::fromRgba(0xFFEF4444));
    EXPECT_EQ(tableLatencyLook(42, en).text, QStringLiteral("42ms"));
    EXPECT_EQ(memberLatencyColor(149), QColor::fromRgba(0xFF22C55E));
    EXPECT_EQ(memberLatencyColor(150), QColor::fromRgba(0xFFF59E0B));
    EXPECT_EQ(memberLatencyColor(299), QColor::fromRgba(0xFFF59E0B));
    EXPECT_EQ(memberLatencyColor(300), QColor::fromRgba(0xFFEF4444));
    EXPECT_EQ(memberLatencyColor(0), QColor::fromRgba(0xFFEF4444));

    for (const auto &[latency, bars] :
        std::vector<std::pair<qint64, int>> { { 49, 4 }, { 50, 3 }, { 199, 2 }, { 200, 1 }, { 0, 0 }, { -1, 0 } }) {
        EXPECT_EQ(signalLevel(latency), bars) << latency;
    }
}

TEST(NodeBadges, StatusPillAndTypeLabels)
{
    const PillLook connected = statusPillLook(NodeStatus::expired, true, QStringLiteral("en"));
    EXPECT_EQ(connected.text, QStringLiteral("● Connected"));
    EXPECT_TRUE(connected.emphasised);
    EXPECT_EQ(statusPillLook(NodeStatus::expired, false, QStringLiteral("zh")).text, QStringLiteral("○ 已过期"));
    EXPECT_EQ(statusPillLook(NodeStatus::unknown, false, QStringLiteral("en")).text, QStringLiteral("○ Not tested"));
    // The other languages come from the page's own rows of the feature table.
    EXPECT_EQ(statusPillLook(NodeStatus::expired, false, QStringLiteral("de")).text, QStringLiteral("○ Abgelaufen"));
    EXPECT_EQ(tableLatencyLook(0, QStringLiteral("ja")).text, QStringLiteral("タイムアウト"));
    // "The time allowed ran out", not "it ended"; set in the UI face, which joins its letters.
    EXPECT_EQ(tableLatencyLook(0, QStringLiteral("ar")).text, QStringLiteral("انتهت المهلة"));
    EXPECT_EQ(tableLatencyFont(QStringLiteral("انتهت المهلة")).families().front(), AppTheme::fontFamilies().front());
    EXPECT_EQ(tableLatencyFont(QStringLiteral("154ms")).families().front(), AppTheme::monoFamilies().front());
    EXPECT_EQ(nodeIPTypeText(NodeIpType::iplc), nodeIPTypeText(NodeIpType::unknown));
    EXPECT_EQ(nodeIPTypeText(NodeIpType::home).en, QStringLiteral("Residential"));

    Node node;
    node.pingLatencyMs = 0;
    node.latencyMs = -1;
    NodeGroupLatencies latencies(node);
    EXPECT_EQ(latencies.pingText(), QStringLiteral("PING No reply"));
    EXPECT_EQ(latencies.proxyText(), QStringLiteral("Proxy latency Untested"));
    // A wrapping row: both texts on one line when they fit, the second under the first when they do not.
    const NodeGroupLatencyTexts texts = nodeGroupLatencyTexts(&latencies, node);
    const int line = QFontMetrics(nodeGroupLatencyFont()).height();
    EXPECT_EQ(latencies.heightForWidth(1000), line);
    EXPECT_EQ(latencies.heightForWidth(QFontMetrics(nodeGroupLatencyFont()).horizontalAdvance(texts.ping) + 20),
        2 * line + 2);
}

// A member's two latencies are whole wherever the row has room for them, every figure a user meets in a list
// (a three-digit PING beside a whole "Proxy latency" text once came out as "PING 154…"); right to left both start
// at the right edge, the proxy text beside the PING and not at the row's far end.
TEST(NodeGroupLatencyLayout, EachTextIsWholeWhereTheRowHoldsItAndStartsAtTheReadingSide)
{
    const QFontMetricsF metrics(nodeGroupLatencyFont());
    for (const qint64 ms : { 7, 38, 45, 99, 111, 154, 188, 999, 1204 }) {
        const NodeGroupLatencyTexts texts { QStringLiteral("PING %1ms").arg(ms),
            QStringLiteral("Proxy latency %1ms").arg(ms + 34) };
        const int side = int(std::ceil(metrics.horizontalAdvance(texts.ping)))
            + int(std::ceil(metrics.horizontalAdvance(texts.proxy))) + 12;
        for (const int width : { side, side + 100, side - 1 }) {
            for (const bool rtl : { false, true }) {
                SCOPED_TRACE(std::to_string(ms) + " in " + std::to_string(width) + (rtl ? " rtl" : ""));
                const QRect box(10, 5, width, 40);
                const NodeGroupLatencyLayout layout = nodeGroupLatencyLayout(box, texts, rtl);
                EXPECT_EQ(layout.pingShown, texts.ping);
                EXPECT_EQ(layout.proxyShown, texts.proxy);
                EXPECT_EQ(rtl ? layout.ping.right() : layout.ping.left(), rtl ? box.right() : box.left());
                if (width >= side) {
                    // Side by side, the proxy text 12 pixels after the PING in the reading direction.
                    EXPECT_EQ(layout.proxy.top(), layout.ping.top());
                    EXPECT_EQ(rtl ? layout.ping.left() - layout.proxy.right() - 1
                                  : layout.proxy.left() - layout.ping.right() - 1,
                        12);
                } else {
                    // Under it, from the same edge.
                    EXPECT_GT(layout.proxy.top(), layout.ping.bottom());
                    EXPECT_EQ(rtl ? layout.proxy.right() : layout.proxy.left(), rtl ? box.right() : box.left());
                }
                EXPECT_TRUE(box.contains(layout.ping));
                EXPECT_TRUE(box.contains(layout.proxy));
            }
        }
    }
    // Only a row too narrow for a text cuts it.
    const NodeGroupLatencyTexts texts { QStringLiteral("PING 154ms"), QStringLiteral("Proxy latency 188ms") };
    const NodeGroupLatencyLayout narrow = nodeGroupLatencyLayout(QRect(0, 0, 40, 40), texts, false);
    EXPECT_TRUE(narrow.pingShown.endsWith(QChar(0x2026)));
    EXPECT_LE(narrow.ping.width(), 40);
}

// The region cell names every country the app knows in each of the fourteen table languages, as the cell picks
// it: never the bare code that English shows, never the Chinese name.
TEST(RegionNames, EveryCountryHasANameInEveryTableLanguage)
{
    const QStringList languages { QStringLiteral("ru"), QStringLiteral("ko"), QStringLiteral("ja"),
        QStringLiteral("ar"), QStringLiteral("th"), QStringLiteral("hi"), QStringLiteral("es"), QStringLiteral("la"),
        QStringLiteral("de"), QStringLiteral("it"), QStringLiteral("pt"), QStringLiteral("tr"), QStringLiteral("vi"),
        QStringLiteral("id") };
    ASSERT_EQ(detail::kCountryRowCount, 252u);
    for (std::size_t i = 0; i < detail::kCountryRowCount; ++i) {
        const QString code = QString::fromUtf16(detail::kCountryRows[i].code);
        const QString chinese = countryName(code);
        for (const QString &language : languages) {
            const QString shown = AppI18n::pick(code, language, chinese);
            EXPECT_FALSE(shown.isEmpty() || shown == code || (shown == chinese && language != QLatin1String("ja")))
                << code.toStdString() << " in " << language.toStdString() << ": " << shown.toStdString();
        }
    }
    EXPECT_EQ(AppI18n::pick(QStringLiteral("DE"), QStringLiteral("de"), countryName(QStringLiteral("de"))),
        QStringLiteral("Deutschland"));
    EXPECT_EQ(AppI18n::pick(QStringLiteral("JP"), QStringLiteral("ar"), countryName(QStringLiteral("JP"))),
        QStringLiteral("اليابان"));
}

} // namespace
} // namespace vesk
