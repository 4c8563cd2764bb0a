#pragma once

#include <QWidget>

#include <optional>

class QPainter;

namespace vesk {

// The square icon of a program: the PNG of the icon cache scaled into a square with corners of 0.18 × size,
// or the placeholder (dark panel and a muted application glyph 0.64 × size large) when there is no usable
// file. GUI thread only.
class ExecutableIcon : public QWidget {
    Q_OBJECT
public:
    ExecutableIcon(std::optional<QString> iconPath, int size, QWidget *parent = nullptr);

    void setIconPath(std::optional<QString> iconPath);
    // Whether the last paint drew the placeholder (no path, or a file that cannot be read or decoded).
    bool showsPlaceholder() const;

    // Draws the icon of `iconPath` into `box` (shared with the grid's tile painter).
    static void paint(QPainter &painter, const QRectF &box, const std::optional<QString> &iconPath);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::optional<QString> m_iconPath;
    int m_size;
};

} // namespace vesk
