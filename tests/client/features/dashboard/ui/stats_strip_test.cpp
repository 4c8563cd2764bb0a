// The dashboard's figures strip in the window the app opens on a 1280x720 screen, in English, Chinese, German and
// Arabic: every label is shown whole at its own size, and the cells neither overlap nor leave the strip.

#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/features/dashboard/ui/dashboard_screen.h"
#include "client/features/dashboard/ui/stats_strip.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_theme.h"

#include "tests/client/features/connect/controller/connection_test_support.h"
#include "tests/client/ui/window/shell_frame.h"

#include <QFontDatabase>

namespace vesk::dashboard {
namespace {

// Each language with the label of its last figure, the longest in German.
struct StripRow {
    const char *language;
    const char *month;
};

class StatsStripTest : public test::ConnectionFixture, public ::testing::WithParamInterface<StripRow> {
protected:
    void TearDown() override
    {
        AppI18n::setActiveLanguage(m_language);
        ConnectionFixture::TearDown();
    }
    QString m_language = AppI18n::activeLanguage();
};

TEST_P(StatsStripTest, EveryLabelFitsItsCellInTheOpenedWindow)
{
    const QString language = QString::fromLatin1(GetParam().language);
    const QString month = QString::fromUtf8(GetParam().month);
#ifdef Q_OS_WIN
    // The offscreen platform draws with the fonts of its font folder only, the app's own, none of which has
    // Arabic letters (Windows itself falls back to fonts of the system): the labels would be measured as boxes.
    if (language == QLatin1String("ar") && QFontDatabase::families(QFontDatabase::Arabic).isEmpty()) {
        GTEST_SKIP() << "no font with Arabic letters on this offscreen platform";
    }
#endif
    DashboardScreen *page = nullptr;
    const auto window = test::showInShellFrame(language, [&] { return page = new DashboardScreen(*m_container); });
    const bool rtl = page->isRightToLeft();

    Stats2x2 *strip = page->stats();
    ASSERT_TRUE(strip->isVisible());
    const auto &metrics = strip->metrics();
    const std::vector<StatCellBox> cells = strip->cellBoxes();
    ASSERT_EQ(metrics.size(), 4u);
    ASSERT_EQ(cells.size(), 4u);
    EXPECT_EQ(metrics[3].label, month);
    for (int i = 0; i < 4; ++i) {
        const StatMetric &metric = metrics[size_t(i)];
        const StatCellBox &cell = cells[size_t(i)];
        // Whole, at the label's own size: neither cut nor stepped down.
        EXPECT_EQ(cell.labelFont.pixelSize(), 11) << metric.label.toStdString();
        EXPECT_LE(QFontMetricsF(cell.labelFont).horizontalAdvance(metric.label), cell.label.width())
            << metric.label.toStdString();
        EXPECT_TRUE(cell.cell.contains(cell.label)) << metric.label.toStdString();
        EXPECT_GE(cell.cell.left(), -0.01);
        EXPECT_LE(cell.cell.right(), strip->width() + 0.01);
        // The label starts at the reading side of its box: its ink begins at the box's left edge, or right to
        // left at its right edge.
        const QImage drawn = strip->grab(cell.label.toAlignedRect()).toImage();
        int first = -1;
        int last = -1;
        for (int x = 0; x < drawn.width(); ++x) {
            for (int y = 0; y < drawn.height(); ++y) {
                if (qGray(drawn.pixel(x, y)) > 90) {
                    first = first < 0 ? x : first;
                    last = x;
                    break;
                }
            }
        }
        ASSERT_GE(first, 0) << metric.label.toStdString();
        if (rtl) {
            EXPECT_GE(last, drawn.width() - 4) << metric.label.toStdString();
        } else {
            EXPECT_LE(first, 3) << metric.label.toStdString();
        }
        // In the reading direction, one after the other without overlapping.
        if (i > 0) {
            const QRectF before = cells[size_t(i - 1)].cell;
            if (rtl) {
                EXPECT_LE(cell.cell.right(), before.left() + 0.01) << i;
            } else {
                EXPECT_GE(cell.cell.left(), before.right() - 0.01) << i;
            }
        }
    }
}

// While traffic flows, the figures are drawn at about one size: a longer one takes room from its neighbours
// instead of shrinking alone.
TEST_P(StatsStripTest, TheFiguresKeepOneSizeWhileConnected)
{
    const QString language = QString::fromLatin1(GetParam().language);
#ifdef Q_OS_WIN
    if (language == QLatin1String("ar") && QFontDatabase::families(QFontDatabase::Arabic).isEmpty()) {
        GTEST_SKIP() << "no font with Arabic letters on this offscreen platform";
    }
#endif
    MihomoBridge &bridge = *m_container->read(mihomoBridgeProvider);
    bridge.state().set(MihomoState().copyWith(
        { .status = MihomoStatus::connected, .connectedSince = QDateTime::currentDateTime().addSecs(-60) }));
    bridge.traffic().set(TrafficStats { 431 * 1024, qint64(3.8 * 1048576) });
    DashboardScreen *page = nullptr;
    const auto window = test::showInShellFrame(language, [&] { return page = new DashboardScreen(*m_container); });
    Stats2x2 *strip = page->stats();
    ASSERT_TRUE(strip->isVisible());
    ASSERT_TRUE(
        test::spinUntil([strip] { return strip->metrics().size() == 4u && strip->metrics()[2].value != u"—"; }));
    const auto &metrics = strip->metrics();
    const std::vector<StatCellBox> cells = strip->cellBoxes();
    // The pixel size each figure is painted at: 18, or less where the strip cannot hold them all.
    int smallest = 18;
    int largest = 0;
    for (size_t i = 0; i < metrics.size(); ++i) {
        const int size = cells[i].valueFont.pixelSize();
        smallest = std::min(smallest, size);
        largest = std::max(largest, size);
        // Never cut: value and unit fit the figure's room at the sizes they are drawn in.
        const qreal figure = QFontMetricsF(cells[i].valueFont).horizontalAdvance(metrics[i].value)
            + QFontMetricsF(cells[i].unitFont).horizontalAdvance(QStringLiteral(" ") + metrics[i].unit);
        EXPECT_LE(figure, cells[i].figure.width() + 0.01) << metrics[i].value.toStdString();
        EXPECT_TRUE(cells[i].cell.contains(cells[i].figure));
        // And the label beside them stays whole at its own size.
        EXPECT_EQ(cells[i].labelFont.pixelSize(), 11) << metrics[i].label.toStdString();
        EXPECT_LE(QFontMetricsF(cells[i].labelFont).horizontalAdvance(metrics[i].label), cells[i].label.width())
            << metrics[i].label.toStdString();
    }
    EXPECT_LE(largest - smallest, 2) << "one figure is drawn much smaller than its neighbours";
    EXPECT_GE(smallest, 15);
}

INSTANTIATE_TEST_SUITE_P(Languages, StatsStripTest,
    ::testing::Values(StripRow { "en", "This month" }, StripRow { "zh", "本月流量" }, StripRow { "de", "Diesen Monat" },
        StripRow { "ar", "هذا الشهر" }),
    [](const ::testing::TestParamInfo<StripRow> &info) { return std::string(info.param.language); });

} // namespace
} // namespace vesk::dashboard
