#include "client/ui/theme/focus_ring.h"

#include "client/ui/theme/app_palette.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QChildEvent>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QTextEdit>

namespace vesk {

namespace {

FocusRing *instance = nullptr;

// The outline itself: a child of the focused control laid over all of it, so it moves, resizes, hides and goes
// away with the control and is never clipped by the control's neighbours.
class FocusRingFrame : public QWidget {
public:
    explicit FocusRingFrame(QWidget *target)
        : QWidget(target)
    {
        setObjectName(QStringLiteral("focus-ring"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Near-white: it stands out on the accent fill of buttons and switches as well as on the dark surfaces.
        painter.setPen(QPen(AppPalette::color(AppPalette::textPrimary), 2));
        painter.setBrush(Qt::NoBrush);
        const qreal radius = FocusRing::radiusFor(parentWidget());
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
    }
};

} // namespace

void FocusRing::install()
{
    if (instance || !qApp) {
        return;
    }
    instance = new FocusRing;
    instance->setParent(qApp);
    qApp->installEventFilter(instance);
    connect(qApp, &QApplication::focusChanged, instance, [](QWidget *, QWidget *) { instance->place(); });
}

QWidget *FocusRing::target()
{
    if (!instance || !instance->m_frame || !instance->m_frame->isVisible()) {
        return nullptr;
    }
    return instance->m_target;
}

qreal FocusRing::radiusFor(const QWidget *widget)
{
    const QVariant radius = widget ? widget->property("focusRingRadius") : QVariant();
    return radius.isValid() ? radius.toReal() : 6.0;
}

bool FocusRing::wantsRing(const QWidget *widget)
{
    if (!widget || widget->isWindow() || widget->property("focusRing") == QVariant(false)) {
        return false;
    }
    // Text fields show the focus with their own accent border.
    return !qobject_cast<const QLineEdit *>(widget) && !qobject_cast<const QTextEdit *>(widget)
        && !qobject_cast<const QPlainTextEdit *>(widget) && !qobject_cast<const QAbstractSpinBox *>(widget);
}

bool FocusRing::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress:
        // Any key shows where the focus is; the ring then follows it.
        if (!m_keyboard) {
            m_keyboard = true;
            place();
        }
        break;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
        if (m_keyboard) {
            m_keyboard = false;
            place();
        }
        break;
    case QEvent::FocusIn: {
        const auto reason = static_cast<QFocusEvent *>(event)->reason();
        if (!m_keyboard && (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason)) {
            m_keyboard = true;
        }
        break;
    }
    case QEvent::Polish:
        // A scroll area takes no Tab stop of its own (a ring around a whole page or dialog body): the keyboard
        // moves through its controls, which are scrolled into view. One that opts in keeps it.
        if (auto *area = qobject_cast<QScrollArea *>(watched);
            area && area->property("keyboardScroll") != QVariant(true)) {
            area->setFocusPolicy(Qt::NoFocus);
        }
        break;
    case QEvent::Resize:
        if (m_frame && watched == m_target) {
            m_frame->setGeometry(m_target->rect());
        }
        break;
    case QEvent::ChildAdded:
        // A control that adds children after it took the focus still shows the ring above them.
        if (m_frame && watched == m_target && static_cast<QChildEvent *>(event)->child() != m_frame) {
            m_frame->raise();
        }
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void FocusRing::place()
{
    QWidget *focused = QApplication::focusWidget();
    if (m_keyboard && focused && focused != m_scrolledTo) {
        // The control the keyboard moved to is scrolled into view, by every scroll area it sits in (the toolkit
        // does so only when the focus moves inside one area).
        m_scrolledTo = focused;
        for (QWidget *up = focused->parentWidget(); up && !up->isWindow(); up = up->parentWidget()) {
            if (auto *scroll = qobject_cast<QScrollArea *>(up);
                scroll && scroll->widget() && scroll->widget()->isAncestorOf(focused)) {
                scroll->ensureWidgetVisible(focused, 8, 8);
            }
        }
    }
    if (!m_keyboard || !wantsRing(focused)) {
        if (m_frame) {
            m_frame->hide();
        }
        return;
    }
    if (!m_frame || m_frame->parentWidget() != focused) {
        delete m_frame.data();
        m_frame = new FocusRingFrame(focused);
    }
    m_target = focused;
    m_frame->setGeometry(focused->rect());
    m_frame->raise();
    m_frame->show();
    m_frame->update();
}

} // namespace vesk
