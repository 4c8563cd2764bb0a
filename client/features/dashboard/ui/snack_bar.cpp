/*
 * Shows one text notice at a time at the bottom centre of a widget's top-level window and removes
 * it after four seconds. showSnackBar() retires earlier bars and creates a SnackBarFrame, which
 * the window owns and which places, shows and deletes itself. Bars are found again only by their
 * object name among the window's direct children, so both functions depend on that name.
 */
#include "client/features/dashboard/ui/snack_bar.h"

#include "client/app/theme/app_palette.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QTimer>

namespace vesk::dashboard {

namespace {

constexpr int kDisplayMs = 4000;

// Keeps the bar at the bottom centre of its window as the window changes size.
class SnackBarFrame : public QFrame {
public:
    SnackBarFrame(QWidget *window, const QString &text)
        : QFrame(window)
    {
        setObjectName(QStringLiteral("snack-bar"));
        setProperty("role", QStringLiteral("snackBar"));
        setAutoFillBackground(false);
        auto *label = new QLabel(text, this);
        label->setObjectName(QStringLiteral("snack-bar-text"));
        label->setWordWrap(true);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 12, 16, 12);
        row->addWidget(label);
        // A child gets no event when its parent is resized, so the bar watches the window to stay
        // centred.
        window->installEventFilter(this);
        place();
        show();
        raise();
        QTimer::singleShot(kDisplayMs, this, [this] { deleteLater(); });
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parent() && event->type() == QEvent::Resize) {
            place();
        }
        return false;
    }
    void paintEvent(QPaintEvent *event) override
    {
        QFrame::paintEvent(event);
    }

private:
    void place()
    {
        auto *window = parentWidget();
        // The bar keeps 24 pixels free on each side, within limits: a 1000 wide window gives 560,
        // 500 gives 452 and 220 gives 200.
        const int width = std::min(560, std::max(200, window->width() - 48));
        setFixedWidth(width);
        adjustSize();
        move((window->width() - width) / 2, window->height() - height() - 24);
    }
};

} // namespace

void showSnackBar(QWidget *origin, const QString &text)
{
    if (!origin) {
        return;
    }
    QWidget *window = origin->window();
    for (QFrame *old : window->findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly)) {
        // deleteLater() waits for the event loop, so the old bar is hidden first;
        // shownSnackBarText() skips hidden bars.
        old->hide();
        old->deleteLater();
    }
    new SnackBarFrame(window, text);
}

QString shownSnackBarText(const QWidget *origin)
{
    if (!origin) {
        return {};
    }
    const QWidget *window = origin->window();
    for (QFrame *bar : window->findChildren<QFrame *>(QStringLiteral("snack-bar"), Qt::FindDirectChildrenOnly)) {
        if (bar->isVisible()) {
            if (auto *label = bar->findChild<QLabel *>(QStringLiteral("snack-bar-text"))) {
                return label->text();
            }
        }
    }
    return {};
}

} // namespace vesk::dashboard
