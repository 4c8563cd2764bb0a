/*
 * Draws named glyphs, either as the app's own marks or as tinted icon pixmaps, and wraps one of
 * them in a fixed-size widget. GlyphView keeps the name and colour and repaints through
 * paintGlyph() when either changes.
 */
#include "client/features/dashboard/ui/glyph.h"

#include "client/ui/theme/app_icons.h"
#include "client/ui/toolbar/app_glyphs.h"

#include <QPainter>
#include <QTimerEvent>

namespace vesk::dashboard {

void paintGlyph(QPainter &painter, const QString &name, const QRectF &box, const QColor &color)
{
    if (name == QLatin1String("app:home")) {
        paintAppGlyph(painter, AppGlyph::home, box, color);
        return;
    }
    if (name == QLatin1String("app:nodeGroups")) {
        paintAppGlyph(painter, AppGlyph::nodeGroups, box, color);
        return;
    }
    const int side = int(std::min(box.width(), box.height()));
    // The device pixel ratio is passed on so that the pixmap suits high-density screens; a painter
    // without a device counts as 1.0. A null pixmap draws nothing.
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pixmap = AppIcons::pixmap(name, color, side, ratio);
    if (!pixmap.isNull()) {
        const QRectF target(box.center().x() - side / 2.0, box.center().y() - side / 2.0, side, side);
        painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    }
}

GlyphView::GlyphView(QString name, QColor color, int size, QWidget *parent)
    : QWidget(parent)
    , m_name(std::move(name))
    , m_color(std::move(color))
    , m_size(size)
{
    setFixedSize(size, size);
    // Mouse events fall through to the parent, so a glyph inside a button doesn't swallow its
    // clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void GlyphView::setGlyph(const QString &name, const QColor &color)
{
    if (name != m_name || color != m_color) {
        m_name = name;
        m_color = color;
        update();
    }
}

void GlyphView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintGlyph(painter, m_name, QRectF(rect()), m_color);
}

} // namespace vesk::dashboard
