#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>

namespace vesk {

// The app's one SVG renderer (nanosvg, the same on every system): the drawings it uses are paths, basic shapes
// and linear gradients. Reentrant: drawings may be rendered on worker threads.
class SvgImage {
public:
    // `svg` drawn to fill `pixels` (its own width and height stretched to the size), antialiased, as a
    // premultiplied ARGB image. "currentColor" paints in `currentColor`; its alpha is the opacity of the whole
    // drawing (overlapping strokes do not add up). Null when the bytes are not a drawing or the size is empty.
    static QImage render(QByteArray svg, const QSize &pixels, const QColor &currentColor = QColor(Qt::black));
};

} // namespace vesk
