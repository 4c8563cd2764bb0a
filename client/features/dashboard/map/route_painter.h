#pragma once

#include "client/features/connect/outlet_geo/outlet_geo_point.h"

#include <QColor>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <vector>

class QPainter;

namespace vesk {

// Everything one frame of the route layer draws: the located points, the animation values, the six
// labels, already in the active language, and the direction they are read in.
struct RouteScene {
    std::optional<OutletGeoPoint> source;
    std::optional<OutletGeoPoint> node;
    std::vector<OutletGeoPoint> egresses;
    bool loadBalance = false;
    std::optional<QString> latestIp;
    std::optional<OutletGeoPoint> front;
    double reveal = 0; // 0..1
    double flow = 0; // 0..1
    QString sourceLabel;
    QString frontLabel;
    QString relayLabel;
    QString nodeLabel;
    QString recentNodeLabel;
    QString exitLabel;
    // Right to left, labels prefer the left of their markers and their lines are set flush right; the
    // map itself is never mirrored.
    Qt::LayoutDirection direction = Qt::LeftToRight;

    bool operator==(const RouteScene &) const = default;
};

// True when a known node point has an exit with another address: the node relays to other exits.
bool outletNodeIsRelay(const std::optional<OutletGeoPoint> &node, const std::vector<OutletGeoPoint> &egresses);

// How much of segment `index` of `stages` is drawn at reveal value `reveal`: reveal × stages − index, 0..1.
double outletRouteSegmentExtent(int index, int stages, double reveal);

// Draws the route over the world image of the map card: curved segments from the source through the front
// and the node to the exits, growing during the reveal, arrows moving along them afterwards, and a labelled
// marker at every point. A label takes the first free one of six places around its marker and, when all are
// taken, the first of them. Holds no state between paints; the card makes one per animation frame. GUI thread
// only.
class RoutePainter {
public:
    explicit RoutePainter(RouteScene scene);

    const RouteScene &scene() const { return m_scene; }
    // Paints into the 2:1 picture box (0, 0, size). Returns the text rectangles of the labels it drew, in the
    // order drawn (the backgrounds reach 4 beyond them left and right and 2 above and below).
    std::vector<QRectF> paint(QPainter &painter, const QSizeF &size) const;
    bool shouldRepaint(const RoutePainter &previous) const { return !(m_scene == previous.m_scene); }

    std::vector<OutletMapRegion> egressRegions() const { return outletMapRegions(m_scene.egresses); }

    // Canvas position of a point in a box of `size`: longitude −180..180 across, latitude 85 N..65 S down.
    static QPointF position(const OutletGeoPoint &point, const QSizeF &size);

private:
    struct Frame;

    void drawSegment(Frame &frame, QPointF from, QPointF to, int index, int stages, double progress,
        bool muted = false) const;
    static void paintArrow(QPainter &painter, QPointF start, QPointF control, QPointF end, double t, double opacity);
    static void marker(Frame &frame, QPointF at, const QColor &color, const QString &text, bool labelLeft = false,
        int maxLines = 2);

    RouteScene m_scene;
};

} // namespace vesk
