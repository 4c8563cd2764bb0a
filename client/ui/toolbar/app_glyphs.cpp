/*
 * Draws line icons as vector paths, so one set of coordinates serves every size. paintAppGlyph()
 * fits the 24-unit grid into the box through the painter's transform, sets the pen, and strokes
 * the path that glyphPath() builds anew on each call. Coordinates in glyphPath() are therefore
 * grid units with y pointing down, and colour and line width are decided only in paintAppGlyph().
 */
#include "client/ui/toolbar/app_glyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace vesk {

namespace {

// Paths on the 24-unit grid; strokes only, round caps and joins.
QPainterPath glyphPath(AppGlyph glyph)
{
    QPainterPath p;
    // Without a default label, compilers that check enum switches can point out a glyph that has
    // no case; at run time such a glyph would give an empty path.
    switch (glyph) {
    case AppGlyph::none:
        break;
    case AppGlyph::minimize:
        p.moveTo(6, 12);
        p.lineTo(18, 12);
        break;
    case AppGlyph::close:
        p.moveTo(7, 7);
        p.lineTo(17, 17);
        p.moveTo(17, 7);
        p.lineTo(7, 17);
        break;
    case AppGlyph::home:
        p.moveTo(4, 11);
        p.lineTo(12, 4);
        p.lineTo(20, 11);
        // The walls start just under the roof line, which passes y 9.25 at x 6, so the strokes
        // meet without poking through the roof.
        p.moveTo(6, 9.5);
        p.lineTo(6, 20);
        p.lineTo(18, 20);
        p.lineTo(18, 9.5);
        p.moveTo(10, 20);
        p.lineTo(10, 14);
        p.lineTo(14, 14);
        p.lineTo(14, 20);
        break;
    case AppGlyph::nodes:
        p.addRoundedRect(QRectF(4, 4, 16, 6), 1.5, 1.5);
        p.addRoundedRect(QRectF(4, 14, 16, 6), 1.5, 1.5);
        // A line of half a unit with round caps shows as a dot. Each moveTo starts a new subpath,
        // so nothing joins the dot to the frame.
        p.moveTo(7.5, 7);
        p.lineTo(8, 7);
        p.moveTo(7.5, 17);
        p.lineTo(8, 17);
        break;
    case AppGlyph::policy:
        p.moveTo(12, 21);
        p.lineTo(12, 12);
        p.moveTo(12, 12);
        p.lineTo(6, 5);
        p.moveTo(12, 12);
        p.lineTo(18, 5);
        p.moveTo(3.5, 6.5);
        p.lineTo(6, 4.5);
        p.lineTo(8, 7.5);
        p.moveTo(15.8, 7.5);
        p.lineTo(18, 4.5);
        p.lineTo(20.5, 6.5);
        break;
    case AppGlyph::nodeGroups:
        p.moveTo(12, 3.5);
        p.lineTo(21, 8);
        p.lineTo(12, 12.5);
        p.lineTo(3, 8);
        p.closeSubpath();
        // The two lower layers are open lines. Nothing is filled, so closed shapes here would show
        // their upper edges through the layer above.
        p.moveTo(3, 12.5);
        p.lineTo(12, 17);
        p.lineTo(21, 12.5);
        p.moveTo(3, 16.5);
        p.lineTo(12, 21);
        p.lineTo(21, 16.5);
        break;
    case AppGlyph::processRules:
        p.addRoundedRect(QRectF(3.5, 4.5, 17, 15), 2, 2);
        p.moveTo(3.5, 8.5);
        p.lineTo(20.5, 8.5);
        p.moveTo(7.5, 12);
        p.lineTo(10, 14);
        p.lineTo(7.5, 16);
        p.moveTo(12, 16);
        p.lineTo(16, 16);
        break;
    case AppGlyph::connections:
        p.moveTo(4, 8);
        p.lineTo(19, 8);
        p.moveTo(16, 5);
        p.lineTo(19, 8);
        p.lineTo(16, 11);
        p.moveTo(20, 16);
        p.lineTo(5, 16);
        p.moveTo(8, 13);
        p.lineTo(5, 16);
        p.lineTo(8, 19);
        break;
    case AppGlyph::traffic:
        p.moveTo(4, 20);
        p.lineTo(20, 20);
        p.moveTo(7, 17);
        p.lineTo(7, 12);
        p.moveTo(12, 17);
        p.lineTo(12, 6);
        p.moveTo(17, 17);
        p.lineTo(17, 9);
        break;
    case AppGlyph::logs:
        p.addRoundedRect(QRectF(5, 3.5, 14, 17), 2, 2);
        p.moveTo(8.5, 8.5);
        p.lineTo(15.5, 8.5);
        p.moveTo(8.5, 12);
        p.lineTo(15.5, 12);
        p.moveTo(8.5, 15.5);
        p.lineTo(12.5, 15.5);
        break;
    case AppGlyph::deployment:
        p.moveTo(7.5, 18.5);
        p.lineTo(6, 18.5);
        p.cubicTo(3, 18.5, 2.5, 13.5, 6, 12.8);
        p.cubicTo(6.4, 8.5, 12, 7, 14, 10.5);
        p.cubicTo(17.5, 9.5, 21.5, 12.5, 19, 16.8);
        p.cubicTo(18.3, 18, 17.5, 18.5, 16.5, 18.5);
        // The outline is left open at the bottom between x 7.5 and 16.5, and the arrow passes
        // through that gap.
        p.moveTo(12, 20.5);
        p.lineTo(12, 13.5);
        p.moveTo(9.5, 16);
        p.lineTo(12, 13.5);
        p.lineTo(14.5, 16);
        break;
    case AppGlyph::promotion:
        p.addRoundedRect(QRectF(4, 9, 16, 4), 1, 1);
        p.moveTo(5.5, 13);
        p.lineTo(5.5, 20);
        p.lineTo(18.5, 20);
        p.lineTo(18.5, 13);
        p.moveTo(12, 9);
        p.lineTo(12, 20);
        p.moveTo(12, 9);
        // Each loop is two curves that leave (12, 9) and return to it. The second loop mirrors the
        // first about x = 12 (7.5 becomes 16.5), so change both together.
        p.cubicTo(10, 4.5, 6, 5.5, 7.5, 8);
        p.cubicTo(8.3, 9, 11, 9, 12, 9);
        p.moveTo(12, 9);
        p.cubicTo(14, 4.5, 18, 5.5, 16.5, 8);
        p.cubicTo(15.7, 9, 13, 9, 12, 9);
        break;
    case AppGlyph::settings: {
        const QPointF c(12, 12);
        for (int i = 0; i < 8; ++i) {
            // Eight spokes, 45 degrees apart, run from the rim at radius 6.5 out to 9; the first
            // goes from (18.5, 12) to (21, 12).
            const double a = i * M_PI / 4;
            p.moveTo(c + QPointF(std::cos(a) * 6.5, std::sin(a) * 6.5));
            p.lineTo(c + QPointF(std::cos(a) * 9, std::sin(a) * 9));
        }
        p.addEllipse(c, 6.5, 6.5);
        p.addEllipse(c, 2.6, 2.6);
        break;
    }
    case AppGlyph::clock:
        p.addEllipse(QPointF(12, 12), 8.5, 8.5);
        p.moveTo(12, 7);
        p.lineTo(12, 12);
        p.lineTo(15.5, 14);
        break;
    case AppGlyph::globe:
        p.addEllipse(QPointF(12, 12), 8.5, 8.5);
        p.moveTo(3.5, 12);
        p.lineTo(20.5, 12);
        p.addEllipse(QPointF(12, 12), 3.8, 8.5);
        break;
    case AppGlyph::refresh:
        // Qt measures angles counter-clockwise from three o'clock, so the arc runs from 60 to 360
        // degrees and leaves the upper right open for the arrow head. Without arcMoveTo, arcTo
        // would first draw a line from the current position to the start of the arc.
        p.arcMoveTo(QRectF(4.5, 4.5, 15, 15), 60);
        p.arcTo(QRectF(4.5, 4.5, 15, 15), 60, 300);
        p.moveTo(15.5, 3.5);
        p.lineTo(15.8, 6.5);
        p.lineTo(12.8, 7);
        break;
    case AppGlyph::add:
        p.moveTo(12, 5);
        p.lineTo(12, 19);
        p.moveTo(5, 12);
        p.lineTo(19, 12);
        break;
    case AppGlyph::share:
        p.addEllipse(QPointF(17, 6), 2.5, 2.5);
        p.addEllipse(QPointF(7, 12), 2.5, 2.5);
        p.addEllipse(QPointF(17, 18), 2.5, 2.5);
        // The link ends lie about 2.5 units from the circle centres, which is the radius, so the
        // lines touch the rims without entering the unfilled circles.
        p.moveTo(9.2, 10.8);
        p.lineTo(14.8, 7.2);
        p.moveTo(9.2, 13.2);
        p.lineTo(14.8, 16.8);
        break;
    }
    return p;
}

} // namespace

void paintAppGlyph(QPainter &painter, AppGlyph glyph, const QRectF &box, const QColor &color)
{
    if (glyph == AppGlyph::none || box.isEmpty()) {
        return;
    }
    // The smaller side keeps the icon square: a box of 30 by 15 gives side 15, scale 0.625 and a
    // left offset of 7.5.
    const qreal side = std::min(box.width(), box.height());
    const qreal scale = side / 24.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Translation comes before scaling so that the offset stays in the caller's units; in the
    // other order it would be scaled too.
    painter.translate(box.center().x() - side / 2, box.center().y() - side / 2);
    painter.scale(scale, scale);
    // The width is in grid units and shrinks with the icon: side 24 draws 1.8 pixels, while side
    // 14 draws 2.0 * 14 / 24, about 1.2. The heavier pen keeps small icons from looking thin.
    QPen pen(color, side <= 14 ? 2.0 : 1.8);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(glyphPath(glyph));
    painter.restore();
}

} // namespace vesk
