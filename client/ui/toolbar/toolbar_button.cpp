/*
 * A push button whose look and behaviour follow whether it has an action: setOnPressed() sets the
 * enabled state and cursor, and painting picks its border and content colours from the same
 * member. Its toolbar reads labelledWidth() and iconOnlyWidth(), then calls setCompact();
 * sizeHint() reports the chosen form. Setters that can alter the size call updateGeometry() so
 * that the layout asks again, while colour changes only repaint.
 */
#include "client/ui/toolbar/toolbar_button.h"

#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QPainter>

namespace vesk {

namespace {

constexpr int kPadX = 16;
constexpr int kPadY = 10;
constexpr int kIconSize = 15;
constexpr int kIconGap = 6;

QFont labelFont()
{
    return AppTheme::dark().textStyle(TextRole::buttonLabel).font;
}

} // namespace

ToolbarButton::ToolbarButton(
    QString label, std::function<void()> onPressed, AppGlyph icon, bool danger, bool primary, QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_danger(danger)
    , m_primary(primary)
{
    setText(label);
    setFont(labelFont());
    // Hover tracking makes Qt repaint when the pointer enters or leaves, which the underMouse()
    // test in paintEvent() relies on.
    setAttribute(Qt::WA_Hover);
    // Tab reaches the button, but a click does not take the focus from another control.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_onPressed) {
            // A copy: the action may replace this button's action or delete the button.
            const auto action = m_onPressed;
            action();
        }
    });
    // Runs even for an empty action, so a button built without one starts disabled.
    setOnPressed(std::move(onPressed));
}

void ToolbarButton::setLabel(const QString &label)
{
    // The same label again changes nothing: no new geometry, so its toolbar does not fit its actions again.
    if (label == text()) {
        return;
    }
    setText(label);
    // While only the icon shows, the tooltip is where the label can be read, so it has to follow
    // the text.
    if (m_compact && hasIcon()) {
        setToolTip(label);
    }
    updateGeometry();
    update();
}

void ToolbarButton::setOnPressed(std::function<void()> onPressed)
{
    m_onPressed = std::move(onPressed);
    setEnabled(bool(m_onPressed));
    setCursor(m_onPressed ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

void ToolbarButton::setDanger(bool danger)
{
    m_danger = danger;
    update();
}

void ToolbarButton::setIconName(const QString &name)
{
    m_iconName = name;
    updateGeometry();
    update();
}

void ToolbarButton::setPrimary(bool primary)
{
    m_primary = primary;
    update();
}

QColor ToolbarButton::contentColor() const
{
    // The order sets the priority: a missing action mutes the content even on a danger button, and
    // danger wins over primary.
    if (!m_onPressed) {
        return AppPalette::color(AppPalette::textMuted);
    }
    if (m_danger) {
        return AppPalette::color(AppPalette::error);
    }
    if (m_primary) {
        return AppPalette::color(AppPalette::accentLight);
    }
    return AppPalette::color(AppPalette::textSecondary);
}

QColor ToolbarButton::fillColor() const
{
    if (m_danger) {
        return AppPalette::withOpacity(AppPalette::error, 0.08);
    }
    if (m_primary) {
        return AppPalette::color(AppPalette::accentTint);
    }
    return AppPalette::color(AppPalette::fillSubtle);
}

// Gives the full width even while compact, so the toolbar can tell when labels fit again. A label
// of 60 pixels needs 60 + 32 = 92, or 113 with an icon and its gap.
int ToolbarButton::labelledWidth() const
{
    int width = QFontMetrics(font()).horizontalAdvance(text()) + 2 * kPadX;
    if (hasIcon()) {
        width += kIconSize + (text().isEmpty() ? 0 : kIconGap);
    }
    return width;
}

int ToolbarButton::iconOnlyWidth() const
{
    // With an icon this is 15 + 20 + 4 = 39 pixels. Without one both widths are equal, so compact
    // form changes nothing.
    return hasIcon() ? kIconSize + 2 * kPadY + 4 : labelledWidth();
}

void ToolbarButton::setCompact(bool compact)
{
    // Stopping here avoids a needless layout request, which would make the toolbar fit its actions
    // again.
    if (m_compact == compact) {
        return;
    }
    m_compact = compact;
    setToolTip(compact && hasIcon() ? text() : QString());
    updateGeometry();
    update();
}

QSize ToolbarButton::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int height = std::max(metrics.height(), kIconSize) + 2 * kPadY;
    return { m_compact ? iconOnlyWidth() : labelledWidth(), height };
}

void ToolbarButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the centre of the 1-pixel outline in the middle of the edge
    // pixels, so straight sides stay sharp.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(
        QPen(m_onPressed ? AppPalette::color(AppPalette::accent) : AppPalette::color(AppPalette::hairline), 1));
    painter.setBrush(fillColor());
    painter.drawRoundedRect(box, 6, 6);
    if (m_onPressed && (underMouse() || isDown())) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppPalette::withOpacity(AppPalette::textPrimary, isDown() ? 0.08 : 0.04));
        painter.drawRoundedRect(box, 6, 6);
    }

    const QColor content = contentColor();
    const QFontMetrics metrics(font());
    const bool withIcon = hasIcon();
    // In icon-only form the text is empty, so its width and gap drop to 0 and the icon alone is
    // centred.
    const QString shown = m_compact && withIcon ? QString() : text();
    const int textWidth = metrics.horizontalAdvance(shown);
    const int gap = withIcon && !shown.isEmpty() ? kIconGap : 0;
    const int contentWidth = textWidth + (withIcon ? kIconSize + gap : 0);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    // At width 113 with a 60-pixel label the content is 81 wide and starts at 16: the icon at 16
    // and text at 37, or, right to left, text at 16 and icon at 82.
    const qreal start = (width() - contentWidth) / 2.0;
    // Left to right the icon leads; right to left it sits after the label, at the right.
    const qreal iconX = rtl ? start + textWidth + gap : start;
    const qreal textX = rtl ? start : start + (withIcon ? kIconSize + gap : 0);
    if (withIcon) {
        const QRectF box(iconX, (height() - kIconSize) / 2.0, kIconSize, kIconSize);
        // A named icon takes precedence over the built-in glyph; both are given the content
        // colour, so they mute along with the label.
        if (!m_iconName.isEmpty()) {
            painter.drawPixmap(box.topLeft(), AppIcons::pixmap(m_iconName, content, kIconSize, devicePixelRatioF()));
        } else {
            paintAppGlyph(painter, m_icon, box, content);
        }
    }
    painter.setPen(content);
    painter.setFont(font());
    painter.drawText(QRectF(textX, 0, textWidth + 1, height()), Qt::AlignVCenter | Qt::AlignHCenter, shown);
}

} // namespace vesk
