#include "client/ui/theme/app_icons.h"

#include "client/ui/theme/svg_image.h"

#include <QFile>
#include <QHash>
#include <QImageReader>

#include <cmath>

namespace vesk {

namespace {

QString resourcePath(const QString &name)
{
    return QStringLiteral(":/vesk/icons/") + name + QStringLiteral(".svg");
}

QByteArray glyphSource(const QString &name)
{
    static QHash<QString, QByteArray> sources;
    const auto it = sources.constFind(name);
    if (it != sources.constEnd()) {
        return *it;
    }
    QFile file(resourcePath(name));
    QByteArray source;
    if (file.open(QIODevice::ReadOnly)) {
        source = file.readAll();
    }
    sources.insert(name, source);
    return source;
}

} // namespace

bool AppIcons::has(const QString &name)
{
    return !glyphSource(name).isEmpty();
}

QPixmap AppIcons::pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1|%2|%3|%4").arg(name, color.name(QColor::HexArgb)).arg(size).arg(devicePixelRatio);
    const auto it = cache.constFind(key);
    if (it != cache.constEnd()) {
        return *it;
    }
    const QByteArray source = glyphSource(name);
    if (source.isEmpty() || size <= 0) {
        return {};
    }
    // The glyphs stroke with currentColor; the colour's alpha is the glyph's opacity.
    const int pixels = int(std::lround(size * devicePixelRatio));
    QPixmap pixmap = QPixmap::fromImage(SvgImage::render(source, QSize(pixels, pixels), color));
    if (pixmap.isNull()) {
        return {};
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pixmap);
    return pixmap;
}

QIcon AppIcons::icon(const QString &name, const QColor &color, const QColor &disabledColor)
{
    QIcon icon;
    for (const int size : { 16, 20, 24, 32, 48 }) {
        icon.addPixmap(pixmap(name, color, size), QIcon::Normal);
        if (disabledColor.isValid()) {
            icon.addPixmap(pixmap(name, disabledColor, size), QIcon::Disabled);
        }
    }
    return icon;
}

QImage AppIcons::readPng(const QString &path)
{
    // With format detection on, a reader asks every image plugin whether it can read the file, and so loads
    // them all with their libraries (TIFF, WebP, JPEG, MNG…): megabytes of memory and milliseconds of the start.
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

} // namespace vesk
