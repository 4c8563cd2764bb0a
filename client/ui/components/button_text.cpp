/*
 * Fills each line of a button's label with as many words as fit, measured in the button's own
 * font.
 */
#include "client/ui/components/button_text.h"

#include <QFontMetrics>
#include <QPushButton>
#include <QStringList>

namespace vesk {

void setWrappedButtonText(QPushButton *button, const QString &text, int maxWidth)
{
    button->setText(text);
    // Applies the style first, as its font and padding decide the widths measured below.
    button->ensurePolished();
    const QFontMetrics metrics = button->fontMetrics();
    const int oneLine = button->sizeHint().width();
    if (oneLine <= maxWidth) {
        return;
    }
    // What the button adds around its text: padding, border and icon.
    const int room = maxWidth - (oneLine - metrics.horizontalAdvance(text));
    QStringList lines;
    QString line;
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        // An empty line takes any word, however wide. With maxWidth 120, one-line width 150 and
        // text width 110, room is 80.
        if (!line.isEmpty() && metrics.horizontalAdvance(longer) > room) {
            lines << line;
            line = word;
        } else {
            line = longer;
        }
    }
    if (!line.isEmpty()) {
        lines << line;
    }
    button->setText(lines.join(QLatin1Char('\n')));
}

} // namespace vesk
