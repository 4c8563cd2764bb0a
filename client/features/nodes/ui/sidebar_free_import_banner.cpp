#include "client/features/nodes/ui/sidebar_free_import_banner.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace vesk {

SidebarFreeImportBanner::SidebarFreeImportBanner(
    ProviderContainer &container, std::function<void(qint64)> connect, QWidget *parent)
    : QFrame(parent)
    , m_container(container)
    , m_connect(std::move(connect))
    , m_text(new QLabel)
    , m_connectButton(new QPushButton)
    , m_dismiss(new QPushButton)
{
    setObjectName(QStringLiteral("sidebar-free-import-banner"));
    setStyleSheet(QStringLiteral("#sidebar-free-import-banner { background: rgba(59,130,246,0.12); "
                                 "border: 1px solid rgba(59,130,246,0.35); border-radius: 8px; }"));
    m_text->setObjectName(QStringLiteral("sidebar-free-import-text"));
    m_text->setWordWrap(true);
    m_connectButton->setObjectName(QStringLiteral("sidebar-free-import-connect"));
    m_dismiss->setObjectName(QStringLiteral("sidebar-free-import-dismiss"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 8, 8);
    row->addWidget(m_text, 1);
    row->addWidget(m_connectButton);
    row->addWidget(m_dismiss);

    const std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);
    QObject::connect(workflow.get(), &Notifier::changed, this, &SidebarFreeImportBanner::refresh);
    QObject::connect(m_dismiss, &QPushButton::clicked, this,
        [this] { m_container.read(sidebarFreeImportWorkflowProvider)->clear(); });
    QObject::connect(m_connectButton, &QPushButton::clicked, this, [this] {
        const auto id = m_container.read(sidebarFreeImportWorkflowProvider)->status().subscriptionId;
        if (id && m_connect) {
            m_connect(*id);
        }
    });
    QObject::connect(m_container.read(sidebarFreeImportProvider).get(), &Notifier::changed, this,
        [this] { QTimer::singleShot(0, this, &SidebarFreeImportBanner::consumeRequest); });
    QTimer::singleShot(0, this, &SidebarFreeImportBanner::consumeRequest);
    refresh();
}

void SidebarFreeImportBanner::consumeRequest()
{
    const auto pending = m_container.read(sidebarFreeImportProvider);
    const std::optional<SidebarFreeImportRequest> request = pending->value();
    if (!request) {
        return;
    }
    pending->setValue(std::nullopt);
    const std::shared_ptr<SidebarFreeImportWorkflow> workflow = m_container.read(sidebarFreeImportWorkflowProvider);
    // The workflow outlives the page; its status carries the outcome.
    QCoro::connect(workflow->start(*request), workflow.get(), [] {});
}

void SidebarFreeImportBanner::refresh()
{
    const SidebarFreeImportStatus status = m_container.read(sidebarFreeImportWorkflowProvider)->status();
    setVisible(status.phase != SidebarFreeImportPhase::idle);
    m_text->setText(sidebarFreeImportText(status));
    m_connectButton->setVisible(status.subscriptionId.has_value());
    m_connectButton->setText(AppI18n::pickCurrent(QStringLiteral("Connect"), QStringLiteral("连接")));
    m_dismiss->setText(AppI18n::pickCurrent(QStringLiteral("Dismiss"), QStringLiteral("关闭")));
}

void SidebarFreeImportBanner::changeEvent(QEvent *event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
}

} // namespace vesk
