/*
 * Builds one server's sharing row and keeps it in step with two sources, the sharing service and
 * the deployment service. Either one's change signal runs sync(), which rewrites the texts, looks
 * up the current server record and then sets the switch. A toggle runs
 * setNodeSharingWithGuidance() and holds m_running until it ends, so signals arriving meanwhile
 * update the texts but not the switch. The factory at the end decides whether a card gets the row
 * at all.
 */
#include "client/features/sharing/ui/sharing_node_control.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/features/sharing/ui/sharing_controls.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_icons.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/theme/app_theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace vesk::network_sharing {

// `sharing` must not be null: the connections and the first sync() use it without a check. The
// labels and the switch get this widget as parent through the layouts.
SharingNodeControl::SharingNodeControl(
    std::shared_ptr<NetworkSharingService> sharing, deployment::DeploymentServer server, QWidget *parent)
    : QWidget(parent)
    , m_sharing(std::move(sharing))
    , m_server(std::move(server))
    , m_title(new QLabel)
    , m_status(new QLabel)
    , m_firewall(new QLabel)
    , m_switch(new CompactSwitch(false, {}))
{
    setObjectName(QStringLiteral("sharing-node-control-") + m_server.id);
    auto *icon = new QLabel;
    icon->setPixmap(AppIcons::pixmap(
        QStringLiteral("laptop"), AppPalette::color(AppPalette::textSecondary), 18, devicePixelRatioF()));
    const TextStyle title = AppTheme::dark().textStyle(TextRole::titleSmall);
    m_title->setFont(title.font);
    const TextStyle detail = AppTheme::dark().textStyle(TextRole::bodySmall);
    for (QLabel *label : { m_status, m_firewall }) {
        label->setFont(detail.font);
        label->setWordWrap(true);
    }
    m_status->setObjectName(QStringLiteral("sharing-node-status-") + m_server.id);
    m_status->setStyleSheet(QStringLiteral("color: %1;").arg(detail.color.name()));
    // Limits a long wrapped error to about three lines, so it cannot stretch the card: with a line
    // spacing of 16 the label is at most 50 pixels high.
    m_status->setMaximumHeight(QFontMetrics(detail.font).lineSpacing() * 3 + 2);
    m_firewall->setObjectName(QStringLiteral("sharing-node-firewall-") + m_server.id);
    m_firewall->setStyleSheet(QStringLiteral("color: %1;").arg(AppPalette::color(AppPalette::warning).name()));
    m_switch->setObjectName(QStringLiteral("sharing-node-") + m_server.id);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_title);
    texts->addWidget(m_status);
    texts->addWidget(m_firewall);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(10);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
    row->addWidget(m_switch, 0, Qt::AlignVCenter);

    QPointer<SharingNodeControl> self(this);
    // Shows the choice immediately and locks the switch. The closing sync() puts back whatever the
    // service reports, which undoes the choice after a refusal, a cancel or a failure.
    m_switch->setOnChanged([self](bool value) {
        if (!self || self->m_running) {
            return;
        }
        self->m_running = true;
        self->m_switch->setValue(value);
        self->m_switch->setEnabled(false);
        // The server is passed by value, so a sync() that replaces m_server during the wait does
        // not alter the running action.
        QCoro::connect(setNodeSharingWithGuidance(self, self->m_sharing, self->m_server, value), self.data(), [self] {
            if (self) {
                self->m_running = false;
                self->sync();
            }
        });
    });
    // Both signals are needed: channel state, errors and the node's on/off state come from the
    // sharing service, while ports, shares and the busy server come from the deployment service.
    connect(m_sharing.get(), &Notifier::changed, this, &SharingNodeControl::sync);
    connect(m_sharing->deployment().get(), &deployment::DeploymentService::changed, this, &SharingNodeControl::sync);
    sync();
}

// An error for this server wins over everything else, even while sharing is off. The channel state
// is shown only when sharing is on; otherwise the text points to the switch that has to come
// first.
QString SharingNodeControl::statusText() const
{
    QString status;
    if (const std::optional<QString> error = m_sharing->errorFor(m_server.id)) {
        status = *error;
    } else if (m_sharing->enabled()) {
        status = sharingStateLabel(this, m_sharing->stateFor(m_server.id));
    } else {
        status = vesk::tr(this, QStringLiteral("Enable local network sharing using the bottom-left switch"),
            QStringLiteral("请先开启左下角“共享本机网络”开关"));
    }
    return m_sharing->deviceName() + QStringLiteral(" · ") + status;
}

void SharingNodeControl::sync()
{
    m_title->setText(vesk::tr(this, QStringLiteral("Connect this computer’s network"), QStringLiteral("连接本机网络")));
    m_status->setText(statusText());
    // The record the card was built with is replaced on every deployment change (the page rebuilds its cards);
    // the live one decides the hint.
    std::optional<qint64> sharePort;
    // If the server is no longer listed, m_server keeps its last record and sharePort stays empty,
    // which hides the hint.
    for (const auto &server : m_sharing->deployment()->servers()) {
        if (server.id != m_server.id) {
            continue;
        }
        m_server = server;
        for (const auto &share : server.networkShares) {
            // The test for an empty id keeps a device without an id from matching a share whose id
            // is empty too. The first matching share decides the port.
            if (share.deviceId == m_sharing->deviceId() && !m_sharing->deviceId().isEmpty()) {
                sharePort = share.port;
                break;
            }
        }
    }
    // With the node on 443 and this device's share on 8443 the hint names 8443; with both on 443,
    // or with no share for this device, it stays hidden.
    const bool hint = sharePort && *sharePort != m_server.port;
    m_firewall->setVisible(hint);
    if (hint) {
        m_firewall->setText(vesk::tr(this, QStringLiteral("Allow TCP port {port} in the node’s cloud firewall"),
            QStringLiteral("请放行节点云安全组 TCP {port} 端口"))
                                .replace(QStringLiteral("{port}"), QString::number(*sharePort)));
    }
    if (!m_running) {
        m_switch->setValue(m_sharing->nodeEnabled(m_server.id));
        // A deployment operation on any server locks this switch, not just one on its own server.
        // Unlike the footer's switch, a busy sharing service blocks both directions here.
        m_switch->setEnabled(
            !m_sharing->loading() && !m_sharing->busy() && !m_sharing->deployment()->busyServerId().has_value());
    }
}

void SharingNodeControl::changeEvent(QEvent *event)
{
    // The texts are chosen with this widget as context, so they are set again when it moves to
    // another parent.
    if (event->type() == QEvent::LanguageChange || event->type() == QEvent::ParentChange) {
        sync();
    }
    QWidget::changeEvent(event);
}

// Returns the row without a parent, so the caller has to place it in a layout or delete it. Null
// means that the card is shown without the row.
QWidget *sharingNodeControl(ProviderContainer &container, const deployment::DeploymentServer &server)
{
    try {
        // Made by the start-up task "network sharing" only: before it the card has no switch, and the page
        // rebuilds when the sharing view reports the state made.
        std::shared_ptr<NetworkSharingService> sharing = container.existing(networkSharingProvider);
        if (!sharing) {
            return nullptr;
        }
        return new SharingNodeControl(std::move(sharing), server);
    } catch (const std::exception &error) {
        // A failure while reading the provider or building the row is logged and costs the card
        // only this row; the exception does not reach the page.
        ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("sharing"),
            QStringLiteral("The sharing control is unavailable: ") + QString::fromUtf8(error.what()));
        return nullptr;
    }
}

} // namespace vesk::network_sharing
