/*
 * Draws with Qt's Fusion style, but opens tooltips after 400 ms and gives buttons and combo boxes
 * a pointing hand.
 */
#include "client/app/theme/app_style.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QStyleFactory>
#include <QWidget>

namespace vesk {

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

// setCursor sets WA_SetCursor itself, so polishing a widget again, as after a style sheet change,
// leaves its cursor as it is.
void AppStyle::polish(QWidget *widget)
{
    QProxyStyle::polish(widget);
    // A widget that chose its own cursor keeps it.
    if ((qobject_cast<QAbstractButton *>(widget) || qobject_cast<QComboBox *>(widget))
        && !widget->testAttribute(Qt::WA_SetCursor)) {
        widget->setCursor(Qt::PointingHandCursor);
    }
}

} // namespace vesk
