#pragma once

#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

class ProviderContainer;

// What the lifecycle asks of the services of later features: the power keeper, the usage recorder, the
// proxy core, the connection-resume store and the connection controller. Each is a seam that the app wires
// to the real service once that feature exists; an empty one does nothing (and counts as success).
struct LifecycleHooks {
    // Creates the network power keeper (reads its provider once).
    std::function<void(ProviderContainer &)> startNetworkPower;
    // Creates and starts the usage recorder (reads its provider once).
    std::function<void(ProviderContainer &)> startTrafficRecorder;

    // Whether the proxy core is connected or recovering (the update shutdown records it).
    std::function<bool(ProviderContainer &)> coreConnected;
    // Stops the proxy core (the shutdown step "proxy core").
    std::function<QCoro::Task<>(ProviderContainer &)> stopProxyCore;
    // Pins the connected value for the next start and writes the session record.
    std::function<QCoro::Task<>(ProviderContainer &, bool connected)> preserveConnectionForUpdate;
    // Completes when the connection-resume store's last queued write is done (the step "connection state").
    std::function<QCoro::Task<>(ProviderContainer &)> pendingConnectionWrite;

    // Tray selections: wait for the loaded list, take the first entry with the id and, when there is one,
    // make it the connection's exit or policy; nothing when no entry has the id.
    std::function<QCoro::Task<>(ProviderContainer &, qint64 id)> selectNode;
    std::function<QCoro::Task<>(ProviderContainer &, qint64 id)> selectNodeGroup;
    std::function<QCoro::Task<>(ProviderContainer &, qint64 id)> selectPolicy;
    std::function<QCoro::Task<>(ProviderContainer &)> connect;
    std::function<QCoro::Task<>(ProviderContainer &)> disconnect;
    // Stores the system-proxy switch and sets or clears the system proxy at once.
    std::function<QCoro::Task<>(ProviderContainer &, bool enabled)> setSystemProxyEnabled;
};

} // namespace vesk
