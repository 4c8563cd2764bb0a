/*
 * Shows the state of the sidebar's free import as a banner with a text, a connect button and a
 * dismiss button. The workflow object read from the container holds all the state; the banner
 * keeps none and rebuilds what it shows in refresh(). That runs once at construction, on each
 * change the workflow reports, and when the language or parent changes.
 */
#include "client/features/nodes/ui/sidebar_free_import_banner.h"

#include "client/core/state/provider_container.h"
#include "client/features/connect/ui/subscription_connect_button.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QToolButton>

namespace vesk {

SidebarFreeImportBanner::SidebarFreeImportBanner(
    ProviderContainer &container, std::function<void(qint64)> connect, QWidget *parent)
    : QFrame(parent)
    , m_container(container)
    , m_connect(std::move(connect))
    , m_text(new QLabel)
    , m_connectHost(new QWidget)
    , m_dismiss(new QToolButton)
{
    setObjectName(QStringLiteral("sidebar-free-import-banner"));
    setStyleSheet(QStringLiteral("#sidebar-free-import-banner { background: rgba(59,130,246,0.12); "
                                 "border: 1px solid rgba(59,130,246,0.35); border-radius: 8px; }"));
    m_text->setObjectName(QStringLiteral("sidebar-free-import-text"));
    m_text->setWordWrap(true);
    m_connectHost->setObjectName(QStringLiteral("sidebar-free-import-connect"));
    // The host gets its layout now, while still empty, because refresh() adds the connect button
    // to it later.
    auto *hostRow = new QHBoxLayout(m_connectHost);
    hostRow->setContentsMargins(0, 0, 0, 0);
    m_dismiss->setObjectName(QStringLiteral("sidebar-free-import-dismiss"));
    m_dismiss->setAutoRaise(true);
    m_dismiss->setCursor(Qt::PointingHandCursor);
    m_dismiss->setIcon(AppIcons::icon(QStringLiteral("x"), AppPalette::color(AppPalette::textSecondary)));
    m_dismiss->setIconSize(QSize(14, 14));
    m_dismiss->setFixedSize(26, 26);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 8, 8);
    row->setSpacing(10);
    row->addWidget(m_text, 1);
    row->addWidget(m_connectHost, 0, Qt::AlignVCenter);
    row->addWidget(m_dismiss, 0, Qt::AlignVCenter);

    const std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);
    QObject::connect(workflow.get(), &Notifier::changed, this, &SidebarFreeImportBanner::refresh);
    // Dismissing clears the workflow and does not hide the banner here: visibility is decided in
    // refresh() alone, from the phase.
    QObject::connect(m_dismiss, &QToolButton::clicked, this,
        [this] { m_container.read(sidebarFreeImportWorkflowProvider)->clear(); });
    refresh();
}

void SidebarFreeImportBanner::refresh()
{
    // Language and parent events can still arrive after the container is disposed, and nothing may
    // be read from it then.
    if (m_container.isDisposed()) {
        return;
    }
    const SidebarFreeImportStatus status = m_container.read(sidebarFreeImportWorkflowProvider)->status();
    setVisible(status.phase != SidebarFreeImportPhase::idle);
    m_text->setText(sidebarFreeImportText(status));
    if (status.subscriptionId) {
        const qint64 id = *status.subscriptionId;
        // The button needs a subscription id, so it is made when the first one appears. Later
        // refreshes reuse it, and the host hides it while there is no id.
        if (!m_connectButton) {
            m_connectButton = new SubscriptionConnectButton(m_container, id, {}, true);
            m_connectHost->layout()->addWidget(m_connectButton);
        }
        m_connectButton->setSubscriptionId(id);
        // Set again on each refresh because the handler holds its id by value; the old one would
        // connect the previous subscription. An empty m_connect makes the press do nothing.
        m_connectButton->setOnPressed([this, id] {
            if (m_connect) {
                m_connect(id);
            }
        });
    }
    m_connectHost->setVisible(status.subscriptionId.has_value());
    const QString dismiss = vesk::tr(this, QStringLiteral("Dismiss"), QStringLiteral("关闭"));
    m_dismiss->setToolTip(dismiss);
    m_dismiss->setAccessibleName(dismiss);
}

void SidebarFreeImportBanner::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    // The dismiss label is translated for this widget, so it is looked up again when the language
    // changes or the banner moves to another parent.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        refresh();
    }
}

} // namespace vesk
