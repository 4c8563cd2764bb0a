#pragma once

#include "client/core/async/clock.h"
#include "client/core/async/generation.h"
#include "client/core/mihomo/health/connection_health_monitor.h"
#include "client/core/mihomo/health/proxy_egress_target.h"
#include "client/core/mihomo/health/proxy_traffic_activity.h"
#include "client/core/mihomo/mihomo_process_runtime.h"
#include "client/core/mihomo/state/mihomo_state.h"
#include "client/core/mihomo/state/traffic_stats.h"
#include "client/core/mihomo/value_feed.h"
#include "client/platform/tun_guard.h"
#include "client/shared/json.h"

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vesk {

class MihomoControllerApi;
class TrafficStream;

// What the bridge needs of its health monitor: started at the end of every successful start, hot update,
// selection and verification; stopped (and waited for) before each of them and before every stop.
class BridgeHealthMonitor {
public:
    virtual ~BridgeHealthMonitor() = default;
    virtual void start() = 0;
    // Completes once a running check has ended.
    virtual QCoro::Task<> stop() = 0;
    // The core ended by itself: a check now (after the running one, if any); nothing while stopped.
    virtual QCoro::Task<> checkAtOnce() = 0;
};

// Memory of the proxy egress checks, reset whenever the exit may have changed.
struct EgressMemory {
    // When the egress was last proven or probed, and on which path.
    std::optional<QDateTime> lastCheckAt;
    std::optional<QString> lastPathKey;
    // The last probe failed and no proof came since.
    bool failing = false;
    // The last traffic-counter observation.
    ProxyTrafficActivity traffic;

    void reset() { *this = EgressMemory(); }
};

// What a start asks its caller when the core could not bind an address (MihomoBridge::start): whether the caller
// picked that address itself, and a configuration with another port in its place.
struct TakenAddressHandler {
    std::function<bool(const QString &address)> picked;
    std::function<QString(const QString &address)> replace;
    explicit operator bool() const { return picked && replace; }
};

// The one owner of the running proxy core. Starts it with a complete configuration (JSON text), waits until its
// listeners and controller answer and the requested TUN state holds, sets the runner's TUN guard to match,
// follows the live traffic, restarts, hot-updates and stops; on a fatal failure it cleans up and leaves an error
// state, keeping the kill switch's block when it was raised. A core that ends by itself while connected is
// checked and restarted at once; one that keeps ending ends the connection. Event-loop thread. Callers
// serialise start, restart and stop; a generation counter makes waiting operations drop effects that a newer
// start, stop or update superseded (a start overtaken by a stop publishes nothing and raises).
class MihomoBridge : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::shared_ptr<MihomoControllerApi> api;
        LogRecorder log;
        // The runner link (TUN guard and the core's hand-over); required, and must outlive the bridge.
        BinaryMessenger *messenger = nullptr;
        std::function<QCoro::Task<>()> disableSystemProxy {};
        // The system proxy's check of what it applied, with its repair switch; empty when there is none.
        std::function<QCoro::Task<>(bool repair)> verifySystemProxy {};
        // Reads the stored kill-switch setting afresh at every call.
        std::function<bool()> killSwitchEnabled {};
        // The core process's settings (see MihomoProcessRuntime::Options); empty means the real ones.
        std::function<std::optional<QString>()> findExecutable {};
        QString workingFolder {};
        std::function<QCoro::Task<>(QString folder)> prepareFolder {};
        // Readiness: this many checks this far apart.
        int readinessRounds = 48;
        std::chrono::milliseconds readinessInterval { 250 };
        Clock *clock = nullptr;
        // The health monitor's time and waits; by default `clock`.
        Clock *healthClock = nullptr;
        std::chrono::milliseconds healthInterval { std::chrono::seconds(30) };
        // A core that ends by itself more often than this within coreExitWindow (health clock) is not
        // restarted again: the connection ends with "Mihomo 内核反复退出".
        int coreExitLimit = 3;
        std::chrono::milliseconds coreExitWindow { std::chrono::minutes(2) };
        // Egress re-probe after a success, and after a failure.
        std::chrono::milliseconds egressProbeInterval { std::chrono::seconds(300) };
        std::chrono::milliseconds egressRetryInterval { std::chrono::seconds(30) };
        // A system-proxy clean-up that failed (a full disk, say) is tried again this often, and at the next
        // change of the connection state, until it succeeds or a new start takes the proxy over.
        std::chrono::milliseconds proxyCleanupRetryInterval { std::chrono::seconds(3) };
    };

    explicit MihomoBridge(Options options, QObject *parent = nullptr);
    ~MihomoBridge() override;

    // The connection state and the latest live traffic sample; both notify on every assignment.
    ValueFeed<MihomoState> &state() { return m_state; }
    ValueFeed<TrafficStats> &traffic() { return m_traffic; }

    // Starts the core with `config` and reaches `connected`; on failure cleans up, sets `error` and raises.
    // With the kill switch on, the block-all guard is raised before the core starts. A stop or newer start that
    // comes in meanwhile wins: this start then publishes nothing, starts no monitor or stream, and raises
    // MihomoStartException.
    //
    // A port the caller picked for itself can be taken by another program between the pick and the core's bind.
    // When the core reports an address it could not bind that the caller says it picked, the caller gives a
    // configuration with another port in its place: the core is started again with it, still `connecting`, at
    // most kTakenAddressRetries times; when a picked port is taken once more after that, the start fails saying
    // that Vesk could not find a free local port. An address the caller did not pick fails the start with the
    // core's own report (a port in use by another program).
    using TakenAddressHandler = vesk::TakenAddressHandler;
    static constexpr int kTakenAddressRetries = 3;
    QCoro::Task<> start(QString config, TakenAddressHandler onTakenAddress = {});
    // Stops everything in order (health monitor, system proxy, traffic, core, guard) and always ends in
    // `disconnected`; a failure of the system proxy or the core is raised afterwards.
    QCoro::Task<> stop();
    QCoro::Task<> restart(QString config, TakenAddressHandler onTakenAddress = {});
    // Re-applies the guard after the kill-switch setting changed.
    QCoro::Task<> refreshProtection();
    // Stops the health monitor and the traffic stream; a running core is left to the shutdown's stop.
    void dispose();

    // Switches the "Proxy" selector to `member`; raises the controller's failure.
    QCoro::Task<> selectProxy(QString member);
    // Delay in ms of the current exit through "Proxy", or -1 (no core, or no usable answer).
    QCoro::Task<int> verifySelectedConnection();
    // Applies a changed configuration without restarting the core; on failure the connection ends with
    // `error` and the failure is raised. MihomoException when not connected or recovering.
    QCoro::Task<> updateConfig(QString config);
    // Puts new process-rule lines into the running configuration. When the core refuses them, the previous
    // configuration is restored and reloaded, the connection stays, and the failure is raised.
    QCoro::Task<> updateProcessRules(QStringList lines);
    // The controller's "proxies" map.
    QCoro::Task<Json> getProxies();
    // The core executable's path, or none.
    std::optional<QString> executablePath();

    // Set by the connection controller before a start: receives member delays an egress check measured.
    std::function<QCoro::Task<>(QMap<QString, int> delays, QString testUrl)> onGroupDelayResults;

    // --- For the health monitor and its repair ---
    // Replaces the monitor the bridge would make on first use.
    void setHealthMonitor(std::shared_ptr<BridgeHealthMonitor> monitor)
    {
        m_health = std::move(monitor);
        m_ownMonitor = nullptr;
    }
    MihomoProcessRuntime &runtime() { return *m_runtime; }
    MihomoControllerApi &api() { return *m_api; }
    WindowsTunGuard &tunGuard() { return m_tunGuard; }
    const std::optional<QString> &currentConfig() const { return m_currentConfig; }
    Generation::Token generation() const { return m_generation.current(); }
    // Selections made through the controller during this run, in the order made.
    const std::vector<std::pair<QString, QString>> &selections() const { return m_selections; }
    EgressMemory &egress() { return m_egress; }
    bool trafficStreamActive() const { return m_trafficStreamActive; }
    bool guardBlocking() const { return m_guardBlocking; }
    bool killSwitchEnabled() const;
    const std::function<QCoro::Task<>(bool repair)> &verifySystemProxy() const { return m_options.verifySystemProxy; }
    // Assigns a state, logging a change of status or error text in category "connection".
    void setState(MihomoState state);
    // Logs a health event (WARNING, category "connection").
    void recordHealth(const QString &text);
    // Waits until the core is ready for `config`; returns its version. MihomoStartException otherwise.
    QCoro::Task<QString> waitUntilReady(QString config);
    // Sets the runner's guard for `config`.
    QCoro::Task<> syncTunGuard(QString config);
    void logGuardReply(const QString &what, const std::optional<QString> &said) const;
    // Fatal clean-up after `error`; `fromMonitor` skips stopping the monitor (it is the caller).
    QCoro::Task<> configurationFailed(std::exception_ptr error, bool fromMonitor = false);
    void startTrafficStream();
    void stopTrafficStream();

    // One health check of the running connection (nothing to check without a configuration). Raises
    // ConnectionHealthException (ConnectionEgressException for a failed egress) or the controller's failure.
    QCoro::Task<> checkHealth();
    // One repair after `failure`: re-applies the system proxy, checks again, and restarts the core with the same
    // configuration and selections when that is not enough. Ends quietly once `isCurrent` turns false.
    QCoro::Task<> recoverConnection(std::exception_ptr failure, ConnectionHealthMonitor::IsCurrent isCurrent);
    // Whether the connections report proves new download through the target's exit since the last check.
    QCoro::Task<bool> receivedProxyTraffic(ProxyEgressTarget target, ConnectionHealthMonitor::IsCurrent isCurrent);
    // The monitor made on first use (none while a test installed its own).
    ConnectionHealthMonitor *connectionHealthMonitor() const { return m_ownMonitor; }

private:
    QCoro::Task<> checkEgress(Json config, Json proxies, ConnectionHealthMonitor::IsCurrent isCurrent);
    std::shared_ptr<BridgeHealthMonitor> makeHealthMonitor();
    QDateTime healthNow() const;

    QCoro::Task<> stopHealth();
    void startHealth();
    // Connected or recovering: no start, stop or fatal clean-up owns the core.
    bool connectionUp() const;
    void checkHealthAtOnce();
    void onCoreExited(qint64 pid);
    // Exits of the core within the exit window, counted while connected.
    int recentCoreExits();
    // A start overtaken by a stop: what it set up after that stop's clean-up goes as well.
    QCoro::Task<> undoOvertakenStart();
    void setSelection(const QString &group, const QString &member);
    QCoro::Task<> hotUpdate(QString config, std::optional<QString> restoreOnFailure);
    QCoro::Task<> sleep();
    // The system proxy's clean-up: `failure` (none on success) decides whether it is tried again.
    void noteProxyCleanup(const std::exception_ptr &failure);
    void retryProxyCleanup();
    QCoro::Task<> runProxyCleanupRetry();

    Options m_options;
    std::shared_ptr<MihomoControllerApi> m_api;
    std::unique_ptr<MihomoProcessRuntime> m_runtime;
    WindowsTunGuard m_tunGuard;
    std::shared_ptr<BridgeHealthMonitor> m_health;
    ValueFeed<MihomoState> m_state;
    ValueFeed<TrafficStats> m_traffic;
    std::optional<QString> m_currentConfig;
    Generation m_generation;
    // The generation the latest stop began.
    Generation::Token m_stopGeneration = 0;
    std::deque<QDateTime> m_coreExits;
    bool m_guardBlocking = false;
    bool m_trafficStreamActive = false;
    Generation m_trafficGeneration;
    std::unique_ptr<TrafficStream> m_trafficStream;
    std::vector<std::pair<QString, QString>> m_selections;
    EgressMemory m_egress;
    ConnectionHealthMonitor *m_ownMonitor = nullptr;
    bool m_disposed = false;
    // A clean-up of the system proxy failed and is tried again (timer, next state change).
    bool m_proxyCleanupPending = false;
    bool m_proxyCleanupRunning = false;
    QString m_proxyCleanupFailure;
    QTimer m_proxyCleanupTimer;
};

// The "tun" map a configuration asks for (empty when it has none or is not a JSON object).
Json requestedTun(const QString &config);

} // namespace vesk
