#pragma once

#include <QRectF>

class QPainter;

namespace vesk::dashboard {

// The speed test's half-circle gauge: a track over the upper half, the value arc with a sweep gradient
// (green, light blue, amber), the needle and the hub (light blue while running, green otherwise).
class SpeedGaugePainter {
public:
    struct State {
        double value = 0; // Mbit/s shown
        double scaleMax = 10; // Mbit/s at the full arc
        bool running = false;
        bool operator==(const State &) const = default;
    };

    static void paint(QPainter &painter, const QRectF &box, const State &state);
    // The radius of the needle's hub at the centre.
    static constexpr qreal kHubRadius = 7;
    // value / scaleMax limited to 0..1 (0 when the scale is not above 0).
    static double fraction(const State &state);
    // Centre (W/2, 0.78 H) and radius min(0.4 W, 0.58 H) of the gauge in `box`.
    static QPointF centre(const QRectF &box);
    static double radius(const QRectF &box);
    // The needle's tip for that state.
    static QPointF needleTip(const QRectF &box, const State &state);
};

} // namespace vesk::dashboard
