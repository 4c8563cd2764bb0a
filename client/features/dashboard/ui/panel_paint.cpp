/*
 * Paints a rounded, translucent panel with a thin outline.
 */
#include "client/features/dashboard/ui/panel_paint.h"

#include "client/ui/theme/app_palette.h"

#include <QPainter>
#include <QPainterPath>

namespace vesk::dashboard {

void paintOverlayPanel(QPainter &painter, const QRectF &box)
{
    // The save and restore pair gives the caller back its pen and render hints.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Inset by half a pixel so that the outline stays inside `box`.
    const QRectF inner = box.adjusted(0.5, 0.5, -0.5, -0.5);
    path.addRoundedRect(inner, 12, 12);
    painter.fillPath(path, AppPalette::withOpacity(AppPalette::surface, 0.86));
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.drawPath(path);
    painter.restore();
}

} // namespace vesk::dashboard
