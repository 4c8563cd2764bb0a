#pragma once

#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/toolbar/toolbar_button.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTextBoundaryFinder>
#include <QTextDocument>

#include <algorithm>

namespace vesk::test {

// The texts under `root` that the user sees cut: a one-line label or a button whose text is wider than the
// room its control gives it, a wrapping label whose longest word does not fit its width or whose lines do not
// fit its height, and a text cut with an ellipsis that shows no tool tip with its whole content. Each entry
// names the control (its automation key, else its class) and the measures. Only controls shown on screen count.
inline QStringList cutTexts(QWidget *root)
{
    QStringList cuts;
    const auto name = [](const QWidget *widget) {
        QString key = widget->objectName();
        for (const QWidget *up = widget->parentWidget(); key.isEmpty() && up; up = up->parentWidget()) {
            if (!up->objectName().isEmpty()) {
                key = up->objectName() + QStringLiteral(" > ") + QString::fromLatin1(widget->metaObject()->className());
            }
        }
        return key.isEmpty() ? QString::fromLatin1(widget->metaObject()->className()) : key;
    };
    const auto report = [&](const QWidget *widget, const QString &text, const QString &what, int need, int room) {
        cuts << QStringLiteral("%1 \"%2\": %3 (%4 > %5)").arg(name(widget), text, what).arg(need).arg(room);
    };
    // The widest piece between two places where a line may break (blanks; any character of Chinese or
    // Japanese), as the label's own line breaking finds them.
    const auto longestWord = [](const QFontMetrics &metrics, const QString &text) {
        int longest = 0;
        QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
        qsizetype start = 0;
        for (qsizetype at = breaks.toNextBoundary(); at != -1; at = breaks.toNextBoundary()) {
            longest = std::max(longest, metrics.horizontalAdvance(text.mid(start, at - start).trimmed()));
            start = at;
        }
        return longest;
    };
    const auto widest = [](const QFontMetrics &metrics, const QString &text) {
        int widest = 0;
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        return widest;
    };
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (!widget->isVisible() || widget->width() <= 0 || widget->height() <= 0) {
            continue;
        }
        if (auto *label = qobject_cast<QLabel *>(widget)) {
            QString text = label->text();
            const bool rich = label->textFormat() == Qt::RichText
                || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
            if (text.isEmpty() || rich) {
                continue;
            }
            const QFontMetrics metrics = label->fontMetrics();
            const int margin = 2 * label->margin() + std::max(0, label->indent());
            const int room = label->contentsRect().width() - margin;
            if (label->wordWrap()) {
                const int word = longestWord(metrics, text);
                if (word > room + 1) {
                    report(label, text, QStringLiteral("a word is wider than the label"), word, room);
                }
                const int lines = label->heightForWidth(label->width());
                if (lines > label->height() + 1) {
                    report(label, text, QStringLiteral("its lines are taller than the label"), lines, label->height());
                }
            } else if (widest(metrics, text) > room + 1) {
                report(label, text, QStringLiteral("wider than the label"), widest(metrics, text), room);
            }
            if (text.endsWith(QChar(0x2026)) && label->toolTip().isEmpty()) {
                report(label, text, QStringLiteral("cut with an ellipsis and no tool tip"), 0, 0);
            }
        } else if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
            QString text = button->text();
            text.remove(QRegularExpression(QStringLiteral("&(?!&)")));
            // A toolbar button in its compact form shows its icon alone and its text as a tool tip.
            if (auto *tool = qobject_cast<ToolbarButton *>(button); text.isEmpty() || (tool && tool->isCompact())) {
                continue;
            }
            QStyleOptionButton option;
            option.initFrom(button);
            option.text = button->text();
            option.icon = button->icon();
            option.iconSize = button->iconSize();
            QStyle::SubElement contents = QStyle::SE_PushButtonContents;
            int reserved = 0;
            if (qobject_cast<QCheckBox *>(button)) {
                contents = QStyle::SE_CheckBoxContents;
            } else if (qobject_cast<QRadioButton *>(button)) {
                contents = QStyle::SE_RadioButtonContents;
            } else if (!button->icon().isNull()) {
                reserved = button->iconSize().width() + 4;
            }
            // A button that paints its own content and shows its whole text as a tool tip when cut.
            if (!qobject_cast<QPushButton *>(button) && !qobject_cast<QCheckBox *>(button)
                && !qobject_cast<QRadioButton *>(button) && button->toolTip().contains(text)) {
                continue;
            }
            const int room = button->style()->subElementRect(contents, &option, button).width() - reserved;
            if (button->hasHeightForWidth()) {
                // A button that wraps its text: each word fits a line and the lines fit its height.
                const int word = longestWord(button->fontMetrics(), text);
                if (word > room + 1) {
                    report(button, text, QStringLiteral("a word is wider than the button"), word, room);
                }
                if (button->heightForWidth(button->width()) > button->height() + 1) {
                    report(button, text, QStringLiteral("its lines are taller than the button"),
                        button->heightForWidth(button->width()), button->height());
                }
                continue;
            }
            const int need = widest(button->fontMetrics(), text);
            if (need > room + 1) {
                report(button, text, QStringLiteral("wider than the button"), need, room);
            }
        } else if (auto *painted = qobject_cast<OverflowTooltipText *>(widget)) {
            if (painted->isCut() && painted->toolTip().isEmpty()) {
                report(painted, painted->text(), QStringLiteral("cut and no tool tip"), 0, 0);
            }
        }
    }
    return cuts;
}

} // namespace vesk::test
