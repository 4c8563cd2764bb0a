#pragma once

#include <QImage>
#include <QPointF>
#include <QRgb>
#include <QSize>

#include <vector>

class QPainter;

namespace vesk {

// The map's land image kept as square tiles: the sea's tiles (fully transparent) are not kept, and the tiles
// inside a continent (one colour throughout) share one image per colour. Only the coasts' tiles, about two
// fifths of the world's, keep pixels of their own (about 2 MB less than the whole image on a large window),
// and the tiles draw as the whole image would.
class TiledLand {
public:
    static constexpr int kTile = 32;

    TiledLand() = default;
    // Tiles of `image` (any format; kept as premultiplied ARGB32), drawn at `ratio` device pixels per
    // device-independent pixel.
    static TiledLand fromImage(const QImage &image, qreal ratio);

    bool isNull() const { return m_pixels.isEmpty(); }
    // The whole image's size in device pixels.
    QSize pixels() const { return m_pixels; }
    // Draws the land with its top-left corner at `topLeft` (device-independent pixels), as drawing the whole
    // image there would.
    void draw(QPainter &painter, const QPointF &topLeft) const;
    // The bytes of pixels kept, each shared image once.
    qsizetype keptBytes() const;

private:
    struct Tile {
        QPoint at; // device pixels from the image's top-left corner
        QImage image;
    };

    QSize m_pixels;
    qreal m_ratio = 1;
    std::vector<Tile> m_tiles;
};

} // namespace vesk
