#pragma once

#include "client/core/async/serial_queue.h"
#include "client/features/deployment/services/deployment_service.h"
#include "client/features/sharing/services/sharing_background_service.h"
#include "client/features/sharing/services/sharing_runtime.h"
#include "client/platform/power/network_power_keeper.h"

#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

// The app's one network-sharing state: the settings (stored whole in the credential store), the tunnels it keeps
// running and probes every refresh interval (in the app, or through the sharing service in service mode), a channel
// state and an error text per server, and the deployment service's two hooks (the control connector while sharing
// is on, and the check before a link exits through this device). Event-loop thread only; no locks: a generation
// counter voids work in flight, `busy` guards the user's operations, one refresh pass runs at a time, and persist
// steps run one after another. Own it with a std::shared_ptr (running work keeps it alive).
namespace vesk::network_sharing {

enum class SharingChannelState { off, connecting, online, offline };

class NetworkSharingService : public NetworkSharingActivity,
                              public std::enable_shared_from_this<NetworkSharingService> {
    Q_OBJECT
public:
    using ReadText = std::function<QCoro::Task<std::optional<QString>>()>;
    using WriteText = std::function<QCoro::Task<>(QString)>;
    using ReadDeviceId = std::function<QCoro::Task<QString>()>;

    struct Dependencies {
        std::shared_ptr<deployment::DeploymentService> deployment;
        std::shared_ptr<SharingRuntime> runtime;
        std::shared_ptr<SharingBackgroundService> background;
        ReadText readSettings;
        WriteText writeSettings;
        ReadDeviceId readDeviceId;
        QString deviceName;
        std::chrono::milliseconds refreshInterval = std::chrono::seconds(8);
    };

    explicit NetworkSharingService(Dependencies dependencies);
    ~NetworkSharingService() override;

    // ---- state ----
    const QString &deviceId() const { return m_deviceId; }
    const QString &deviceName() const { return m_deviceName; }
    bool enabled() const override { return m_enabled; }
    bool allowLan() const { return m_allowLan; }
    const QString &lanNetworks() const { return m_lanNetworks; }
    const QStringList &servers() const { return m_servers; }
    bool serviceMode() const { return m_serviceMode; }
    bool serviceSupported() const { return m_serviceSupported; }
    bool serviceFault() const { return m_serviceFault; }
    bool loading() const { return m_loading; }
    bool busy() const { return m_busy; }
    // A refresh pass runs.
    bool refreshing() const { return m_refreshing; }
    const std::optional<QString> &error() const { return m_error; }
    const QString &interfaceName() const { return m_interfaceName; }
    bool isShuttingDown() const { return m_shuttingDown; }
    bool isDisposed() const { return m_disposed; }
    const std::shared_ptr<deployment::DeploymentService> &deployment() const { return m_deployment; }

    // ---- queries ----
    bool nodeEnabled(const QString &serverId) const { return m_servers.contains(serverId); }
    SharingChannelState stateFor(const QString &serverId) const;
    std::optional<QString> errorFor(const QString &serverId) const;
    // May a link of this server exit through `deviceId` now?
    bool canUse(const QString &serverId, const QString &deviceId) const;
    int onlineCount() const;
    bool hasUsableLocalSharingLink() const;
    // What "configure" sends the service: the settings and one tunnel descriptor per connected server.
    Json serviceSettings() const;

    // ---- operations (refused ones return at once and change nothing) ----
    QCoro::Task<> load();
    QCoro::Task<> refresh();
    QCoro::Task<> setEnabled(bool value);
    QCoro::Task<> setNodeEnabled(QString serverId, bool value);
    QCoro::Task<> setLanAccess(bool allow, QString text);
    QCoro::Task<> setServiceMode(bool value);
    // Ends the app's tunnels for the exit; the stored record keeps "enabled" and the service is not contacted.
    QCoro::Task<> shutdown();
    void dispose();

    // The stored record's JSON text from the current values.
    QString storedText() const;

private:
    using Tunnels = std::map<QString, std::shared_ptr<SharingTunnel>>;

    void notify();
    // Why operations are refused after a failed load.
    QString faultText() const;
    void setControlConnector(bool on);
    QCoro::Task<> stopTunnel(QString serverId);
    QCoro::Task<> stopAll();
    QCoro::Task<> persist();
    QCoro::Task<> serverStep(QString serverId, quint64 generation, SharingNetwork network, QStringList lan);
    bool stepGuard(const QString &serverId, quint64 generation) const;
    QCoro::Task<> loadSteps();
    void adoptServiceSettings(const Json &status);
    void applyServiceStatus(const Json &status);
    void deploymentChanged();
    void watchTunnel(const std::shared_ptr<SharingTunnel> &tunnel);

    std::shared_ptr<deployment::DeploymentService> m_deployment;
    std::shared_ptr<SharingRuntime> m_runtime;
    std::shared_ptr<SharingBackgroundService> m_background;
    ReadText m_readSettings;
    WriteText m_writeSettings;
    ReadDeviceId m_readDeviceId;

    QString m_deviceId;
    QString m_deviceName;
    bool m_enabled = false;
    bool m_allowLan = false;
    QString m_lanNetworks;
    QStringList m_servers;
    bool m_serviceMode = false;
    bool m_serviceSupported = true;
    bool m_serviceFault = false;
    // The load failed because the system has no credential store.
    bool m_noCredentialStore = false;
    bool m_loading = true;
    bool m_busy = false;
    std::optional<QString> m_error;
    QString m_interfaceName;
    Tunnels m_tunnels;
    std::map<QString, SharingChannelState> m_states;
    std::map<QString, QString> m_nodeErrors;
    quint64 m_generation = 0;
    bool m_refreshing = false;
    bool m_disposed = false;
    bool m_shuttingDown = false;
    QString m_networkSignature;
    bool m_runtimeEnabled = false; // the runner exempts the core for this run
    SerialQueue m_persistQueue;
    QTimer m_refreshTimer;
};

// The message a view shows for a failure: a state or format error's own, or the credential store's notice when the
// system has none, else "Network sharing failed. Please retry."
QString sharingFailureMessage(const std::exception_ptr &error);

} // namespace vesk::network_sharing
