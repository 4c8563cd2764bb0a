#include "client/features/usage/ui/traffic_timeline_painter.h"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(TrafficTimelinePainterTest, AxisAndBarSizesFollowThePeakAndTheWidth)
{
    EXPECT_DOUBLE_EQ(TrafficTimelinePainter::axisMax(0), 1.0);
    EXPECT_DOUBLE_EQ(TrafficTimelinePainter::axisMax(2.5), 3.0);
    EXPECT_DOUBLE_EQ(TrafficTimelinePainter::barWidth(100, 7), 24.0); // a narrow card keeps 24-pixel bars
    EXPECT_DOUBLE_EQ(TrafficTimelinePainter::barWidth(3000, 7), 64.0); // a wide one caps them at 64
    EXPECT_DOUBLE_EQ(TrafficTimelinePainter::barWidth(32 + 7 * 80, 7), 40.0);
    EXPECT_EQ(gbText(1610612736.0 / 1073741824.0), QStringLiteral("1.5 GB"));
    EXPECT_EQ(gbText(0), QStringLiteral("0.0 GB"));
}

TEST(TrafficTimelinePainterTest, StacksDownloadUnderUploadAndGrowsFromTheAxis)
{
    QImage image(420, 240, QImage::Format_ARGB32);
    const QRectF box(0, 0, 420, 240);
    TrafficTimelinePainter::State state;
    state.points = { { QStringLiteral("2026-03-14"), 0, 0 }, { QStringLiteral("2026-03-15"), 1.0, 1.0 } };
    state.peakGb = 2.0; // axis up to 2.4

    const auto pixelAt = [&](double value) {
        const QRectF column = TrafficTimelinePainter::barColumn(box, 2, 1);
        const qreal y = column.bottom() - column.height() * value / 2.4;
        return QColor(image.pixel(int(column.center().x()), int(y)));
    };
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        TrafficTimelinePainter::paint(painter, box, state);
    }
    EXPECT_EQ(pixelAt(0.5), QColor(0x3B, 0x82, 0xF6)); // download, from the axis
    EXPECT_EQ(pixelAt(1.5), QColor(0x22, 0xC5, 0x5E)); // upload, on top
    EXPECT_EQ(pixelAt(2.2), QColor(Qt::black)); // above the rod

    // The first frame draws empty bars.
    state.growth = 0;
    image.fill(Qt::black);
    {
        QPainter painter(&image);
        TrafficTimelinePainter::paint(painter, box, state);
    }
    EXPECT_EQ(pixelAt(0.5), QColor(Qt::black));
}

// Right to left the chart is mirrored: the label column at the right, the oldest day at the right and the
// newest at the left, and pointing at a column finds the day drawn there.
TEST(TrafficTimelinePainterTest, RightToLeftMirrorsDaysLabelsAndHitTesting)
{
    const QRectF box(0, 0, 420, 240);
    const qreal column = (box.width() - TrafficTimelinePainter::kLabelColumn) / 7;
    TrafficTimelinePainter::State state;
    for (int day = 12; day <= 18; ++day) {
        state.points.push_back({ QStringLiteral("2026-12-%1").arg(day), 0, 0 });
    }
    state.points.back().downGb = 2.0; // only today has traffic
    state.peakGb = 2.0;

    struct Case {
        Qt::LayoutDirection direction;
        int firstColumnDay; // the point whose column is leftmost
        QRectF labelColumn;
    };
    for (const Case &c :
        { Case { Qt::LeftToRight, 0, QRectF(0, 0, 26, 212) }, Case { Qt::RightToLeft, 6, QRectF(394, 0, 26, 212) } }) {
        SCOPED_TRACE(c.direction);
        for (int i = 0; i < 7; ++i) {
            const QRectF ltr = TrafficTimelinePainter::barColumn(box, 7, i, Qt::LeftToRight);
            const QRectF shown = TrafficTimelinePainter::barColumn(box, 7, i, c.direction);
            EXPECT_NEAR(shown.left(), c.direction == Qt::RightToLeft ? box.width() - ltr.right() : ltr.left(), 1e-9);
            EXPECT_NEAR(shown.width(), column, 1e-9);
            EXPECT_EQ(TrafficTimelinePainter::pointAt(box, 7, shown.center(), c.direction), i);
        }
        const qreal plotLeft = c.direction == Qt::RightToLeft ? 0 : TrafficTimelinePainter::kLabelColumn;
        EXPECT_EQ(TrafficTimelinePainter::pointAt(box, 7, QPointF(plotLeft + 4, 120), c.direction), c.firstColumnDay);
        EXPECT_EQ(TrafficTimelinePainter::pointAt(box, 7, QPointF(box.center().x(), 239), c.direction), -1)
            << "the day labels' row holds no bar";

        state.direction = c.direction;
        QImage image(420, 240, QImage::Format_ARGB32);
        image.fill(Qt::black);
        {
            QPainter painter(&image);
            TrafficTimelinePainter::paint(painter, box, state);
        }
        // Today's bar stands in the newest column; the oldest column stays empty.
        const bool rtl = c.direction == Qt::RightToLeft;
        const qreal newestX = rtl ? plotLeft + column / 2 : plotLeft + 6.5 * column;
        const qreal oldestX = rtl ? plotLeft + 6.5 * column : plotLeft + column / 2;
        EXPECT_EQ(QColor(image.pixel(int(newestX), 200)), QColor(0x3B, 0x82, 0xF6));
        EXPECT_EQ(QColor(image.pixel(int(oldestX), 200)), QColor(Qt::black));
        // The axis labels (grey, not a bar's blue) are drawn in the label column at the reading start.
        bool label = false;
        const QRect labels = c.labelColumn.toRect();
        for (int y = labels.top(); y <= labels.bottom() && !label; ++y) {
            for (int x = labels.left(); x <= labels.right(); ++x) {
                const QColor pixel(image.pixel(x, y));
                label = label || (pixel.value() > 60 && pixel.blue() - pixel.red() < 60);
            }
        }
        EXPECT_TRUE(label);
    }
}

} // namespace
} // namespace vesk
