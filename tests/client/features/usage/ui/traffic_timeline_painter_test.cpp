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

} // namespace
} // namespace vesk
