#include "client/ui/theme/app_style.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleFactory>
#include <QWidget>

namespace vesk {

namespace {

// Buttons that Enter presses: every kind but check boxes and radio buttons, which Space toggles.
bool pressedByEnter(const QWidget *widget)
{
    return qobject_cast<const QAbstractButton *>(widget) && !qobject_cast<const QCheckBox *>(widget)
        && !qobject_cast<const QRadioButton *>(widget);
}

} // namespace

AppStyle::AppStyle()
    : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion")))
{ }

int AppStyle::styleHint(
    StyleHint hint, const QStyleOption *option, const QWidget *widget, QStyleHintReturn *returnData) const
{
    if (hint == SH_ToolTip_WakeUpDelay) {
        return 400;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

void AppStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    // A widget that chose its own cursor keeps it.
    if ((qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget))
        && !widget->testAttribute(Qt::WA_SetCursor)) {
        widget->setCursor(Qt::PointingHandCursor);
    }
    // Enter presses the focused button, as Space does; the toolkit does that only for push buttons in its own
    // dialog windows, and the app's dialogs are in-window overlays.
    if (pressedByEnter(widget)) {
        widget->installEventFilter(this);
    }
}

void AppStyle::unpolish(QWidget *widget)
{
    if (pressedByEnter(widget)) {
        widget->removeEventFilter(this);
    }
    QProxyStyle::unpolish(widget);
}

bool AppStyle::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *button = qobject_cast<QAbstractButton *>(watched);
        auto *push = qobject_cast<QPushButton *>(watched);
        const auto *key = static_cast<QKeyEvent *>(event);
        // A push button of a toolkit dialog window handles Enter itself.
        const bool ownEnter = push && (push->autoDefault() || push->isDefault());
        if (button && !ownEnter && key->modifiers() == Qt::NoModifier
            && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)) {
            if (!key->isAutoRepeat() && button->isEnabled()) {
                button->click();
            }
            return true;
        }
    }
    return QProxyStyle::eventFilter(watched, event);
}

} // namespace vesk
