/*
 * Shows a short message at the bottom of a window and removes it after a fixed time. showSnackBar
 * retires any earlier bar, builds a new one and starts its timer, while the frame class places
 * itself again on each resize of the window.
 */
#include "client/app/components/snack_bar.h"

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

// Keeps the bar at the bottom centre of its window as the window changes size.
class SnackBarFrame : public QFrame {
public:
    explicit SnackBarFrame(QWidget *window)
        : QFrame(window)
    {
        window->installEventFilter(this);
    }

    void place()
    {
        QWidget *window = parentWidget();
        // The width is at least 200 and at most 560, but the window's width less both margins
        // wins: a hint of 120 gives 200, a hint of 900 gives 560, and in a window 400 wide it
        // gives 352.
        const int width = std::min({ kMaxWidth, window->width() - 2 * kMargin, std::max(sizeHint().width(), 200) });
        const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : sizeHint().height();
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
};

} // namespace

void showSnackBar(QWidget *anyWidgetInWindow, const QString &message)
{
    if (!anyWidgetInWindow) {
        return;
    }
    QWidget *window = anyWidgetInWindow->window();
    for (QFrame *old : window->findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly)) {
        // Hidden at once, because deleteLater removes the bar only when control is back in the
        // event loop.
        old->hide();
        // Only the bar on screen answers to the keys.
        old->setObjectName(QString());
        for (QLabel *label : old->findChildren<QLabel *>()) {
            label->setObjectName(QString());
        }
        old->deleteLater();
    }
    auto *bar = new SnackBarFrame(window);
    bar->setObjectName(QStringLiteral("snack-bar"));
    bar->setProperty("role", QStringLiteral("snackBar"));
    auto *text = new QLabel(message);
    text->setObjectName(QStringLiteral("snack-bar-text"));
    text->setWordWrap(true);
    // Markup in a message is shown as typed, not rendered.
    text->setTextFormat(Qt::PlainText);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 12, 16, 12);
    row->addWidget(text);
    bar->show();
    // place() uses layout() unchecked, so the row must be installed before this call.
    bar->place();
    // With the bar as context, the timer is dropped if a newer message deletes this bar first, so
    // the lambda never touches a deleted one.
    QTimer::singleShot(kShownMs, bar, [bar] {
        bar->hide();
        bar->deleteLater();
    });
}

} // namespace vesk
