#pragma once

#include "client/features/dashboard/map/route_painter.h"

#include <QPixmap>
#include <QWidget>

namespace vesk {

// The drawing surface of the map card: the card's background, the world's land in a centred 2:1 box and
// the route layer over it. The land is rendered once per box size and kept. GUI thread only.
class WorldMapCanvas : public QWidget {
    Q_OBJECT
public:
    explicit WorldMapCanvas(QWidget *parent = nullptr);

    // Repaints only when the scene differs from the one drawn last.
    void setScene(RouteScene scene);
    const RouteScene &scene() const { return m_painter.scene(); }

    // The centred 2:1 picture box inside `bounds`.
    static QRectF pictureBox(const QRectF &bounds);
    // The land image at `size` device-independent pixels and `ratio`, from the cache when it has that size.
    QPixmap land(const QSize &size, qreal ratio);
    // One frame of the card as the widget paints it (used by tests and the benchmark without a window).
    void render(QPainter &painter, const QRectF &bounds);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    RoutePainter m_painter;
    QPixmap m_land;
};

} // namespace vesk
