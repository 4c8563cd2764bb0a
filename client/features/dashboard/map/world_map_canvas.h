#pragma once

#include "client/features/dashboard/map/route_painter.h"
#include "client/features/dashboard/map/tiled_land.h"

#include <QWidget>

namespace vesk {

// The drawing surface of the map card: the card's background, the world's land in a centred 2:1 box and
// the route layer over it. The land is rendered once per box size and kept as tiles (TiledLand); the widget
// renders a size it has not drawn yet on a pool thread and draws the card without land until then, so the
// first frame of the dashboard does not wait for it. GUI thread only.
class WorldMapCanvas : public QWidget {
    Q_OBJECT
public:
    explicit WorldMapCanvas(QWidget *parent = nullptr);

    // Repaints only when the scene differs from the one drawn last.
    void setScene(RouteScene scene);
    const RouteScene &scene() const { return m_painter.scene(); }

    // The centred 2:1 picture box inside `bounds`.
    static QRectF pictureBox(const QRectF &bounds);
    // One frame of the card as the widget paints it once its land is ready (used by tests and the benchmark
    // without a window; renders the land at once when it is not).
    void render(QPainter &painter, const QRectF &bounds);
    // Whether the widget's land at its current size is drawn (not still being rendered).
    bool landReady() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void paintCard(QPainter &painter, const QRectF &bounds, bool waitForLand);
    void renderLandBeside(const QSize &pixels, qreal ratio);
    // The land at `size` device-independent pixels and `ratio`, from the cache when it has that size.
    const TiledLand &land(const QSize &size, qreal ratio);

    RoutePainter m_painter;
    TiledLand m_land;
    // The size being rendered on a pool thread, if any.
    QSize m_pendingLand;
};

} // namespace vesk
