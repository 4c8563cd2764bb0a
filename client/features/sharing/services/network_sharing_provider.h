#pragma once

#include "client/core/state/provider.h"
#include "client/core/state/provider_container.h"
#include "client/features/sharing/services/network_sharing_service.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

namespace vesk {

// Where network sharing finds its programs and how often it refreshes. By default the tunnel core "vesk-share"
// and the service program "vesk-sharing-service" lie beside the running program (".exe" on Windows), the
// refresh runs every 8 seconds and the device is named by the host name. Tests override the provider.
struct SharingEnvironment {
    QString tunnelExecutable;
    QString serviceExecutable;
    std::chrono::milliseconds refreshInterval = std::chrono::seconds(8);
    QString deviceName;

    static SharingEnvironment current();
};

extern const Provider<SharingEnvironment> sharingEnvironmentProvider;

// The app's one network-sharing state. Created by its first reader (the power keeper's start and the start-up
// task "network sharing"): reads the credential store, the deployment service and the runner link once, wires
// the deployment service's hooks, stands in for the power keeper's sharing activity, and starts loading without
// waiting. Disposed with the container.
extern const Provider<network_sharing::NetworkSharingService> networkSharingProvider;

// Calls `ready` with the network-sharing state once the start-up task "network sharing" has made it: at once when
// it exists, else when the container reports it made; never while `context` is gone. Never makes the state
// itself, so that the pages that show sharing cannot start it ahead of its start-up task. GUI thread.
void whenNetworkSharingMade(ProviderContainer &container, QObject *context,
    std::function<void(std::shared_ptr<network_sharing::NetworkSharingService>)> ready);

// Whether the deployment page offers the "Local network" exit; always true.
extern const Provider<bool> networkSharingSupportedProvider;

} // namespace vesk
