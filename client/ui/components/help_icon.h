#pragma once

#include <QColor>
#include <QPainter>
#include <QRectF>

namespace vesk::detail {

// The outlined round question mark of the help button and the help dialog's header.
inline void paintHelpIcon(QPainter &painter, const QRectF &box, const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal stroke = box.width() / 11.0;
    const QRectF circle = box.adjusted(box.width() * 0.09 + stroke / 2, box.height() * 0.09 + stroke / 2,
        -box.width() * 0.09 - stroke / 2, -box.height() * 0.09 - stroke / 2);
    painter.setPen(QPen(color, stroke));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(circle);

    // The question mark: an arc, a short stem and a dot.
    const QPointF c = circle.center();
    const qreal r = circle.width() * 0.2;
    QPen markPen(color, stroke);
    markPen.setCapStyle(Qt::RoundCap);
    painter.setPen(markPen);
    const QRectF arc(c.x() - r, c.y() - r * 2.1, r * 2, r * 2);
    painter.drawArc(arc, 160 * 16, -250 * 16);
    painter.drawLine(QPointF(c.x(), c.y() + r * 0.05), QPointF(c.x(), c.y() + r * 0.55));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QPointF(c.x(), c.y() + r * 1.35), stroke * 0.7, stroke * 0.7);
    painter.restore();
}

} // namespace vesk::detail
