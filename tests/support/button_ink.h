#pragma once
// What a drawn button shows between its icon and its label: the blank columns between the first two runs of ink
// of its image, read from the start side (the left, or the right for a right-to-left button).

#include <QColor>
#include <QImage>
#include <QWidget>

#include <cstdlib>
#include <vector>

namespace vesk::test {

// -1 when the image holds fewer than two runs of ink. The ground is taken inside the button's start padding.
inline int iconLabelGap(QWidget *button)
{
    // Taken from the window, so that a button drawn over its dialog's card is seen on that card.
    QWidget *window = button->window();
    const QImage image = window->grab(QRect(button->mapTo(window, QPoint()), button->size())).toImage();
    const bool fromRight = button->layoutDirection() == Qt::RightToLeft;
    const int w = image.width();
    const int h = image.height();
    const QColor ground = image.pixelColor(fromRight ? w - 1 - 6 : 6, h / 2);
    const auto ink = [&](int x) {
        for (int y = 3; y < h - 3; ++y) {
            const QColor pixel = image.pixelColor(x, y);
            const int distance = std::abs(pixel.red() - ground.red()) + std::abs(pixel.green() - ground.green())
                + std::abs(pixel.blue() - ground.blue());
            if (distance > 90) {
                return true;
            }
        }
        return false;
    };
    // Columns in reading order, clear of the outline and its rounded corners.
    std::vector<bool> columns;
    for (int i = 4; i < w - 4; ++i) {
        columns.push_back(ink(fromRight ? w - 1 - i : i));
    }
    std::size_t at = 0;
    while (at < columns.size() && !columns[at]) {
        ++at;
    }
    while (at < columns.size() && columns[at]) {
        ++at;
    }
    const std::size_t blankFrom = at;
    while (at < columns.size() && !columns[at]) {
        ++at;
    }
    return at < columns.size() ? int(at - blankFrom) : -1;
}

} // namespace vesk::test
