/*
 * Turns a week's traffic figures into bars, grid and labels on a painter, keeping no state between
 * calls. The peak fixes the axis top, the axis top fixes the grid step, and one plot rectangle,
 * mirrored for right-to-left, is the base for grid, bars and day labels. Hit testing goes through
 * the same column geometry as drawing, so a pointer position finds the column in which the bar was
 * drawn, provided the caller passes the same box, point count and direction.
 */
#include "client/features/usage/ui/traffic_timeline_painter.h"

#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

constexpr QRgb kDownload = 0xFF3B82F6;
constexpr QRgb kUpload = 0xFF22C55E;

// The bars' area: beside the label column, which stands at the left, or at the right right to left.
QRectF plotArea(const QRectF &box, Qt::LayoutDirection direction)
{
    // The lower bound of zero keeps a box smaller than its labels from giving a plot of negative
    // size. The 6 pixels above the plot leave room for the upper part of the topmost axis label,
    // which is centred on its line.
    const qreal width = std::max<qreal>(0, box.width() - TrafficTimelinePainter::kLabelColumn);
    const qreal left = direction == Qt::RightToLeft ? box.left() : box.left() + TrafficTimelinePainter::kLabelColumn;
    return QRectF(left, box.top() + 6, width, std::max<qreal>(0, box.height() - TrafficTimelinePainter::kLabelRow - 6));
}

} // namespace

QString gbText(double gb)
{
    // Formats with a decimal point whatever the language: 12.34 gives "12.3 GB".
    return QString::number(gb, 'f', 1) + QStringLiteral(" GB");
}

double TrafficTimelinePainter::axisMax(double peakGb)
{
    // The floor of 1 gives a week without traffic a real axis, and keeps the divisor used for bar
    // heights above zero.
    return std::max(1.0, peakGb * 1.2);
}

// Takes the first of 1, 2, 5 and 10 times a power of ten that reaches a fifth of the axis. A peak
// of 10 gives an axis of 12 and a fifth of 2.4; the power is 1, 1 and 2 fall short, so the step is
// 5 and lines stand at 0, 5 and 10.
double TrafficTimelinePainter::gridStep(double axisMax)
{
    // The tiny minimum keeps log10 away from zero.
    const double rough = std::max(axisMax / 5.0, 1e-9);
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double factor : { 1.0, 2.0, 5.0, 10.0 }) {
        if (factor * power >= rough) {
            // Labels show whole numbers only, so a step never goes below 1.
            return std::max(1.0, factor * power);
        }
    }
    return std::max(1.0, 10 * power);
}

qreal TrafficTimelinePainter::barWidth(qreal width, int points)
{
    if (points <= 0) {
        return 24;
    }
    // With 7 points in a box 452 wide, each column is 60 and the bar 30.
    return std::clamp((width - kLabelColumn) / points * 0.5, 24.0, 64.0);
}

QRectF TrafficTimelinePainter::barColumn(const QRectF &box, int points, int index, Qt::LayoutDirection direction)
{
    const QRectF plot = plotArea(box, direction);
    const qreal column = points > 0 ? plot.width() / points : plot.width();
    // Index 0 touches the right edge when mirrored and the left edge otherwise, so the points keep
    // their order in the data and only their place changes.
    const qreal left
        = direction == Qt::RightToLeft ? plot.right() - column * (index + 1) : plot.left() + column * index;
    return QRectF(left, plot.top(), column, plot.height());
}

int TrafficTimelinePainter::pointAt(const QRectF &box, int points, const QPointF &pos, Qt::LayoutDirection direction)
{
    // The whole column counts, including the space beside and above the bar; the day labels below
    // do not. On an edge shared by two columns the lower index wins.
    for (int i = 0; i < points; ++i) {
        if (barColumn(box, points, i, direction).contains(pos)) {
            return i;
        }
    }
    return -1;
}

void TrafficTimelinePainter::paint(QPainter &painter, const QRectF &box, const State &state)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const bool rtl = state.direction == Qt::RightToLeft;
    const QRectF plot = plotArea(box, state.direction);
    const double top = axisMax(state.peakGb);
    const double step = gridStep(top);
    // Y grows downwards, so heights are taken off the bottom edge. Values beyond the axis stop at
    // the top of the plot.
    const auto yOf = [&](double value) { return plot.bottom() - plot.height() * std::clamp(value / top, 0.0, 1.0); };

    // Grid and axis labels.
    QFont labelFont = AppTheme::dark().textStyle(TextRole::labelSmall).font;
    painter.setFont(labelFont);
    QPen grid(AppPalette::color(AppPalette::hairline), 0.5);
    grid.setDashPattern({ 3 / 0.5, 3 / 0.5 }); // dash 3, gap 3 in pixels at a 0.5-pixel pen
    // The small tolerance keeps the last line when repeated addition lands a hair above the axis
    // top.
    for (double value = 0; value <= top + 1e-9; value += step) {
        const qreal y = yOf(value);
        painter.setPen(grid);
        painter.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
        painter.setPen(AppPalette::color(AppPalette::textMuted));
        // The label stands 6 pixels off the plot, against its edge.
        const QRectF label = rtl ? QRectF(box.right() - kLabelColumn + 6, y - 8, kLabelColumn - 6, 16)
                                 : QRectF(box.left(), y - 8, kLabelColumn - 6, 16);
        painter.drawText(label, Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter,
            QString::number(qint64(value)));
    }

    const int count = int(state.points.size());
    const qreal width = barWidth(box.width(), count);
    for (int i = 0; i < count; ++i) {
        const TrafficTimelinePoint &point = state.points[std::size_t(i)];
        const QRectF column = barColumn(box, count, i, state.direction);
        const qreal x = column.center().x() - width / 2;
        // Growth scales the bars but not the axis, so the grid stands still while they rise and
        // the split between download and upload holds.
        const double down = point.downGb * state.growth;
        const double total = (point.downGb + point.upGb) * state.growth;
        const qreal rodTop = yOf(total);
        if (plot.bottom() - rodTop > 0.25) {
            QPainterPath rod;
            rod.addRoundedRect(QRectF(x, rodTop, width, plot.bottom() - rodTop), 5, 5);
            painter.save();
            // The clip gives the stack one rounded outline while the two colours meet in a
            // straight line. It has to be undone before the day label, which lies outside it.
            painter.setClipPath(rod);
            painter.fillRect(QRectF(x, yOf(down), width, plot.bottom() - yOf(down)), QColor::fromRgba(kDownload));
            painter.fillRect(QRectF(x, rodTop, width, yOf(down) - rodTop), QColor::fromRgba(kUpload));
            painter.restore();
        }
        painter.setPen(AppPalette::color(AppPalette::textMuted));
        // A day written as "2025-03-09" is shown as "03-09".
        painter.drawText(QRectF(column.left(), plot.bottom() + 4, column.width(), kLabelRow - 4),
            Qt::AlignHCenter | Qt::AlignTop, point.day.right(5));
    }
    painter.restore();
}

} // namespace vesk
