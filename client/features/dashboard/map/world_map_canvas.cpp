#include "client/features/dashboard/map/world_map_canvas.h"

#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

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
    if (!next.shouldRepaint(m_painter)) {
        return;
    }
    m_painter = std::move(next);
    update();
}

QRectF WorldMapCanvas::pictureBox(const QRectF &bounds)
{
    double width = bounds.width();
    double height = width / 2;
    if (height > bounds.height()) {
        height = bounds.height();
        width = height * 2;
    }
    return { bounds.center().x() - width / 2, bounds.center().y() - height / 2, width, height };
}

QPixmap WorldMapCanvas::land(const QSize &size, qreal ratio)
{
    const QSize pixels(int(std::lround(size.width() * ratio)), int(std::lround(size.height() * ratio)));
    if (!m_land.isNull() && m_land.size() == pixels) {
        return m_land;
    }
    m_land = QPixmap(pixels);
    m_land.fill(Qt::transparent);
    QSvgRenderer renderer(QStringLiteral(":/vesk/images/world_land.svg"));
    if (renderer.isValid() && !pixels.isEmpty()) {
        QPainter painter(&m_land);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(pixels)));
    }
    m_land.setDevicePixelRatio(ratio);
    return m_land;
}

void WorldMapCanvas::render(QPainter &painter, const QRectF &bounds)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), 7, 7);
    painter.fillPath(card, kCardBackground);
    painter.setPen(QPen(kCardBorder, 1));
    painter.drawPath(card);
    painter.setClipPath(card);

    const QRectF box = pictureBox(bounds);
    const QSize boxSize(int(std::lround(box.width())), int(std::lround(box.height())));
    if (!boxSize.isEmpty()) {
        painter.drawPixmap(box.topLeft(), land(boxSize, painter.device() ? painter.device()->devicePixelRatioF() : 1.0));
        painter.translate(box.topLeft());
        m_painter.paint(painter, box.size());
    }
    painter.restore();
}

void WorldMapCanvas::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    render(painter, QRectF(rect()));
}

} // namespace vesk
