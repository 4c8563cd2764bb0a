/*
 * Paints the map card in layers: background and border, then the land, then the route. The land is
 * cached for one pixel size. A paint event that finds no land of the right size starts a render on
 * a pool thread and paints the route without it; the finished land is handed back to the GUI
 * thread, which stores it and repaints. Rendering through render() instead makes the land on the
 * spot.
 */
#include "client/features/dashboard/map/world_map_canvas.h"

#include "client/core/async/background.h"
#include "client/ui/theme/svg_image.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QFile>

#include <cmath>

namespace vesk {

namespace {

const QColor kCardBackground = QColor::fromRgba(0xFF0F1525);
const QColor kCardBorder = QColor::fromRgba(0x14FFFFFF);

} // namespace

WorldMapCanvas::WorldMapCanvas(QWidget *parent)
    : QWidget(parent)
    , m_painter(RouteScene {})
{
    setObjectName(QStringLiteral("dashboard-world-map"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void WorldMapCanvas::setScene(RouteScene scene)
{
    RoutePainter next(std::move(scene));
    // An equal scene costs no repaint, so callers may pass one as often as they like.
    if (!next.shouldRepaint(m_painter)) {
        return;
    }
    m_painter = std::move(next);
    update();
}

QRectF WorldMapCanvas::pictureBox(const QRectF &bounds)
{
    double width = bounds.width();
    // Bounds of 600 by 200 would need a height of 300, so the height limits the box to 400 by 200,
    // centred with 100 free on either side.
    double height = width / 2;
    if (height > bounds.height()) {
        height = bounds.height();
        width = height * 2;
    }
    return { bounds.center().x() - width / 2, bounds.center().y() - height / 2, width, height };
}

namespace {

// The land at `pixels`, tiled (the whole image lives only while it is cut into tiles).
TiledLand renderLand(const QSize &pixels, qreal ratio)
{
    QFile outline(QStringLiteral(":/vesk/images/world_land.svg"));
    QImage image = SvgImage::render(outline.open(QIODevice::ReadOnly) ? outline.readAll() : QByteArray(), pixels);
    // An outline that cannot be rendered becomes a transparent image of the right size. The land
    // is then not null, so later paints do not try again each time.
    if (image.isNull() && !pixels.isEmpty()) {
        image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
    }
    return TiledLand::fromImage(image, ratio);
}

QSize landPixels(const QSize &size, qreal ratio)
{
    // Rounds to whole device pixels: 401 by 200 at ratio 1.5 gives 602 by 300. Cached and wanted
    // land are compared by this size.
    return { int(std::lround(size.width() * ratio)), int(std::lround(size.height() * ratio)) };
}

} // namespace

const TiledLand &WorldMapCanvas::land(const QSize &size, qreal ratio)
{
    const QSize pixels = landPixels(size, ratio);
    if (m_land.isNull() || m_land.pixels() != pixels) {
        m_land = renderLand(pixels, ratio);
    }
    return m_land;
}

void WorldMapCanvas::renderLandBeside(const QSize &pixels, qreal ratio)
{
    // Paints that come while this size is being rendered do not start it again.
    if (m_pendingLand == pixels) {
        return;
    }
    m_pendingLand = pixels;
    // Parsing the outline and filling it takes longer than the rest of the dashboard's first frame.
    QPointer<WorldMapCanvas> self(this);
    startOnAppPool([self, pixels, ratio] {
        TiledLand land = renderLand(pixels, ratio);
        releaseFreedMemory();
        // Posted to qApp because the canvas may be gone by now; self is looked at only on the GUI
        // thread, where widgets are destroyed.
        QMetaObject::invokeMethod(
            qApp,
            [self, pixels, land = std::move(land)]() mutable {
                if (!self || self->m_pendingLand != pixels) {
                    return; // gone, or resized meanwhile: the newer size is on its way
                }
                self->m_pendingLand = QSize();
                self->m_land = std::move(land);
                self->update();
            },
            Qt::QueuedConnection);
    });
}

bool WorldMapCanvas::landReady() const
{
    const QSize box = pictureBox(QRectF(rect())).size().toSize();
    const QSize pixels = landPixels(box, devicePixelRatioF());
    // An empty box counts as ready, since no land would be drawn in it.
    return box.isEmpty() || (!m_land.isNull() && m_land.pixels() == pixels);
}

void WorldMapCanvas::render(QPainter &painter, const QRectF &bounds)
{
    paintCard(painter, bounds, true);
}

void WorldMapCanvas::paintCard(QPainter &painter, const QRectF &bounds, bool waitForLand)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The half-unit inset keeps the one-unit border inside the bounds.
    card.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    painter.fillPath(card, kCardBackground);
    painter.setPen(QPen(kCardBorder, 1));
    painter.drawPath(card);
    // Set after the border is drawn, so that only the land and the route are clipped to the
    // rounded card.
    painter.setClipPath(card);

    const QRectF box = pictureBox(bounds);
    const QSize boxSize(int(std::lround(box.width())), int(std::lround(box.height())));
    if (!boxSize.isEmpty()) {
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const QSize pixels = landPixels(boxSize, ratio);
        if (waitForLand || (!m_land.isNull() && m_land.pixels() == pixels)) {
            land(boxSize, ratio).draw(painter, box.topLeft());
        } else {
            renderLandBeside(pixels, ratio);
        }
        // The route painter works from (0, 0), so the origin moves to the picture box; the land
        // above was placed in card coordinates.
        painter.translate(box.topLeft());
        m_painter.paint(painter, box.size());
    }
    painter.restore();
}

void WorldMapCanvas::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintCard(painter, QRectF(rect()), false);
}

} // namespace vesk
