#pragma once

#include "client/features/deployment/models/deployment_records.h"

#include <QWidget>

#include <memory>

class QLabel;

namespace vesk {
class CompactSwitch;
class ProviderContainer;
} // namespace vesk

namespace vesk::deployment {
class DeploymentService;
}

namespace vesk::network_sharing {

class NetworkSharingService;

// The row "Connect this computer's network" of one server card: this device's name and the server's channel state
// (or its error), the cloud-firewall hint when this device's share uses another port than the node, and the switch
// "sharing-node-<server id>". Follows the sharing state and the deployment service; GUI thread.
class SharingNodeControl : public QWidget {
    Q_OBJECT
public:
    SharingNodeControl(
        std::shared_ptr<NetworkSharingService> sharing, deployment::DeploymentServer server, QWidget *parent = nullptr);

    QString statusText() const;

protected:
    void changeEvent(QEvent *event) override;

private:
    void sync();

    std::shared_ptr<NetworkSharingService> m_sharing;
    deployment::DeploymentServer m_server;
    QLabel *m_title;
    QLabel *m_status;
    QLabel *m_firewall;
    CompactSwitch *m_switch;
    bool m_running = false;
};

// The control for a server card of the deployment page; null when network sharing cannot be read.
QWidget *sharingNodeControl(ProviderContainer &container, const deployment::DeploymentServer &server);

} // namespace vesk::network_sharing
