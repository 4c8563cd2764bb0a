#pragma once

#include "client/features/deployment/models/deployment_records.h"
#include "client/shared/json.h"

#include <QString>
#include <QStringList>

// The tunnel core's configurations: the sharing tunnel to one server (reverse channel, probe path, health
// path, DNS and what remote devices may reach) and the SSH control forward through the physical adapter.
// Keys keep the order the core documents (ordered JSON). Pure, any thread.
namespace vesk::network_sharing {

// The physical adapter the tunnels leave through (the runner's "physicalNetwork").
struct SharingNetwork {
    QString name; // the socket interface of every outbound
    QString signature; // opaque; compared only to notice a change
    bool ipv4 = false;
    bool ipv6 = false;
    bool operator==(const SharingNetwork &) const = default;
};

// `lan`: the allowed subnets as parseSharingNetworks gave them (empty: LAN access off). `healthPort`: the
// tunnel's loopback health server; `localProbePort`: a free loopback port for the probe inbound.
Json buildSharingClientConfig(const deployment::DeploymentServer &server,
    const deployment::DeploymentNetworkShare &share, const SharingNetwork &network, const QStringList &lan,
    quint16 healthPort, quint16 localProbePort);

// A loopback listener on `port` forwarded to the server's SSH port through the physical adapter.
Json buildSharingControlConfig(const deployment::DeploymentServer &server, const SharingNetwork &network, quint16 port);

} // namespace vesk::network_sharing
