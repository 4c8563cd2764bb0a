#pragma once

#include <QRectF>
#include <Qt>

#include <vector>

class QPainter;

namespace vesk::dashboard {

// Draws the live traffic chart's two area series into a box: `direct` in blue over a gradient from 40 %,
// `proxy` in green over a gradient from 30 %, 2 px lines with straight segments, no grid, axes or frame.
// The horizontal range is 0..n−1 with n the longer list's length limited to 2..60; the vertical range
// runs from 0 to the largest sample (1 when every sample is 0, so flat zero lines lie on the bottom).
// Time runs the way the reader reads: oldest at the left and newest at the right, or the other way round
// right to left.
class TrafficChartPainter {
public:
    struct State {
        std::vector<double> direct;
        std::vector<double> proxy;
    };

    static void paint(
        QPainter &painter, const QRectF &box, const State &state, Qt::LayoutDirection direction = Qt::LeftToRight);
    // The vertical top the chart uses for these samples.
    static double top(const State &state);
    // The position of sample `index` of `value` in `box` for a chart of `count` points and `top`: index 0
    // at the left edge, or at the right edge right to left.
    static QPointF point(const QRectF &box, int index, double value, int count, double top,
        Qt::LayoutDirection direction = Qt::LeftToRight);
    // The length that sets the horizontal range.
    static int span(const State &state);
};

} // namespace vesk::dashboard
