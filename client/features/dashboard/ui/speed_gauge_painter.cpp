#include "client/features/dashboard/ui/speed_gauge_painter.h"

#include "client/ui/theme/app_palette.h"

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

namespace {

// The two arcs depend only on the box's size and the device's pixel ratio, so they are drawn once into images
// and reused; a paint then costs two image blits, a clip, the needle and the hub. GUI thread only.
struct ArcImages {
    QSizeF size;
    qreal ratio = 0;
    QImage track;
    QImage value; // the whole half arc with the sweep gradient
};

QImage arcImage(const QSizeF &size, qreal ratio, const QPen &pen)
{
    QImage image(QSize(int(std::ceil(size.width() * ratio)), int(std::ceil(size.height() * ratio))),
        QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(0, 0), size);
    const double r = SpeedGaugePainter::radius(box);
    const QPointF c = SpeedGaugePainter::centre(box);
    painter.setPen(pen);
    // Qt's arc angles are counter-clockwise in 1/16 degree: the upper half starts at 180° and sweeps −180°.
    painter.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), 180 * 16, -180 * 16);
    return image;
}

const ArcImages &arcImages(const QSizeF &size, qreal ratio)
{
    static ArcImages cached;
    if (cached.size != size || cached.ratio != ratio) {
        const QRectF box(QPointF(0, 0), size);
        // The sweep runs clockwise on screen from angle 0 (green) over π (light blue) to 2π (amber); Qt's
        // conical gradient turns the other way, so its stops are mirrored.
        QConicalGradient sweep(SpeedGaugePainter::centre(box), 0);
        sweep.setColorAt(0.0, AppPalette::color(AppPalette::warning));
        sweep.setColorAt(0.5, AppPalette::color(AppPalette::accentLight));
        sweep.setColorAt(1.0, AppPalette::color(AppPalette::success));
        cached.size = size;
        cached.ratio = ratio;
        cached.track = arcImage(size, ratio, QPen(AppPalette::color(AppPalette::hairline), 11, Qt::SolidLine, Qt::RoundCap));
        cached.value = arcImage(size, ratio, QPen(QBrush(sweep), 11, Qt::SolidLine, Qt::RoundCap));
    }
    return cached;
}

} // namespace

void SpeedGaugePainter::paint(QPainter &painter, const QRectF &box, const State &state)
{
    const double r = radius(box);
    if (r <= 0) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const ArcImages &arcs = arcImages(box.size(), ratio);
    const QPointF c = centre(box);
    const double f = fraction(state);

    painter.drawImage(box.topLeft(), arcs.track);
    if (f > 0) {
        // The value arc is the cached half arc cut to the pie of the fraction; the two round ends come from
        // circles of the stroke's width about the arc's ends.
        const double start = std::numbers::pi;
        const double end = std::numbers::pi + std::numbers::pi * f;
        const auto onArc = [&](double angle) { return QPointF(c.x() + r * std::cos(angle), c.y() + r * std::sin(angle)); };
        QPainterPath clip;
        clip.moveTo(c);
        clip.arcTo(QRectF(c.x() - r - 8, c.y() - r - 8, 2 * r + 16, 2 * r + 16), 180, -180 * f);
        clip.closeSubpath();
        clip.addEllipse(onArc(start), 5.5, 5.5);
        clip.addEllipse(onArc(end), 5.5, 5.5);
        clip.setFillRule(Qt::WindingFill);
        painter.setClipPath(clip);
        painter.drawImage(box.topLeft(), arcs.value);
        painter.setClipping(false);
    }
    painter.setPen(QPen(AppPalette::color(AppPalette::textPrimary), 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(c, needleTip(box, state));
    painter.setPen(Qt::NoPen);
    painter.setBrush(AppPalette::color(state.running ? AppPalette::accentLight : AppPalette::success));
    painter.drawEllipse(c, kHubRadius, kHubRadius);
    painter.restore();
}

} // namespace vesk::dashboard
