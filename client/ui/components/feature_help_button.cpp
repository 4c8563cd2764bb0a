/*
 * Draws a round icon button and opens the help of its topic on a click. The click goes through
 * openHelp(), which passes the button itself as the origin, so the dialog takes its window and its
 * language from where the button sits. The tooltip is set in the constructor and again on the
 * events that can change that place or its language.
 */
#include "client/ui/components/feature_help_button.h"

#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/components/feature_help_dialog.h"
#include "client/ui/components/help_icon.h"
#include "client/ui/theme/app_palette.h"

#include <QEvent>
#include <QPainter>

namespace vesk {

namespace {

constexpr int kButtonSize = 28;
constexpr int kIconSize = 19;

} // namespace

FeatureHelpButton::FeatureHelpButton(FeatureHelpTopic topic, QWidget *parent)
    : QAbstractButton(parent)
    , m_topic(topic)
{
    setObjectName(QStringLiteral("feature-help-") + featureHelpTopicName(topic));
    setCursor(Qt::PointingHandCursor);
    // A mouse click leaves the focus where it was, so the overlay notes that widget and can give
    // the focus back to it on closing.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setFixedSize(kButtonSize, kButtonSize);
    connect(this, &QAbstractButton::clicked, this, [this] { openHelp(); });
    retranslate();
}

FeatureHelpDialog *FeatureHelpButton::openHelp()
{
    return FeatureHelpDialog::open(m_topic, this);
}

QSize FeatureHelpButton::sizeHint() const
{
    return { kButtonSize, kButtonSize };
}

void FeatureHelpButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse() || isDown()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppPalette::color(AppPalette::fillHover));
        painter.drawEllipse(QRectF(rect()));
    }
    // Dividing by 2.0 keeps the icon exactly centred: (28 - 19) / 2.0 gives 4.5, not 4.
    const QRectF box((width() - kIconSize) / 2.0, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
    detail::paintHelpIcon(painter, box, AppPalette::color(AppPalette::accent));
}

bool FeatureHelpButton::event(QEvent *event)
{
    // The tooltip follows the language of wherever the button now sits.
    switch (event->type()) {
    case QEvent::LanguageChange:
    case QEvent::ParentChange:
    case QEvent::Show:
        retranslate();
        break;
    default:
        break;
    }
    return QAbstractButton::event(event);
}

void FeatureHelpButton::retranslate()
{
    setToolTip(vesk::tr(this, QStringLiteral("Help"), QStringLiteral("使用帮助")));
}

} // namespace vesk
