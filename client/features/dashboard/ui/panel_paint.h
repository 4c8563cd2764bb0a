#pragma once

#include <QRectF>

class QPainter;

namespace vesk::dashboard {

// The translucent dark panel the dashboard lays over its map (0xFF0A1020 at 86 %, a faint border,
// corner radius 12).
void paintOverlayPanel(QPainter &painter, const QRectF &box);

} // namespace vesk::dashboard
