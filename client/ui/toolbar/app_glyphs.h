#pragma once

#include <QColor>
#include <QRectF>

class QPainter;

namespace vesk {

// The app's line icons, drawn on a 24-unit grid and scaled into any box. Each navigation target has one of
// its own; `nodeGroups` also marks a current node group on the sidebar's status card.
enum class AppGlyph {
    none,
    minimize,
    close,
    home,
    nodes,
    policy,
    nodeGroups,
    processRules,
    connections,
    traffic,
    logs,
    deployment,
    promotion,
    settings,
    clock,
    globe,
    refresh,
    add,
    share,
};

// Draws `glyph` in `color`, centred in `box` (a square of the box's smaller side).
void paintAppGlyph(QPainter &painter, AppGlyph glyph, const QRectF &box, const QColor &color);

} // namespace vesk
