/*
 * Finds the app's asset files and produces its icon as a pixmap. The asset folder is one
 * process-wide string, read at each path lookup, so until it is set the icon is the drawn mark.
 * appIconPixmap tries a file of the exact pixel size, then the large icon scaled, then the mark
 * painted in code, moving on when a source is absent or unreadable.
 */
#include "client/ui/window/app_assets.h"

#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"

#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace vesk {

namespace {

QString &folder()
{
    static QString value;
    return value;
}

QPixmap drawnIcon(int size, qreal ratio)
{
    // Allocated in device pixels but painted in logical ones: size 32 at ratio 1.5 gives 48
    // pixels, drawn as a 32 by 32 box.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    // A new pixmap has undefined content, which would show outside the rounded corners.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(0, 0, size, size);
    QLinearGradient fill(box.topLeft(), box.bottomRight());
    fill.setColorAt(0, AppPalette::color(AppPalette::accentLight));
    fill.setColorAt(1, AppPalette::color(AppPalette::accent));
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(box, size * 0.22, size * 0.22);
    QPainterPath mark;
    mark.moveTo(size * 0.27, size * 0.30);
    mark.lineTo(size * 0.50, size * 0.72);
    mark.lineTo(size * 0.73, size * 0.30);
    // The stroke is 3.84 wide at size 32 and stops shrinking at 1.2, reached at size 10.
    QPen pen(Qt::white, std::max(1.2, size * 0.12));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(mark);
    return pixmap;
}

} // namespace

void setAppAssetFolder(const QString &value)
{
    folder() = value;
}

QString appAssetFolder()
{
    return folder();
}

QString appAssetPath(const QString &relativePath)
{
    // QDir takes an empty name as the current directory, so an unset folder gives an empty path
    // instead.
    return folder().isEmpty() ? QString() : QDir(folder()).filePath(relativePath);
}

QPixmap appIconPixmap(int size)
{
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    const int pixels = int(std::lround(size * ratio));
    // The icon drawn at the asked size, when the build made one: a small file is decoded in a fraction of what
    // scaling the large image costs (a visible part of the start). At 512 pixels that is "icon.png" itself.
    const QString sized = appAssetPath(QStringLiteral("icon/icon-%1.png").arg(pixels));
    if (!sized.isEmpty()) {
        QImage image = AppIcons::readPng(sized);
        // The name alone does not prove the size; an image of other dimensions is passed over for
        // the large icon.
        if (!image.isNull() && image.size() == QSize(pixels, pixels)) {
            QPixmap pixmap = QPixmap::fromImage(std::move(image));
            pixmap.setDevicePixelRatio(ratio);
            return pixmap;
        }
    }
    const QString path = appAssetPath(QStringLiteral("icon/icon.png"));
    if (!path.isEmpty()) {
        // Decoded once for every other size asked for.
        static QString decodedPath;
        static QImage decoded;
        // The path is stored even when decoding fails, so an unreadable file is not read again
        // until the path changes.
        if (decodedPath != path) {
            decodedPath = path;
            decoded = AppIcons::readPng(path);
        }
        const QImage &image = decoded;
        if (!image.isNull()) {
            QPixmap pixmap = QPixmap::fromImage(
                image.scaled(QSize(pixels, pixels), Qt::KeepAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            return pixmap;
        }
    }
    return drawnIcon(size, ratio);
}

} // namespace vesk
