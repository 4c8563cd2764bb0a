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
            const auto action = m_action;
            action();
        }
    });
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
    m_glyph->setGlyph(name, m_look.content);
}

void IconTextButton::setLabel(const QString &label)
{
    m_label->setText(label);
    m_label->setVisible(!label.isEmpty());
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

QSize IconTextButton::sizeHint() const
{
    const QSize inner = m_row->sizeHint();
    return { std::max(inner.width(), m_look.minSide), std::max(inner.height(), m_look.minSide) };
}

QSize IconTextButton::minimumSizeHint() const
{
    const QMargins p = m_look.padding;
    const int side = std::max(m_look.minSide, m_look.glyphSize + p.left() + p.right());
    return { side, std::max(m_look.minSide, m_look.glyphSize + p.top() + p.bottom()) };
}

void IconTextButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(isEnabled() ? 1.0 : 0.5);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(box, m_look.radius, m_look.radius);
    painter.fillPath(path, m_look.fill);
    if (m_look.border.alpha() > 0) {
        painter.setPen(QPen(m_look.border, 1));
        painter.drawPath(path);
    }
}

void IconTextButton::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::EnabledChange) {
        m_glyph->setGraphicsEffect(nullptr);
        const qreal opacity = isEnabled() ? 1.0 : 0.5;
        QColor content = m_look.content;
        content.setAlphaF(float(content.alphaF() * opacity));
        m_glyph->setGlyph(m_glyphName, content);
        m_label->setColor(content);
        update();
    }
    QAbstractButton::changeEvent(event);
}

void IconTextButton::refreshLook()
{
    m_row->setContentsMargins(m_look.padding);
    m_glyph->setFixedSize(m_look.glyphSize, m_look.glyphSize);
    m_glyph->setGlyph(m_glyphName, m_look.content);
    QFont font = AppTheme::makeFont(AppTheme::fontFamilies(), m_look.labelPixelSize, QFont::Medium);
    m_label->setFont(font);
    m_label->setMaxLines(m_look.maxLines);
    m_label->setColor(m_look.content);
    updateGeometry();
    update();
}

} // namespace vesk::dashboard
