#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace vesk {

// Line glyphs of the app (the Lucide set, compiled in as ":/vesk/icons/<name>.svg"), drawn in one colour.
// GUI thread only; results are cached by name, colour, size and pixel ratio.
class AppIcons {
public:
    // True when the glyph is compiled in (the names are listed in tools/icons/icons.txt).
    static bool has(const QString &name);
    // The glyph at `size` logical pixels in `color`; an unknown name gives a null pixmap.
    static QPixmap pixmap(const QString &name, const QColor &color, int size, qreal devicePixelRatio = 1.0);
    // An icon with the glyph in `color` (normal) and in `disabledColor` (disabled), for buttons and menus.
    static QIcon icon(const QString &name, const QColor &color, const QColor &disabledColor = QColor());
    // A PNG file or resource (the app icon, the flags), decoded by Qt's built-in reader; null when it does not
    // read as PNG. Unlike QImage's own loading, it loads no image plugin to guess the format.
    static QImage readPng(const QString &path);
};

} // namespace vesk
