/*
 * Provides a one-line footer with a label and a switch that is created off, plus a service whose
 * shutdown just sets a flag. The footer looks up its label text at construction and again when its
 * language or parent changes. It paints nothing itself but a one-pixel line along its top edge.
 */
#include "client/app/placeholders/network_sharing.h"

#include "client/app/components/compact_switch.h"
#include "client/app/components/desktop_locale_scope.h"
#include "client/app/components/overflow_tooltip_text.h"
#include "client/app/theme/app_palette.h"
#include "client/app/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>

namespace vesk {

QCoro::Task<> NetworkSharingService::shutdown()
{
    // The body never suspends, so the flag is already set when the call returns.
    m_shuttingDown = true;
    co_return;
}

NetworkSharingFooter::NetworkSharingFooter(QWidget *parent)
    : QWidget(parent)
    , m_label(new OverflowTooltipText)
    , m_switch(new CompactSwitch(false, {}))
{
    setObjectName(QStringLiteral("network-sharing-footer"));
    const TextStyle style = AppTheme::dark().textStyle(TextRole::itemText);
    m_label->setFont(style.font);
    m_label->setColor(style.color);
    m_switch->setObjectName(QStringLiteral("network-sharing-switch"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 10, 10);
    row->setSpacing(6);
    // Stretch 1 gives the label the spare width and pushes the switch to the far end of the row.
    row->addWidget(m_label, 1);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);
    retranslate();
}

void NetworkSharingFooter::changeEvent(QEvent *event)
{
    // The text is resolved for this widget, and moving under another parent can change the
    // language in force.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        retranslate();
    }
    QWidget::changeEvent(event);
}

void NetworkSharingFooter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(QRect(0, 0, width(), 1), AppPalette::color(AppPalette::hairline));
}

void NetworkSharingFooter::retranslate()
{
    m_label->setText(vesk::tr(this, QStringLiteral("LAN sharing"), QStringLiteral("局域网共享")));
}

} // namespace vesk
