#include "client/ui/components/snack_bar.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTextLayout>
#include <QTimer>
#include <QVariant>

#include <algorithm>

namespace vesk {

namespace {

constexpr int kShownMs = 4000;
constexpr int kMargin = 24;
constexpr int kMaxWidth = 560;
constexpr int kMinWidth = 200;
// Beyond this many lines (or the window's height) the text ends in an ellipsis; the tool tip holds all of it.
constexpr int kMaxLines = 8;
constexpr int kPaddingX = 16;
constexpr int kPaddingY = 12;

// The lines `text` takes at `width` in `font`. With `anywhere`, a word longer than the line is broken too.
QStringList layOut(const QString &text, const QFont &font, int width, bool anywhere)
{
    QStringList lines;
    const QFontMetrics metrics(font);
    // Line breaks of the text itself stay; each paragraph is laid out on its own.
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(anywhere ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            const QString text = paragraph.mid(line.textStart(), line.textLength());
            if (!anywhere && metrics.horizontalAdvance(text.trimmed()) > width) {
                layout.endLayout();
                return {}; // a word wider than the line: it would be cut at the side
            }
            // Trailing blanks take room on no line, and drawn text may pass its measured width by a pixel.
            QString shown = text;
            while (shown.endsWith(QLatin1Char(' '))) {
                shown.chop(1);
            }
            lines << shown;
            any = true;
        }
        layout.endLayout();
        if (!any) {
            lines << QString();
        }
    }
    return lines;
}

// Keeps the bar at the bottom centre of its window as the window changes size, and its text inside it: wrapped
// at words, and where that is not enough (a word wider than the bar, more lines than fit) broken anywhere and
// ended in an ellipsis, with the whole text in the tool tip.
class SnackBarFrame : public QFrame {
public:
    SnackBarFrame(QWidget *window, SnackBarWidth width, QString message)
        : QFrame(window)
        , m_width(width)
        , m_message(std::move(message))
    {
        window->installEventFilter(this);
    }

    void setLabel(QLabel *label) { m_label = label; }

    void place()
    {
        QWidget *window = parentWidget();
        // N.B. the style sheet sets the text's font: measured before polishing, the lines would be those of
        // another font, and the bar too low for them.
        ensurePolished();
        m_label->setWordWrap(true);
        m_label->setText(m_message);
        m_label->setToolTip(QString());
        const int room = window->width() - 2 * kMargin;
        const int width = m_width == SnackBarWidth::FillWindow
            ? std::min(kMaxWidth, std::max(kMinWidth, room))
            : std::min({ kMaxWidth, room, std::max(sizeHint().width(), kMinWidth) });
        const int textWidth = std::max(1, width - 2 * kPaddingX);
        const QFontMetrics metrics(m_label->font());
        const int fitLines = (window->height() - 2 * kMargin - 2 * kPaddingY) / std::max(1, metrics.lineSpacing());
        const int maxLines = std::clamp(fitLines, 1, kMaxLines);
        const QStringList atWords = layOut(m_message, m_label->font(), textWidth, false);
        int height = 0;
        if (!atWords.isEmpty() && atWords.size() <= maxLines) {
            height = m_label->heightForWidth(textWidth) + 2 * kPaddingY;
        } else {
            QStringList lines = layOut(m_message, m_label->font(), std::max(1, textWidth - 4), true);
            if (lines.size() > maxLines) {
                const QString rest = QStringList(lines.mid(maxLines - 1)).join(QLatin1Char(' '));
                lines = lines.mid(0, maxLines - 1);
                lines << metrics.elidedText(rest + QStringLiteral(" …"), Qt::ElideRight, std::max(1, textWidth - 4));
            }
            m_label->setWordWrap(false);
            m_label->setText(lines.join(QLatin1Char('\n')));
            m_label->setToolTip(m_message);
            height = int(lines.size()) * metrics.lineSpacing() + 2 * kPaddingY + 2;
        }
        setGeometry((window->width() - width) / 2, window->height() - height - kMargin, width, height);
        raise();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            place();
        }
        return QFrame::eventFilter(watched, event);
    }

private:
    SnackBarWidth m_width;
    QString m_message;
    QLabel *m_label = nullptr;
};

} // namespace

void showSnackBar(QWidget *anyWidgetInWindow, const QString &message, SnackBarWidth width)
{
    if (!anyWidgetInWindow) {
        return;
    }
    QWidget *window = anyWidgetInWindow->window();
    for (QFrame *old : window->findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly)) {
        old->hide();
        // Only the bar on screen answers to the keys.
        old->setObjectName(QString());
        for (QLabel *label : old->findChildren<QLabel *>()) {
            label->setObjectName(QString());
        }
        old->deleteLater();
    }
    auto *bar = new SnackBarFrame(window, width, message);
    bar->setObjectName(QStringLiteral("snack-bar"));
    bar->setProperty("role", QStringLiteral("snackBar"));
    bar->setProperty("fullText", message);
    auto *text = new QLabel(message);
    text->setObjectName(QStringLiteral("snack-bar-text"));
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(kPaddingX, kPaddingY, kPaddingX, kPaddingY);
    row->addWidget(text);
    bar->setLabel(text);
    bar->place();
    bar->show();
    QTimer::singleShot(kShownMs, bar, [bar] {
        bar->hide();
        bar->deleteLater();
    });
}

void hideSnackBar(QWidget *anyWidgetInWindow)
{
    if (!anyWidgetInWindow) {
        return;
    }
    QWidget *window = anyWidgetInWindow->window();
    for (QFrame *bar : window->findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly)) {
        bar->hide();
    }
}

QString currentSnackBarText(const QWidget *anyWidgetInWindow)
{
    if (!anyWidgetInWindow) {
        return {};
    }
    const QWidget *window = anyWidgetInWindow->window();
    for (QFrame *bar : window->findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly)) {
        if (bar->isVisible()) {
            // The whole text, also when the bar shows it cut short.
            if (const QVariant full = bar->property("fullText"); full.isValid()) {
                return full.toString();
            }
        }
    }
    return {};
}

} // namespace vesk
