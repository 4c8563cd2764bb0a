/*
 * Cuts a rendered image into a grid of tiles and paints them back at their old places. Each tile
 * is classified by its pixels, which decides whether it is dropped, shares an image or gets a copy
 * of its part. Positions stay in device pixels and are divided by the ratio only when drawing, so
 * the ratio must not be zero.
 */
#include "client/features/dashboard/map/tiled_land.h"

#include <QHash>
#include <QPainter>
#include <QSet>

#include <algorithm>

namespace vesk {

namespace {

enum class TileKind { sea, solid, mixed };

// Needs 32-bit pixels, as rows are read as QRgb. The scan ends after the first row that rules out
// both sea and one colour; transparency is tested first because an empty tile is uniform too.
TileKind kindOf(const QImage &image, const QRect &rect, QRgb &colour)
{
    colour = reinterpret_cast<const QRgb *>(image.constScanLine(rect.top()))[rect.left()];
    bool transparent = true;
    bool uniform = true;
    for (int y = rect.top(); y <= rect.bottom() && (transparent || uniform); ++y) {
        const auto *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = rect.left(); x <= rect.right(); ++x) {
            transparent = transparent && qAlpha(row[x]) == 0;
            uniform = uniform && row[x] == colour;
        }
    }
    if (transparent) {
        return TileKind::sea;
    }
    return uniform ? TileKind::solid : TileKind::mixed;
}

} // namespace

TiledLand TiledLand::fromImage(const QImage &source, qreal ratio)
{
    TiledLand land;
    // A null source leaves the size empty, so isNull() holds. An image that is all sea keeps its
    // size and is not null, though it has no tiles.
    if (source.isNull()) {
        return land;
    }
    const QImage image = source.format() == QImage::Format_ARGB32_Premultiplied
        ? source
        : source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    land.m_pixels = image.size();
    land.m_ratio = ratio;
    // One image per colour of the solid tiles of full size (the edge tiles are smaller and kept as they are).
    QHash<QRgb, QImage> solids;
    for (int y = 0; y < image.height(); y += kTile) {
        for (int x = 0; x < image.width(); x += kTile) {
            const QRect rect(x, y, std::min(kTile, image.width() - x), std::min(kTile, image.height() - y));
            QRgb colour = 0;
            const TileKind kind = kindOf(image, rect, colour);
            if (kind == TileKind::sea) {
                continue;
            }
            QImage tile;
            if (kind == TileKind::solid && rect.size() == QSize(kTile, kTile)) {
                QImage &shared = solids[colour];
                if (shared.isNull()) {
                    shared = QImage(kTile, kTile, QImage::Format_ARGB32_Premultiplied);
                    shared.fill(colour);
                    // Set before the image is handed out: changing the ratio on a tile afterwards
                    // would detach it and give it pixels of its own.
                    shared.setDevicePixelRatio(ratio);
                }
                tile = shared;
            } else {
                tile = image.copy(rect);
                tile.setDevicePixelRatio(ratio);
            }
            land.m_tiles.push_back({ rect.topLeft(), std::move(tile) });
        }
    }
    land.m_tiles.shrink_to_fit();
    return land;
}

void TiledLand::draw(QPainter &painter, const QPointF &topLeft) const
{
    for (const Tile &tile : m_tiles) {
        // At ratio 2, the tile at device pixel (64, 32) is drawn 32 right of and 16 below topLeft.
        painter.drawImage(topLeft + QPointF(tile.at) / m_ratio, tile.image);
    }
}

qsizetype TiledLand::keptBytes() const
{
    QSet<qint64> counted;
    qsizetype bytes = 0;
    for (const Tile &tile : m_tiles) {
        // Copies of one QImage have the same cache key until one is modified, so a shared solid
        // tile adds its 32 × 32 × 4 = 4096 bytes once.
        if (!counted.contains(tile.image.cacheKey())) {
            counted.insert(tile.image.cacheKey());
            bytes += tile.image.sizeInBytes();
        }
    }
    return bytes;
}

} // namespace vesk
