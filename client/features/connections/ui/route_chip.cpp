/*
 * Draws a pill-shaped button that fades between a plain and a chosen look. setSelected starts an
 * animation whose steps set m_blend and request a repaint, and paintEvent mixes border, fill and
 * text colours by that one value.
 */
#include "client/features/connections/ui/route_chip.h"

#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QPainter>
#include <QVariantAnimation>

namespace vesk {

namespace {

constexpr QRgb kChosenBorder = 0xFF3B82F6;
constexpr QRgb kChosenText = 0xFF60A5FA;
constexpr QRgb kChosenFill = 0x263B82F6;

QColor mix(const QColor &from, const QColor &to, qreal t)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
        float(from.greenF() + (to.greenF() - from.greenF()) * t), float(from.blueF() + (to.blueF() - from.blueF()) * t),
        float(from.alphaF() + (to.alphaF() - from.alphaF()) * t));
}

} // namespace

RouteChip::RouteChip(QWidget *parent)
    : QAbstractButton(parent)
    , m_animation(new QVariantAnimation(this))
{
    setCursor(Qt::PointingHandCursor);
    setFont(AppTheme::dark().textStyle(TextRole::smallLabel).font);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_animation->setDuration(200);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_blend = value.toReal();
        update();
    });
}

void RouteChip::setSelected(bool selected)
{
    if (m_selected == selected) {
        return;
    }
    // An unchanged choice has returned above, so repeated calls do not restart the fade.
    m_selected = selected;
    setAccessibleDescription(selected ? QStringLiteral("selected") : QString());
    m_animation->stop();
    // The fade starts from the blend now shown: deselecting at 0.4 runs from 0.4 to 0, without a
    // jump to 1.
    m_animation->setStartValue(m_blend);
    m_animation->setEndValue(selected ? 1.0 : 0.0);
    m_animation->start();
}

QSize RouteChip::sizeHint() const
{
    // The text gets 12 pixels on each side.
    return { fontMetrics().horizontalAdvance(text()) + 24, 30 };
}

void RouteChip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1-pixel outline on pixels and keeps it inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = box.height() / 2;
    painter.setPen(QPen(mix(AppPalette::color(AppPalette::hairline), QColor::fromRgba(kChosenBorder), m_blend), 1));
    // The fill grows out of full transparency; at blend 0.5 its alpha is half of 0x26.
    painter.setBrush(mix(QColor(0, 0, 0, 0), QColor::fromRgba(kChosenFill), m_blend));
    painter.drawRoundedRect(box, radius, radius);
    painter.setPen(mix(AppPalette::color(AppPalette::textSecondary), QColor::fromRgba(kChosenText), m_blend));
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace vesk
