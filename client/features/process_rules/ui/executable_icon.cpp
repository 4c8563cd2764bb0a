/*
 * Draws a program's icon from an image file, or a muted glyph on a panel when no image can be
 * loaded. The widget's own painting and the static paint used by other painters take the same
 * path: both go through loadIcon, which asks the application-wide QPixmapCache before it reads the
 * file. The widget holds only the path and the size, not the image, so a new path needs no more
 * than a repaint.
 */
#include "client/features/process_rules/ui/executable_icon.h"

#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPixmapCache>

namespace vesk {

namespace {

// The decoded image of a cached icon file; a null pixmap when it cannot be read or decoded.
QPixmap loadIcon(const std::optional<QString> &iconPath)
{
    if (!iconPath || iconPath->trimmed().isEmpty()) {
        return {};
    }
    const QString key = QStringLiteral("vesk-exe-icon:") + *iconPath;
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) {
        return pixmap;
    }
    if (!pixmap.load(iconPath->trimmed())) {
        return {};
    }
    // Only decoded images are stored, so a file that failed to load is tried again at the next
    // call.
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

} // namespace

ExecutableIcon::ExecutableIcon(std::optional<QString> iconPath, int size, QWidget *parent)
    : QWidget(parent)
    , m_iconPath(std::move(iconPath))
    , m_size(size)
{
    setObjectName(QStringLiteral("executable-icon"));
    setFixedSize(size, size);
}

void ExecutableIcon::setIconPath(std::optional<QString> iconPath)
{
    // An equal path causes no repaint, so callers can pass it on every refresh.
    if (iconPath != m_iconPath) {
        m_iconPath = std::move(iconPath);
        update();
    }
}

bool ExecutableIcon::showsPlaceholder() const
{
    return loadIcon(m_iconPath).isNull();
}

void ExecutableIcon::paint(QPainter &painter, const QRectF &box, const std::optional<QString> &iconPath)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const qreal radius = box.width() * 0.18;
    QPainterPath clip;
    clip.addRoundedRect(box, radius, radius);
    const QPixmap pixmap = loadIcon(iconPath);
    if (!pixmap.isNull()) {
        painter.setClipPath(clip);
        // The aspect ratio is kept: a 64 × 32 image in a 24 × 24 box is drawn 24 × 12, with 6 free
        // above and below.
        const QSizeF scaled = QSizeF(pixmap.size()).scaled(box.size(), Qt::KeepAspectRatio);
        const QRectF target(box.center() - QPointF(scaled.width() / 2, scaled.height() / 2), scaled);
        painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    } else {
        painter.fillPath(clip, AppPalette::color(AppPalette::surface));
        // A box 24 wide gives int(15.36) = 15; qMax keeps a tiny box from asking for a pixmap of
        // size 0.
        const int glyph = qMax(1, int(box.width() * 0.64));
        const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
        const QPixmap app = AppIcons::pixmap(QStringLiteral("app-window"), AppPalette::color(AppPalette::textMuted), glyph, ratio);
        painter.drawPixmap(QPointF(box.center().x() - glyph / 2.0, box.center().y() - glyph / 2.0), app);
    }
    painter.restore();
}

void ExecutableIcon::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paint(painter, QRectF(0, 0, m_size, m_size), m_iconPath);
}

} // namespace vesk
