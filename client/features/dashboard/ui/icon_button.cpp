/*
 * Implements a small button composed of child widgets: a glyph or spinner, then an optional label,
 * in one row. The button paints just its own background and outline, while the children draw the
 * content in colours pushed to them. Setting an action enables the button, and the resulting
 * EnabledChange event recolours the children. Changing the look goes through refreshLook(), which
 * applies it to the row, glyph and label.
 */
#include "client/features/dashboard/ui/icon_button.h"

#include "client/features/dashboard/ui/glyph.h"
#include "client/ui/components/busy_indicator.h"
#include "client/ui/components/overflow_tooltip_text.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace vesk::dashboard {

IconTextButton::IconTextButton(const Look &look, QWidget *parent)
    : QAbstractButton(parent)
    , m_look(look)
    , m_row(new QHBoxLayout(this))
    , m_glyph(new GlyphView(QString(), look.content, look.glyphSize))
    , m_spinner(new BusyIndicator(look.spinnerSize, 2, look.content))
    , m_label(new OverflowTooltipText)
{
    setCursor(Qt::PointingHandCursor);
    // The label must not take the mouse, or presses on the text would not reach the button.
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_row->setSpacing(4);
    m_row->addWidget(m_glyph, 0, Qt::AlignVCenter);
    m_row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    m_row->addWidget(m_label, 1);
    m_spinner->hide();
    m_label->hide();
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action) {
            // Works on a copy, so the action may call setAction() on this same button without
            // destroying the function that is running.
            const auto action = m_action;
            action();
        }
    });
    // No action is set yet, so the button starts disabled. It comes before refreshLook(), which
    // picks colours by the enabled state.
    setEnabled(false);
    refreshLook();
}

void IconTextButton::setLook(const Look &look)
{
    m_look = look;
    refreshLook();
}

void IconTextButton::setGlyph(const QString &name)
{
    m_glyphName = name;
    m_glyph->setGlyph(name, contentColor());
}

void IconTextButton::setLabel(const QString &label)
{
    m_label->setText(label);
    m_label->setVisible(!label.isEmpty());
    // The base class text isn't painted, as paintEvent() is overridden, but Qt uses it as the
    // button's accessible name.
    setText(label);
    updateGeometry();
}

QString IconTextButton::label() const
{
    return m_label->text();
}

void IconTextButton::setBusy(bool busy)
{
    m_busy = busy;
    m_glyph->setVisible(!busy);
    m_spinner->setVisible(busy);
}

void IconTextButton::setAction(std::function<void()> action)
{
    m_action = std::move(action);
    setEnabled(bool(m_action));
    setCursor(m_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// The row's hint already includes the padding; minSide keeps a button with just a glyph from
// getting too small.
QSize IconTextButton::sizeHint() const
{
    const QSize inner = m_row->sizeHint();
    return { std::max(inner.width(), m_look.minSide), std::max(inner.height(), m_look.minSide) };
}

// Leaves the label out, so a layout may squeeze it until it is elided. With the default look the
// width is max(26, 12 + 8 + 8) = 28 and the height max(26, 12 + 4 + 4) = 26.
QSize IconTextButton::minimumSizeHint() const
{
    const QMargins p = m_look.padding;
    const int side = std::max(m_look.minSide, m_look.glyphSize + p.left() + p.right());
    return { side, std::max(m_look.minSide, m_look.glyphSize + p.top() + p.bottom()) };
}

QColor IconTextButton::contentColor() const
{
    return isEnabled() ? m_look.content : AppPalette::color(AppPalette::textMuted);
}

void IconTextButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset centres the 1 px outline on whole pixels, which keeps it sharp and
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, m_look.radius, m_look.radius);
    // Disabled, it looks as the theme's disabled buttons do: no fill, a faint outline and grey content.
    if (isEnabled()) {
        painter.fillPath(path, m_look.fill);
    }
    // A fully transparent border colour means no outline, whether the button is enabled or
    // disabled.
    if (m_look.border.alpha() > 0) {
        painter.setPen(QPen(isEnabled() ? m_look.border : AppPalette::color(AppPalette::hairline), 1));
        painter.drawPath(path);
    }
}

void IconTextButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        m_glyph->setGraphicsEffect(nullptr);
        // The children keep their own colours, so a change of the enabled state has to be handed
        // to them.
        m_glyph->setGlyph(m_glyphName, contentColor());
        m_label->setColor(contentColor());
        update();
    }
    QAbstractButton::changeEvent(event);
}

void IconTextButton::refreshLook()
{
    m_row->setContentsMargins(m_look.padding);
    m_glyph->setFixedSize(m_look.glyphSize, m_look.glyphSize);
    m_glyph->setGlyph(m_glyphName, contentColor());
    QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), m_look.labelPixelSize, QFont::Medium);
    m_label->setFont(font);
    m_label->setMaxLines(m_look.maxLines);
    m_label->setColor(contentColor());
    updateGeometry();
    update();
}

} // namespace vesk::dashboard
