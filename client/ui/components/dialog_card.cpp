/*
 * Draws a rounded, hairline-bordered surface behind its child widgets, reading the palette colours
 * anew on each paint.
 */
#include "client/ui/components/dialog_card.h"

#include "client/ui/theme/app_palette.h"

#include <QPainter>

namespace vesk {

DialogCard::DialogCard(QWidget *parent)
    : QWidget(parent)
{ }

void DialogCard::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(AppPalette::color(AppPalette::surface));
    // The half-pixel inset keeps the 1-wide outline inside the widget: at width 100 the edges run
    // at 0.5 and 99.5, filling whole pixels.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

} // namespace vesk
