#include "client/features/dashboard/ui/speed_gauge_painter.h"

#include "client/app/theme/app_palette.h"

#include <QConicalGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vesk::dashboard {

double SpeedGaugePainter::fraction(const State &state)
{
    if (!(state.scaleMax > 0) || !std::isfinite(state.value)) {
        return 0;
    }
    return std::clamp(state.value / state.scaleMax, 0.0, 1.0);
}

QPointF SpeedGaugePainter::centre(const QRectF &box)
{
    return { box.left() + box.width() / 2, box.top() + 0.78 * box.height() };
}

double SpeedGaugePainter::radius(const QRectF &box)
{
    return std::min(0.4 * box.width(), 0.58 * box.height());
}

QPointF SpeedGaugePainter::needleTip(const QRectF &box, const State &state)
{
    // Angles run clockwise on screen from the left end (π) over the top; y grows downwards.
    const double angle = std::numbers::pi + std::numbers::pi * fraction(state);
    const double length = std::max(radius(box) - 17, 0.0);
    const QPointF c = centre(box);
    return { c.x() + length * std::cos(angle), c.y() + length * std::sin(angle) };
}

void SpeedGaugePainter::paint(QPainter &painter, const QRectF &box, const State &state)
{
    const double r = radius(box);
    if (r <= 0) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF c = centre(box);
    const QRectF square(c.x() - r, c.y() - r, 2 * r, 2 * r);
    const double f = fraction(state);

    // Qt's arc angles are counter-clockwise in 1/16 degree: the upper half starts at 180° and sweeps −180°.
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 11, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(square, 180 * 16, -180 * 16);
    if (f > 0) {
        // The sweep runs clockwise on screen from angle 0 (green) over π (light blue) to 2π (amber); Qt's
        // conical gradient turns the other way, so its stops are mirrored.
        QConicalGradient sweep(c, 0);
        sweep.setColorAt(0.0, AppPalette::color(AppPalette::warning));
        sweep.setColorAt(0.5, AppPalette::color(AppPalette::accentLight));
        sweep.setColorAt(1.0, AppPalette::color(AppPalette::success));
        painter.setPen(QPen(QBrush(sweep), 11, Qt::SolidLine, Qt::RoundCap));
        painter.drawArc(square, 180 * 16, -int(std::lround(180 * 16 * f)));
    }
    painter.setPen(QPen(AppPalette::color(AppPalette::textPrimary), 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(c, needleTip(box, state));
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::color(state.running ? AppPalette::accentLight : AppPalette::success));
    painter.drawEllipse(c, 7, 7);
    painter.restore();
}

} // namespace vesk::dashboard
