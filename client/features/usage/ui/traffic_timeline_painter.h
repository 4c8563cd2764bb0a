#pragma once

#include "client/features/usage/traffic_usage_store.h"

#include <QRectF>
#include <QString>

#include <vector>

class QPainter;

namespace vesk {

// "12.3 GB": a value in units of 2^30 bytes with one decimal.
QString gbText(double gb);

// Draws the seven-day proxy chart: stacked daily bars (download blue from the axis, upload green on top), a
// Y axis from 0 to the greater of 1 and 1.2 x the peak with whole-number labels in a 32-pixel column,
// dashed horizontal grid lines, and the month-day label of each point in a 22-pixel row. Right to left the
// chart is mirrored: the label column stands at the right and the days run from the right (oldest) to the
// left (newest). Pure drawing, no widget: tests and benchmarks call it on any painter.
class TrafficTimelinePainter {
public:
    static constexpr qreal kLabelColumn = 32;
    static constexpr qreal kLabelRow = 22;

    struct State {
        std::vector<TrafficTimelinePoint> points;
        double peakGb = 0; // of the shown data; fixes the axis
        double growth = 1; // 0..1: how far the bars have grown
        Qt::LayoutDirection direction = Qt::LeftToRight;
    };

    static double axisMax(double peakGb);
    // The step between grid lines: a whole 1, 2 or 5 times a power of ten, about five lines up the axis.
    static double gridStep(double axisMax);
    // (width − 32) ÷ points × 0.5, kept within 24..64 pixels.
    static qreal barWidth(qreal width, int points);
    // Where the bar of point `index` stands (its full column, plot height) inside `box`.
    static QRectF barColumn(const QRectF &box, int points, int index, Qt::LayoutDirection direction = Qt::LeftToRight);
    // The point whose column holds `pos`, or -1.
    static int pointAt(const QRectF &box, int points, const QPointF &pos, Qt::LayoutDirection direction);

    static void paint(QPainter &painter, const QRectF &box, const State &state);
};

} // namespace vesk
