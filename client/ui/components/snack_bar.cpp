#include "client/ui/components/snack_bar.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace vesk {

namespace {

constexpr int kShownMs = 4000;
constexpr int kMargin = 24;
constexpr int kMaxWidth = 560;
constexpr int kMinWidth = 200;

// Keeps the bar at the bottom centre of its window as the window changes size.
class SnackBarFrame : public QFrame {
public:
    SnackBarFrame(QWidget *window, SnackBarWidth width)
        : QFrame(window)
        , m_width(width)
    {
        window->installEventFilter(this);
    }

    void place()
    {
        QWidget *window = parentWidget();
        if (m_width == SnackBarWidth::FillWindow) {
            // The height is the one the layout gives at the fixed width, measured before the bar is first
            // shown (the dashboard's bar has always been sized so).
            const int width = std::min(kMaxWidth, std::max(kMinWidth, window->width() - 2 * kMargin));
            setFixedWidth(width);
            adjustSize();
            move((window->width() - width) / 2, window->height() - height() - kMargin);
        } else {
            const int width
                = std::min({ kMaxWidth, window->width() - 2 * kMargin, std::max(sizeHint().width(), kMinWidth) });
            const int height
                = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
            setGeometry((window->width() - width) / 2, window->height() - height - kMargin, width, height);
        }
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
    auto *bar = new SnackBarFrame(window, width);
    bar->setObjectName(QStringLiteral("snack-bar"));
    bar->setProperty("role", QStringLiteral("snackBar"));
    auto *text = new QLabel(message);
    text->setObjectName(QStringLiteral("snack-bar-text"));
    text->setWordWrap(true);
    text->setTextFormat(Qt::PlainText);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    row->addWidget(text);
    if (width == SnackBarWidth::FillWindow) {
        bar->place();
        bar->show();
    } else {
        bar->show();
        bar->place();
    }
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
            if (auto *text = bar->findChild<QLabel *>(QStringLiteral("snack-bar-text"))) {
                return text->text();
            }
        }
    }
    return {};
}

} // namespace vesk
