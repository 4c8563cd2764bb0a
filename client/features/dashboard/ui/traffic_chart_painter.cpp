/*
 * Turns two lists of samples into filled line charts within a box. Painting first derives one
 * horizontal span and one vertical top from both lists, then draws each series with them, so the
 * two curves can be compared directly. The same point calculation places the line and the corners
 * of the area below it, and does the mirroring for right-to-left readers.
 */
#include "client/features/dashboard/ui/traffic_chart_painter.h"

#include "client/ui/theme/app_palette.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vesk::dashboard {

namespace {

void paintSeries(QPainter &painter, const QRectF &box, const std::vector<double> &values, int count, double top,
    QRgb color, qreal fillOpacity, Qt::LayoutDirection direction)
{
    // Keeps the newest 60 samples: of 70 values the first 10 are skipped.
    const int n = std::min<int>(int(values.size()), 60);
    if (n == 0) {
        return;
    }
    const std::size_t first = values.size() - std::size_t(n);
    QPainterPath line;
    for (int i = 0; i < n; ++i) {
        const QPointF p = TrafficChartPainter::point(box, i, values[first + std::size_t(i)], count, top, direction);
        if (i == 0) {
            line.moveTo(p);
        } else {
            line.lineTo(p);
        }
    }
    QPainterPath area = line;
    // From the last sample the outline drops to the zero line, runs back below the first sample
    // and closes there.
    area.lineTo(TrafficChartPainter::point(box, n - 1, 0, count, top, direction));
    area.lineTo(TrafficChartPainter::point(box, 0, 0, count, top, direction));
    area.closeSubpath();
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, AppPalette::withOpacity(color, fillOpacity));
    gradient.setColorAt(1, AppPalette::withOpacity(color, 0));
    painter.fillPath(area, gradient);
    painter.strokePath(line, QPen(AppPalette::color(color), 2, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
}

} // namespace

int TrafficChartPainter::span(const State &state)
{
    const int longer = int(std::max(state.direct.size(), state.proxy.size()));
    // At least 2 points, so that a single sample still has a range to lie in.
    return std::clamp(longer, 2, 60);
}

double TrafficChartPainter::top(const State &state)
{
    double top = 0;
    for (const auto *list : { &state.direct, &state.proxy }) {
        for (double value : *list) {
            // An infinite sample would flatten every other one, so non-finite values do not count
            // towards the top.
            if (std::isfinite(value)) {
                top = std::max(top, value);
            }
        }
    }
    return top > 0 ? top : 1.0;
}

QPointF TrafficChartPainter::point(
    const QRectF &box, int index, double value, int count, double top, Qt::LayoutDirection direction)
{
    // With 60 points in a width of 118, index 30 lies 118 * 30 / 59 = 60 px along.
    const double along = box.width() * double(index) / double(std::max(count - 1, 1));
    const double x = direction == Qt::RightToLeft ? box.right() - along : box.left() + along;
    // Values outside the range stay at its border, and non-finite ones are drawn as zero.
    const double clamped = std::isfinite(value) ? std::clamp(value, 0.0, top) : 0.0;
    // The 1 px inset keeps a flat zero line whole inside the box.
    const double y = box.bottom() - 1 - (box.height() - 2) * clamped / top;
    return { x, y };
}

void TrafficChartPainter::paint(QPainter &painter, const QRectF &box, const State &state, Qt::LayoutDirection direction)
{
    if (box.width() <= 0 || box.height() <= 0) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const int count = span(state);
    // Proxy is drawn second and so lies over direct where they overlap.
    const double chartTop = top(state);
    paintSeries(painter, box, state.direct, count, chartTop, AppPalette::accent, 0.40, direction);
    paintSeries(painter, box, state.proxy, count, chartTop, AppPalette::success, 0.30, direction);
    painter.restore();
}

} // namespace vesk::dashboard
