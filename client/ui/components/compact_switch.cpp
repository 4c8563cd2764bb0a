#include "client/ui/components/compact_switch.h"

#include "client/ui/theme/app_palette.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

namespace vesk {

namespace {

constexpr int kWidth = 42;
constexpr int kHeight = 26;
// The standard switch (a 52 x 32 track) scaled into 42 x 26 keeps its proportions.
constexpr qreal kScale = 26.0 / 32.0;
constexpr qreal kOutline = 1.25;

} // namespace

CompactSwitch::CompactSwitch(QWidget *parent)
    : CompactSwitch(false, {}, parent)
{ }

CompactSwitch::CompactSwitch(bool value, OnChanged onChanged, QWidget *parent)
    : QWidget(parent)
    , m_value(value)
    , m_onChanged(std::move(onChanged))
{
    setFixedSize(kWidth, kHeight);
    setFocusPolicy(Qt::StrongFocus);
    setProperty("focusRingRadius", kHeight / 2.0);
    setEnabled(bool(m_onChanged));
    updateCursor();
}

void CompactSwitch::setValue(bool value)
{
    if (value == m_value) {
        return;
    }
    m_value = value;
    update();
}

void CompactSwitch::setOnChanged(OnChanged onChanged)
{
    m_onChanged = std::move(onChanged);
    setEnabled(bool(m_onChanged));
    updateCursor();
    update();
}

QSize CompactSwitch::sizeHint() const
{
    return { kWidth, kHeight };
}

void CompactSwitch::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const bool enabled = isEnabled();
    const QRectF track
        = QRectF(0, 0, kWidth, kHeight).adjusted(kOutline / 2, kOutline / 2, -kOutline / 2, -kOutline / 2);
    const qreal radius = track.height() / 2;

    QColor trackFill;
    QColor thumb;
    QColor outline = AppPalette::color(AppPalette::accent);
    if (enabled) {
        trackFill = AppPalette::color(m_value ? AppPalette::accent : AppPalette::raised);
        thumb = m_value ? QColor(Qt::white) : AppPalette::color(AppPalette::textSecondary);
    } else {
        // The standard switch's disabled look: faint track, muted thumb; the outline keeps the accent at 45 %.
        trackFill = m_value ? AppPalette::withOpacity(AppPalette::textPrimary, 0.12)
                            : AppPalette::withOpacity(AppPalette::raised, 0.12);
        thumb
            = m_value ? AppPalette::color(AppPalette::surface) : AppPalette::withOpacity(AppPalette::textPrimary, 0.38);
        outline = AppPalette::withOpacity(AppPalette::accent, 0.45);
    }

    painter.setPen(QPen(outline, kOutline));
    painter.setBrush(trackFill);
    painter.drawRoundedRect(track, radius, radius);

    // Thumb of the standard switch: 24 px on, 16 px off, 28 px while pressed.
    const qreal diameter = (m_pressed ? 28.0 : (m_value ? 24.0 : 16.0)) * kScale;
    const qreal centerY = kHeight / 2.0;
    // On is the end the text runs towards: the right, or the left in a right-to-left language.
    const bool atRight = m_value != isRightToLeft();
    const qreal centerX = atRight ? kWidth - kHeight / 2.0 : kHeight / 2.0;
    painter.setPen(Qt::NoPen);
    painter.setBrush(thumb);
    painter.drawEllipse(QPointF(centerX, centerY), diameter / 2, diameter / 2);
}

void CompactSwitch::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_onChanged) {
        event->ignore();
        return;
    }
    m_pressed = true;
    update();
    event->accept();
}

void CompactSwitch::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressed) {
        event->ignore();
        return;
    }
    m_pressed = false;
    update();
    event->accept();
    if (m_onChanged && rect().contains(event->position().toPoint())) {
        // Copy first: the owner may replace the callback while handling the change.
        const OnChanged onChanged = m_onChanged;
        onChanged(!m_value);
    }
}

void CompactSwitch::keyPressEvent(QKeyEvent *event)
{
    // Space (and Enter) flip the switch that has the keyboard focus, as a click does.
    const bool press = event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    if (!press || event->isAutoRepeat() || !m_onChanged) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
    const OnChanged onChanged = m_onChanged;
    onChanged(!m_value);
}

void CompactSwitch::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        updateCursor();
        update();
    }
    QWidget::changeEvent(event);
}

void CompactSwitch::updateCursor()
{
    setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

} // namespace vesk
