// The bridge's side of connection health: its check, its repair, the egress proof, and the monitor's wiring to
// the connection state.

#include "client/core/mihomo/mihomo_bridge.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/core_config_file.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/core/mihomo/proxy_egress_probe.h"
#include "client/core/mihomo/state/core_checks.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/shared/json_text.h"

#include <QPointer>

#include <utility>

namespace vesk {

namespace {

// Stream-limit reports within the runtime's window that mean the core is exhausted rather than the exit dead.
constexpr int kStreamLimitReports = 8;

// Text that does not parse, or parses to something other than an object, gives an empty object.
// Callers can then ask for keys straight away: "[1]" behaves like a configuration with no
// settings.
Json decodeConfig(const QString &config)
{
    Json decoded = tryParseJsonText(toUtf8(config)).value_or(Json(Json::value_t::discarded));
    return decoded.is_object() ? decoded : Json::object();
}

// True only for an object whose "enable" is the boolean true. A missing block, the number 1 or the
// string "true" counts as off.
bool enabledTun(const Json &value)
{
    if (!value.is_object()) {
        return false;
    }
    const auto enable = value.find("enable");
    return enable != value.end() && enable->is_boolean() && enable->get<bool>();
}

// Hands the bridge's start and stop calls to the generic monitor it owns.
class OwnHealthMonitor final : public BridgeHealthMonitor {
public:
    explicit OwnHealthMonitor(ConnectionHealthMonitor::Options options)
        : m_monitor(std::make_unique<ConnectionHealthMonitor>(std::move(options)))
    { }
    ~OwnHealthMonitor() override
    {
        // N.B. a check may still be suspended inside the monitor: it resumes later and finds the monitor gone.
        m_monitor.release()->deleteLater();
    }
    void start() override { m_monitor->start(); }
    QCoro::Task<> stop() override { return m_monitor->stop(); }
    QCoro::Task<> checkAtOnce() override { return m_monitor->checkAtOnce(); }
    ConnectionHealthMonitor *monitor() const { return m_monitor.get(); }

private:
    // The destructor gives up this ownership and leaves deletion to the event loop, so the
    // unique_ptr does not delete the monitor there.
    std::unique_ptr<ConnectionHealthMonitor> m_monitor;
};

} // namespace

// Reads the clock that makeHealthMonitor also hands to the monitor, so probe intervals and check
// intervals share one time base.
QDateTime MihomoBridge::healthNow() const
{
    return m_options.healthClock->nowUtc();
}

// The callbacks hold a QPointer instead of `this`, because the monitor is deleted later through
// the event loop and may outlive the bridge. A callback that finds the bridge gone does nothing.
std::shared_ptr<BridgeHealthMonitor> MihomoBridge::makeHealthMonitor()
{
    QPointer<MihomoBridge> self(this);
    ConnectionHealthMonitor::Options options;
    options.clock = m_options.healthClock;
    options.interval = m_options.healthInterval;
    options.check = [self]() -> QCoro::Task<> {
        if (self) {
            co_await self->checkHealth();
        }
    };
    options.recover
        = [self](std::exception_ptr failure, ConnectionHealthMonitor::IsCurrent isCurrent) -> QCoro::Task<> {
        if (self) {
            // N.B. tasks are bound before they are awaited: GCC 12 mishandles argument objects inside co_await.
            QCoro::Task<> repairing = self->recoverConnection(std::move(failure), std::move(isCurrent));
            co_await std::move(repairing);
        }
    };
    // Publishes a failure as the recovering state. A different message while already recovering
    // still passes and replaces the old one, and egressFailed is worked out anew from that
    // failure.
    options.onFailure = [self](std::exception_ptr failure) {
        if (!self) {
            return;
        }
        const QString text = errorText(failure);
        const MihomoState &state = self->m_state.value();
        if (state.status() == MihomoStatus::recovering && state.errorMessage() == text) {
            return; // a repeated failure is reported once
        }
        self->recordHealth(text);
        self->setState(state.copyWith(
            { .status = MihomoStatus::recovering, .errorMessage = text, .egressFailed = isConnectionEgressFailure(failure) }));
    };
    options.onRecovered = [self] {
        // Only a state still marked recovering turns into connected; a status set by something
        // else in the meantime is left alone.
        if (!self || self->m_state.value().status() != MihomoStatus::recovering) {
            return;
        }
        self->recordHealth(QStringLiteral("Connection health restored"));
        self->setState(self->m_state.value().copyWith({ .status = MihomoStatus::connected, .clearError = true }));
    };
    options.onFatal = [self](std::exception_ptr failure) -> QCoro::Task<> {
        if (self) {
            QCoro::Task<> ending = self->configurationFailed(std::move(failure), true);
            co_await std::move(ending);
        }
    };
    auto own = std::make_shared<OwnHealthMonitor>(std::move(options));
    // Taken here because the caller receives only the BridgeHealthMonitor interface, which hides
    // the concrete monitor.
    m_ownMonitor = own->monitor();
    return own;
}

// Reports a fault by throwing and returns quietly otherwise, also when its answers have gone
// stale. The steps run from the process through mode, TUN, system proxy and selected nodes to the
// egress, so the first fault found hides later ones.
QCoro::Task<> MihomoBridge::checkHealth()
{
    if (!m_currentConfig) {
        co_return;
    }
    QPointer<MihomoBridge> self(this);
    const Generation::Token token = m_generation.current();
    const QString configText = *m_currentConfig;
    // Tested after the awaits below, because the connection may change while the check is
    // suspended. The bridge pointer comes first, so no member of a destroyed bridge is read; a
    // cleared configuration compares unequal to the text and counts as stale too.
    const ConnectionHealthMonitor::IsCurrent current = [self, token, configText] {
        return self && self->m_generation.isCurrent(token) && self->m_currentConfig == configText;
    };

    if (!m_runtime->isRunning()) {
        // Each of these exits was met with a restart; past the limit another restart only repeats the outage.
        if (recentCoreExits() > m_options.coreExitLimit) {
            // The false flag marks a failure that repair cannot help. With a limit of 3, the third
            // recent exit still gives the ordinary exception below and the fourth gives this one.
            throw ConnectionHealthException(QStringLiteral("Mihomo 内核反复退出"), false);
        }
        throw CoreExitedException(QStringLiteral("Mihomo 内核意外退出"));
    }
    const Json config = decodeConfig(configText);
    const Json running = co_await m_api->getConfigs();
    if (!current()) {
        co_return;
    }
    // A configuration without "mode" is not compared. The presence test on the running side must
    // come before the lookup, since reading a missing key of a const Json is undefined. The match
    // is exact, so "Rule" differs from "rule".
    if (config.contains("mode") && (!running.contains("mode") || running["mode"] != config["mode"])) {
        throw ConnectionHealthException(QStringLiteral("实际代理模式与已激活策略不一致"), true);
    }

    const Json requested = config.contains("tun") && config["tun"].is_object() ? config["tun"] : Json::object();
    const Json runningTun = running.contains("tun") ? running["tun"] : Json();
    // TUN is compared both ways. When it is requested, the core's report must match and the device
    // must be ready; when it is not requested, the core must not report it enabled.
    if (enabledTun(requested)) {
        const QString lost = QStringLiteral("TUN 网卡或接管路由已失效");
        if (!tunRuntimeMatches(requested, runningTun)) {
            throw ConnectionHealthException(lost, true);
        }
        const auto device = requested.find("device");
        // The fallback name applies when the configuration gives no device name as a string.
        const QString name = device != requested.end() && device->is_string() ? fromUtf8(device->get<std::string>())
                                                                              : QStringLiteral("Vesk");
        QCoro::Task<bool> asking = m_tunGuard.isTunReady(name);
        const bool ready = co_await std::move(asking);
        if (!current()) {
            co_return;
        }
        if (!ready) {
            throw ConnectionHealthException(lost, true);
        }
    } else if (enabledTun(runningTun)) {
        throw ConnectionHealthException(QStringLiteral("实际 TUN 状态与设置不一致"), true);
    }

    // The copy keeps the callable alive while its task is suspended. The argument is false here
    // and true in recoverConnection, where the call serves as the repair.
    if (std::function<QCoro::Task<>(bool)> verify = m_options.verifySystemProxy) {
        QCoro::Task<> verifying = verify(false);
        co_await std::move(verifying);
        if (!current()) {
            co_return;
        }
    }

    // Without remembered selections both the node comparison and the egress proof are skipped, and
    // an earlier egress verdict is not raised.
    if (!m_selections.empty()) {
        Json proxies = co_await m_api->getProxies();
        if (!current()) {
            co_return;
        }
        for (const auto &[group, member] : m_selections) {
            const std::string key = toUtf8(group);
            // A group that is missing from the report, or has no "now", counts as a mismatch just
            // like one pointing at another member. The loop does not suspend, so m_selections can
            // be walked without a copy.
            const bool matches = proxies.is_object() && proxies.contains(key) && proxies[key].is_object()
                && proxies[key].contains("now") && proxies[key]["now"] == toUtf8(member);
            if (!matches) {
                throw ConnectionHealthException(QStringLiteral("实际代理出口与所选节点不一致"), true);
            }
        }
        QCoro::Task<> egress = checkEgress(config, std::move(proxies), current);
        co_await std::move(egress);
        if (!current()) {
            co_return;
        }
    }

    // Comes last, so a traffic stream that has ended is opened again only by a check that got
    // through the steps above.
    if (!m_trafficStreamActive) {
        startTrafficStream();
    }
}

// Looks first for real traffic through the exit and probes actively only when there is none and a
// probe is due. The verdict stays in m_egress.failing between calls, so a failed exit is raised
// again by checks that do not probe.
QCoro::Task<> MihomoBridge::checkEgress(Json config, Json proxies, ConnectionHealthMonitor::IsCurrent current)
{
    if (configSendsThroughProxy(config)) {
        const ProxyEgressTarget target
            = ProxyEgressTarget::resolve(config, m_selections, proxies, defaultNodeProbeUrl());
        QCoro::Task<bool> observing = receivedProxyTraffic(target, current);
        const bool proven = co_await std::move(observing);
        if (!current()) {
            co_return;
        }
        const QDateTime now = healthNow();
        // Observed traffic also moves lastCheckAt. With a probe interval of 60 s, traffic seen at
        // 0 s puts off the next probe of the same path until 60 s.
        if (proven) {
            m_egress.lastCheckAt = now;
            m_egress.lastPathKey = target.pathKey;
            m_egress.failing = false;
        } else {
            const std::chrono::milliseconds wait
                = m_egress.failing ? m_options.egressRetryInterval : m_options.egressProbeInterval;
            // A first check or a changed path is due at once. Otherwise the wait must have passed
            // in full: with 30000 ms, 29999 is too early and 30000 is due.
            const bool due = !m_egress.lastCheckAt || m_egress.lastPathKey != target.pathKey
                || m_egress.lastCheckAt->msecsTo(now) >= wait.count();
            if (due) {
                bool ok = false;
                try {
                    QCoro::Task<bool> probing = checkProxyEgress(*m_api, target, current, onGroupDelayResults);
                    ok = co_await std::move(probing);
                } catch (...) {
                    ok = false; // a failed probe or group test proves nothing
                }
                if (!current()) {
                    co_return;
                }
                if (!ok) {
                    // The probe's own traffic may have moved the exit's counter.
                    QCoro::Task<bool> again = receivedProxyTraffic(target, current);
                    ok = co_await std::move(again);
                    if (!current()) {
                        co_return;
                    }
                }
                // The clock is read again because the probe took time; the next wait counts from
                // its end, not from the earlier `now`.
                m_egress.lastCheckAt = healthNow();
                m_egress.lastPathKey = target.pathKey;
                m_egress.failing = !ok;
            }
        }
    }
    // Stands outside the probing branch so that a standing failure is thrown even when no probe
    // was due. Seven stream-limit reports still give the egress exception, eight give the one for
    // full streams.
    if (m_egress.failing) {
        if (m_runtime->recentStreamLimitErrors() >= kStreamLimitReports) {
            throw ConnectionHealthException(QStringLiteral("代理连接流已满"), true);
        }
        throw ConnectionEgressException(QStringLiteral("代理出口检测失败"));
    }
}

// False can mean no traffic, no report or a stale check, so callers test `current` again before
// using it. The target is taken by value because it must outlive the suspension.
QCoro::Task<bool> MihomoBridge::receivedProxyTraffic(
    ProxyEgressTarget target, ConnectionHealthMonitor::IsCurrent current)
{
    QPointer<MihomoBridge> self(this);
    Json connections;
    bool fetched = true;
    try {
        connections = co_await m_api->getConnections();
    } catch (...) {
        fetched = false;
    }
    // Tested for both outcomes of the request before m_egress is touched, so a stale call neither
    // clears nor adds observations.
    if (!self || !current()) {
        co_return false;
    }
    if (!fetched) {
        m_egress.traffic.clear();
        co_return false;
    }
    co_return m_egress.traffic.observe(connections, target, healthNow(), m_options.healthInterval * 2);
}

// Repairs in two stages: the system proxy first, then a core restart if a fresh check still fails.
// The failure passed in does not steer the choice.
QCoro::Task<> MihomoBridge::recoverConnection(std::exception_ptr failure, ConnectionHealthMonitor::IsCurrent isCurrent)
{
    Q_UNUSED(failure)
    QPointer<MihomoBridge> self(this);
    const auto current = [self, isCurrent] { return self && isCurrent(); };
    if (!m_currentConfig || !current()) {
        co_return;
    }
    if (std::function<QCoro::Task<>(bool)> verify = m_options.verifySystemProxy) {
        QCoro::Task<> repairing = verify(true);
        co_await std::move(repairing);
        if (!current()) {
            co_return;
        }
    }
    // Any exception from the check leads on to the restart. An egress failure just recorded is
    // thrown again here without a new probe, unless traffic or a due probe clears it first.
    bool healthy = true;
    try {
        co_await checkHealth();
    } catch (...) {
        healthy = false;
    }
    if (healthy || !current() || !m_currentConfig) {
        co_return;
    }

    // Copied because m_currentConfig may change during the awaits below.
    const QString config = *m_currentConfig;
    recordHealth(QStringLiteral("Restarting the configured core after health failure"));
    stopTrafficStream();
    co_await m_runtime->stop();
    if (!current()) {
        co_return;
    }
    QCoro::Task<> starting = m_runtime->start(config);
    std::optional<QString> unwritable;
    // Only a configuration file that cannot be written is translated; other exceptions from the
    // start leave this method unchanged.
    try {
        co_await std::move(starting);
    } catch (const ConfigFileError &error) {
        unwritable = error.displayText();
    }
    if (unwritable) {
        // Another restart would meet the same disk: the connection ends now instead of after every repair.
        throw ConnectionHealthException(*unwritable, false);
    }
    if (!current()) {
        co_return;
    }
    // The controller has to answer before the selections below can be sent to it.
    QCoro::Task<QString> readiness = waitUntilReady(config);
    co_await std::move(readiness);
    if (!current()) {
        co_return;
    }
    QCoro::Task<> guarding = syncTunGuard(config);
    co_await std::move(guarding);
    // A copy, because each selectProxy suspends and m_selections could change under the loop. The
    // choices are sent again since checkHealth compares them with what the restarted core reports.
    const std::vector<std::pair<QString, QString>> selections = m_selections;
    for (const auto &[group, member] : selections) {
        if (!current()) {
            co_return;
        }
        QCoro::Task<> selecting = m_api->selectProxy(group, member);
        co_await std::move(selecting);
    }
    if (!current()) {
        co_return;
    }
    // The record describes the stopped core, so it is reset before the new one is judged.
    m_egress.reset();
    startTrafficStream();
}

} // namespace vesk
