/*
 * Keeps this device's sharing tunnels in step with the user's choices and the list of deployed
 * servers. load restores the settings and starts a timer; from then on refresh passes bring up
 * what is missing and record which servers are online, either through tunnels run in the
 * application or by asking the background service. The public operations change the settings,
 * store them through persist and start another pass. Since everything runs as interleaved
 * coroutines, m_generation marks which settings a piece of work belongs to, and work from an
 * earlier generation drops its results. dispose ends it all through shutdown.
 */
#include "client/features/sharing/services/network_sharing_service.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/storage/secure_storage.h"
#include "client/features/sharing/services/sharing_networks.h"
#include "client/shared/json_text.h"

#include <QPointer>
#include <QUuid>

#include <QCoro/QCoroFuture>

namespace vesk::network_sharing {

using deployment::DeploymentNetworkShare;
using deployment::DeploymentServer;

namespace {

QString offlineText()
{
    return AppI18n::pickCurrent("Offline · Retrying", "通道离线 · 自动重试");
}

// A missing key, a value of another type and a non-object all read as false, so the text "true" is
// not accepted for the boolean.
bool isTrue(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

// Gives an empty string for a missing key or a value that is not text, so callers cannot tell the
// two apart.
QString textOf(const Json &object, const char *key)
{
    return object.is_object() && object.contains(key) && object[key].is_string()
        ? fromUtf8(object[key].get<std::string>())
        : QString();
}

// Keeps the order of first appearance and drops repeats and items that are not text: ["a", 5, "a",
// "b"] gives a and b.
QStringList stringsOf(const Json &object, const char *key)
{
    QStringList values;
    if (object.is_object() && object.contains(key) && object[key].is_array()) {
        for (const Json &item : object[key]) {
            if (item.is_string() && !values.contains(fromUtf8(item.get<std::string>()))) {
                values << fromUtf8(item.get<std::string>());
            }
        }
    }
    return values;
}

void log(const QString &level, const QString &message)
{
    ConnectionLog::instance().record(level, QStringLiteral("sharing"), message);
}

// Work started without a waiting caller: its failure has nowhere to go but the log.
QCoro::Task<> quietly(QCoro::Task<> task)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        log(QStringLiteral("WARNING"), QString::fromUtf8(error.what()));
    }
}

// The message of the task's failure, or none when it succeeded.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> task);

// The context guards the empty callback and does not stop the task. Work that needs the service
// across its waits, such as load and refresh, therefore holds it with shared_from_this.
void detach(QCoro::Task<> task, QObject *context)
{
    QCoro::connect(quietly(std::move(task)), context, [] {});
}

} // namespace

QString sharingFailureMessage(const std::exception_ptr &error)
{
    // Rethrown to sort it by type. The three types listed carry texts for the user; anything else
    // is replaced by a general sentence and its own text is not shown.
    try {
        std::rethrow_exception(error);
    } catch (const StateError &known) {
        return known.message();
    } catch (const FormatError &known) {
        return known.message();
    } catch (const CredentialStoreUnavailableError &known) {
        return known.message();
    } catch (...) { }
    return AppI18n::pickCurrent("Network sharing failed. Please retry.", "网络共享操作失败，请重试");
}

namespace {

// Turns a thrown failure into a returned message, so that a callback given to QCoro::connect can
// receive it.
QCoro::Task<std::optional<QString>> failureOf(QCoro::Task<> task)
{
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_return sharingFailureMessage(failure);
    }
    co_return std::nullopt;
}

} // namespace

NetworkSharingService::NetworkSharingService(Dependencies dependencies)
    : m_deployment(std::move(dependencies.deployment))
    , m_runtime(std::move(dependencies.runtime))
    , m_background(std::move(dependencies.background))
    , m_readSettings(std::move(dependencies.readSettings))
    , m_writeSettings(std::move(dependencies.writeSettings))
    , m_readDeviceId(std::move(dependencies.readDeviceId))
    , m_deviceName(std::move(dependencies.deviceName))
{
    m_refreshTimer.setInterval(dependencies.refreshInterval);
    // Only connected here. load starts the timer at its end, so no tick comes before the settings
    // are known.
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] { detach(refresh(), this); });
    // The deployment service keeps the callback below and may call it after this object is gone;
    // the check then answers no.
    QPointer<NetworkSharingService> self(this);
    m_deployment->setNetworkShareCheck(
        [self](const QString &serverId, const QString &deviceId) { return self && self->canUse(serverId, deviceId); });
    connect(
        m_deployment.get(), &deployment::DeploymentService::changed, this, &NetworkSharingService::deploymentChanged);
}

NetworkSharingService::~NetworkSharingService() = default;

void NetworkSharingService::notify()
{
    // Silences the signal after disposal, so coroutines that finish late may call this without
    // testing first.
    if (!m_disposed) {
        Q_EMIT changed();
    }
}

void NetworkSharingService::setControlConnector(bool on)
{
    if (on) {
        // The connector captures the runtime and not this service, so it neither keeps the service
        // alive nor needs it. An empty connector takes it away again.
        std::shared_ptr<SharingRuntime> runtime = m_runtime;
        m_deployment->setControlConnector(
            [runtime](DeploymentServer server) { return runtime->control(std::move(server)); });
    } else {
        m_deployment->setControlConnector({});
    }
}

// ---- queries

SharingChannelState NetworkSharingService::stateFor(const QString &serverId) const
{
    if (!m_enabled || !m_servers.contains(serverId)) {
        return SharingChannelState::off;
    }
    // A chosen server without an entry counts as connecting. That is the case after stopAll has
    // cleared the map and before the next pass has reached the server.
    const auto found = m_states.find(serverId);
    return found == m_states.end() ? SharingChannelState::connecting : found->second;
}

std::optional<QString> NetworkSharingService::errorFor(const QString &serverId) const
{
    const auto found = m_nodeErrors.find(serverId);
    return found == m_nodeErrors.end() ? std::nullopt : std::optional<QString>(found->second);
}

bool NetworkSharingService::canUse(const QString &serverId, const QString &deviceId) const
{
    // The deployment service asks this through the check set in the constructor. Another device's
    // id is refused, as this object can answer only for its own tunnels.
    if (m_disposed || m_loading || !m_enabled || deviceId != m_deviceId || !m_servers.contains(serverId)) {
        return false;
    }
    const auto state = m_states.find(serverId);
    if (state == m_states.end() || state->second != SharingChannelState::online) {
        return false;
    }
    // In service mode the tunnels do not run in this process and m_tunnels holds none, so the
    // reported state has to suffice.
    if (m_serviceMode) {
        return true;
    }
    // An online entry can be older than the tunnel's end, so the tunnel itself is asked too.
    const auto tunnel = m_tunnels.find(serverId);
    return tunnel != m_tunnels.end() && tunnel->second->running();
}

int NetworkSharingService::onlineCount() const
{
    int count = 0;
    for (const auto &[id, state] : m_states) {
        // Counts through canUse and not by state alone. With one server online and running, one
        // online whose tunnel has ended and one offline, the in-app result is 1.
        count += canUse(id, m_deviceId) ? 1 : 0;
    }
    return count;
}

bool NetworkSharingService::hasUsableLocalSharingLink() const
{
    if (m_deviceId.isEmpty()) {
        return false;
    }
    // Reads the deployment's records and not the channel states, so the answer can be true while
    // sharing is switched off. Both a share of this device and an enabled link leaving through it
    // are required.
    for (const DeploymentServer &server : m_deployment->servers()) {
        const bool shared = std::any_of(server.networkShares.begin(), server.networkShares.end(),
            [this](const DeploymentNetworkShare &share) { return share.deviceId == m_deviceId; });
        if (!shared) {
            continue;
        }
        for (const auto &link : server.links) {
            if (link.enabled && link.egressDeviceId == m_deviceId && server.canShareLink(link)) {
                return true;
            }
        }
    }
    return false;
}

QString NetworkSharingService::storedText() const
{
    // loadSteps reads these same keys back, so a key renamed here must be renamed there as well.
    // It accepts the record only if deviceId still matches.
    Json record = Json::object();
    record["deviceId"] = toUtf8(m_deviceId);
    record["enabled"] = m_enabled;
    record["allowLan"] = m_allowLan;
    record["lanNetworks"] = toUtf8(m_lanNetworks);
    Json servers = Json::array();
    for (const QString &id : m_servers) {
        servers.push_back(toUtf8(id));
    }
    record["servers"] = servers;
    record["serviceMode"] = m_serviceMode;
    return fromUtf8(record.dump());
}

Json NetworkSharingService::serviceSettings() const
{
    Json settings = Json::object();
    settings["deviceId"] = toUtf8(m_deviceId);
    settings["enabled"] = m_enabled;
    settings["allowLan"] = m_allowLan;
    settings["lanNetworks"] = toUtf8(m_lanNetworks);
    Json servers = Json::array();
    for (const QString &id : m_servers) {
        servers.push_back(toUtf8(id));
    }
    settings["servers"] = servers;
    // A chosen server without a share for this device stays in "servers" but gets no tunnel: with
    // a and b chosen and a share on a alone, the list holds one descriptor.
    Json tunnels = Json::array();
    for (const DeploymentServer &server : m_deployment->servers()) {
        if (!m_servers.contains(server.id)) {
            continue;
        }
        // One descriptor per server, from this device's first share, as the in-app runtime uses: the service
        // refuses two descriptors with one id.
        const auto share = std::find_if(server.networkShares.begin(), server.networkShares.end(),
            [this](const DeploymentNetworkShare &candidate) { return candidate.deviceId == m_deviceId; });
        if (share == server.networkShares.end()) {
            continue;
        }
        Json tunnel = Json::object();
        tunnel["id"] = toUtf8(server.id);
        tunnel["host"] = toUtf8(server.host);
        tunnel["port"] = share->port;
        tunnel["uuid"] = toUtf8(share->uuid);
        tunnel["probeUuid"] = toUtf8(share->probeUuid());
        tunnel["publicKey"] = toUtf8(share->publicKey);
        tunnel["shortId"] = toUtf8(share->shortId);
        tunnel["sni"] = toUtf8(share->sni);
        tunnel["healthDomain"] = toUtf8(share->healthDomain());
        tunnels.push_back(tunnel);
    }
    settings["tunnels"] = tunnels;
    return settings;
}

// ---- service status

void NetworkSharingService::adoptServiceSettings(const Json &status)
{
    // Tested before anything is changed: settings that belong to another device id are refused,
    // and the present ones stay as they are.
    if (textOf(status, "deviceId") != m_deviceId) {
        throw StateError(serviceErrorText());
    }
    const bool allowLan = isTrue(status, "allowLan");
    const QString lanNetworks = textOf(status, "lanNetworks");
    // Called for its check alone, with the result dropped. It runs before the members are
    // assigned, so a throw leaves no half-adopted settings.
    if (allowLan) {
        parseSharingNetworks(lanNetworks);
    }
    m_enabled = isTrue(status, "enabled");
    m_allowLan = allowLan;
    m_lanNetworks = lanNetworks;
    m_servers = stringsOf(status, "servers");
    applyServiceStatus(status);
}

void NetworkSharingService::applyServiceStatus(const Json &status)
{
    // The map is rebuilt from the report. A chosen server the report does not name loses its entry
    // and reads as connecting.
    m_states.clear();
    if (status.contains("nodes") && status["nodes"].is_array()) {
        for (const Json &node : status["nodes"]) {
            const QString id = textOf(node, "id");
            if (id.isEmpty()) {
                continue;
            }
            const bool online = isTrue(node, "online");
            m_states[id] = online ? SharingChannelState::online : SharingChannelState::offline;
            // An online report clears the server's message, while an offline one leaves an earlier
            // message in place.
            if (online) {
                m_nodeErrors.erase(id);
            }
        }
    }
    m_interfaceName = textOf(status, "interface");
    // The key's presence alone marks an error, so null or an unknown text still gives the general
    // sentence. Without the key the previous error is cleared.
    if (status.contains("error")) {
        // The service's documented problems keep their own words; anything else reads as the service being
        // unavailable.
        const std::optional<TextPair> known
            = status["error"].is_string() ? knownServiceError(status["error"].get<std::string>()) : std::nullopt;
        m_error = known ? AppI18n::pickCurrent(*known) : serviceErrorText();
    } else {
        m_error.reset();
    }
}

QString NetworkSharingService::faultText() const
{
    return m_noCredentialStore ? AppI18n::pickCurrent(credentialStoreUnavailableText()) : serviceErrorText();
}

// ---- load

QCoro::Task<> NetworkSharingService::loadSteps()
{
    // The device id comes first, because the stored record below is judged by it.
    auto readingId = m_readDeviceId();
    m_deviceId = co_await std::move(readingId);
    auto reading = m_readSettings();
    const std::optional<QString> text = co_await std::move(reading);
    if (m_disposed) {
        co_return;
    }
    // With nothing stored the object stays empty, no id matches and the members keep their
    // defaults.
    Json record = Json::object();
    if (text) {
        const std::string bytes = toUtf8(*text);
        std::optional<Json> parsed = tryParseJsonText(bytes);
        // Unreadable text is a failure and not an empty start. load turns it into the fault state,
        // in which setEnabled, setNodeEnabled and setLanAccess refuse to store anything.
        if (!parsed || !parsed->is_object()) {
            throw FormatError(AppI18n::pickCurrent(
                "The stored network sharing settings are unreadable", "已保存的网络共享设置无法读取"));
        }
        record = std::move(*parsed);
    }
    // Settings recorded under another device id are ignored. The second test is needed because a
    // record without an id reads as empty and would match an empty device id.
    if (textOf(record, "deviceId") == m_deviceId && !m_deviceId.isEmpty()) {
        m_enabled = isTrue(record, "enabled");
        m_allowLan = isTrue(record, "allowLan");
        m_lanNetworks = textOf(record, "lanNetworks");
        m_servers = stringsOf(record, "servers");
        if (m_allowLan) {
            parseSharingNetworks(m_lanNetworks);
        }
    }
    auto asking = m_background->status();
    const Json status = co_await std::move(asking);
    // Supported unless the status says false outright; a missing or oddly typed key counts as
    // supported.
    m_serviceSupported
        = !(status.contains("supported") && status["supported"].is_boolean() && !status["supported"].get<bool>());
    m_serviceMode = isTrue(status, "installed");
    if (m_serviceMode) {
        // A configured service has the last word, and its settings replace those just read. One
        // that is installed but not configured receives the stored settings instead.
        if (isTrue(status, "configured")) {
            adoptServiceSettings(status);
        } else {
            auto configuring = m_background->configure(serviceSettings());
            co_await std::move(configuring);
        }
    }
    // Tested after the service was asked, since adopting its settings may have changed the value.
    if (m_enabled) {
        auto enabling = m_runtime->enable(true);
        co_await std::move(enabling);
        m_runtimeEnabled = true;
        // Disposal during the wait ran shutdown while m_runtimeEnabled was still false, so
        // shutdown withdrew nothing. The request that has just succeeded is taken back here.
        if (m_disposed) {
            auto disabling = m_runtime->enable(false);
            co_await quietly(std::move(disabling));
            co_return;
        }
        setControlConnector(true);
    }
}

QCoro::Task<> NetworkSharingService::load()
{
    // Keeps the object alive across all waits, also if the container lets go of it meanwhile. The
    // other operations do the same.
    const auto keep = shared_from_this();
    std::exception_ptr failure;
    try {
        auto steps = loadSteps();
        co_await std::move(steps);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && m_disposed) {
        // Disposed meanwhile (the app is ending): the runner's link may be gone with the container, so nothing
        // more is asked of the runner.
        m_loading = false;
        co_return;
    }
    if (failure) {
        // From here the setters refuse with faultText. setServiceMode is the exception and clears
        // the flag when it succeeds.
        m_serviceFault = true;
        m_noCredentialStore = isCredentialStoreUnavailable(failure);
        // Without the credential store nothing is known about the service either; the page says why.
        m_serviceMode = !m_noCredentialStore;
        m_enabled = false;
        setControlConnector(false);
        // Sent even if enabling was not reached. A failure of this clean-up is just logged, so it
        // cannot replace the one that is reported.
        auto disabling = m_runtime->enable(false);
        co_await quietly(std::move(disabling));
        m_error = sharingFailureMessage(failure);
        log(QStringLiteral("WARNING"), QStringLiteral("Network sharing could not load: ") + *m_error);
    }
    // Cleared before the signal and the first pass, because canUse and refresh both refuse while
    // loading.
    m_loading = false;
    notify();
    if (!m_disposed) {
        // Started after a failed load as well. refresh returns at once while m_enabled is false,
        // and the ticks take effect when sharing is switched on later.
        m_refreshTimer.start();
        detach(refresh(), this);
    }
}

// ---- refresh

bool NetworkSharingService::stepGuard(const QString &serverId, quint64 generation) const
{
    // Asked again after every wait. If a step began in generation 4 and setLanAccess has since
    // raised it to 5, the step's late result belongs to former settings and must not be recorded.
    return !m_disposed && !m_shuttingDown && m_enabled && m_generation == generation && m_servers.contains(serverId);
}

QCoro::Task<> NetworkSharingService::refresh()
{
    // m_refreshing keeps passes from overlapping: a tick or request that arrives during a pass is
    // dropped, and a later tick makes up for it.
    if (m_disposed || m_loading || !m_enabled || m_deployment->loading() || m_refreshing) {
        co_return;
    }
    const auto keep = shared_from_this();
    m_refreshing = true;
    const quint64 generation = m_generation;
    // The whole pass's counterpart to stepGuard, without the test for one server.
    const auto current
        = [this, generation] { return !m_disposed && !m_shuttingDown && m_enabled && m_generation == generation; };
    std::exception_ptr failure;
    try {
        // A copy, because the loop removes entries from m_servers and waits in between.
        const QStringList connected = m_servers;
        for (const QString &id : connected) {
            // Fetched anew for each id, since the deployment's list may have changed while
            // stopTunnel was awaited.
            const auto &known = m_deployment->servers();
            const bool exists = std::any_of(
                known.begin(), known.end(), [&id](const DeploymentServer &server) { return server.id == id; });
            if (!exists) {
                m_servers.removeAll(id);
                auto stopping = stopTunnel(id);
                co_await std::move(stopping);
            }
        }
        if (m_servers.isEmpty()) {
            // nothing is connected: the pass has nothing to do
        } else if (m_serviceMode) {
            auto asking = m_background->status();
            const Json status = co_await std::move(asking);
            if (current()) {
                // A service that is gone or reports another device id fails the whole pass, which
                // the handler below turns into offline entries and an error.
                if (isTrue(status, "installed") && textOf(status, "deviceId") == m_deviceId) {
                    applyServiceStatus(status);
                } else {
                    throw StateError(serviceErrorText());
                }
            }
        } else {
            auto finding = m_runtime->network();
            const SharingNetwork network = co_await std::move(finding);
            if (current()) {
                // The tunnels were started for the former network, so all are stopped and the
                // steps below start new ones. The signature is stored after the stop, so a failed
                // stop leads to another try in the next pass.
                if (network.signature != m_networkSignature) {
                    auto stopping = stopAll();
                    co_await std::move(stopping);
                    m_networkSignature = network.signature;
                }
                m_interfaceName = network.name;
                const QStringList lan = m_allowLan ? parseSharingNetworks(m_lanNetworks) : QStringList();
                std::vector<QCoro::Task<>> steps;
                const QStringList ids = m_servers;
                for (const QString &id : ids) {
                    // QCoro tasks start at the call, so all servers are worked on side by side and
                    // the second loop just collects them. Three probes of two seconds each take
                    // about two seconds and not six. A step records its own failure, so one server
                    // does not end the pass for the others.
                    steps.push_back(serverStep(id, generation, network, lan));
                }
                for (auto &step : steps) {
                    co_await std::move(step);
                }
                m_error.reset();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure from outdated settings is dropped; the change that outdated them has its own
    // follow-up.
    if (failure && current()) {
        auto stopping = stopAll();
        co_await quietly(std::move(stopping));
        m_error = sharingFailureMessage(failure);
        // stopAll has emptied the map, so without these entries the servers would read as
        // connecting in spite of the error.
        for (const QString &id : m_servers) {
            m_states[id] = SharingChannelState::offline;
        }
    }
    // Reached on every way out after the flag was set, as failures were caught above. If it stayed
    // set, no further pass would run.
    m_refreshing = false;
    notify();
}

QCoro::Task<> NetworkSharingService::serverStep(
    QString serverId, quint64 generation, SharingNetwork network, QStringList lan)
{
    if (!stepGuard(serverId, generation)) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        // A copy, so that the share found in it stays valid through the waits below even if the
        // deployment's list changes.
        const DeploymentServer server = m_deployment->server(serverId);
        const auto share = std::find_if(server.networkShares.begin(), server.networkShares.end(),
            [this](const DeploymentNetworkShare &candidate) { return candidate.deviceId == m_deviceId; });
        if (share == server.networkShares.end()) {
            throw StateError(AppI18n::pickCurrent(
                "The tunnel configuration changed. Reconnect this node.", "通道配置已变化，请重新开启节点通道"));
        }
        std::shared_ptr<SharingTunnel> tunnel;
        if (const auto found = m_tunnels.find(serverId); found != m_tunnels.end()) {
            tunnel = found->second;
        }
        // A running tunnel is kept and probed again. Only a missing or ended one is started, which
        // is how a tunnel that ended by itself comes back.
        if (!tunnel || !tunnel->running()) {
            auto stopping = stopTunnel(serverId);
            co_await std::move(stopping);
            // Set after stopTunnel, which erases the server's entry.
            m_states[serverId] = SharingChannelState::connecting;
            notify();
            auto starting = m_runtime->start(server, *share, network, lan);
            std::shared_ptr<SharingTunnel> started = co_await std::move(starting);
            // The settings may have changed while the tunnel was starting. It is not in m_tunnels
            // yet, so stopAll could not have reached it and it must be stopped here.
            if (!stepGuard(serverId, generation)) {
                auto dropping = started->stop();
                co_await std::move(dropping);
                co_return;
            }
            m_tunnels[serverId] = started;
            watchTunnel(started);
            tunnel = started;
        }
        auto probing = tunnel->probe();
        // A started tunnel is not yet an online one; the probe decides. After a failed probe the
        // tunnel goes on running and the next pass probes it again.
        const bool online = co_await std::move(probing);
        if (stepGuard(serverId, generation)) {
            m_states[serverId] = online ? SharingChannelState::online : SharingChannelState::offline;
            if (online) {
                m_nodeErrors.erase(serverId);
            } else {
                m_nodeErrors[serverId] = offlineText();
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && stepGuard(serverId, generation)) {
        const QString message = sharingFailureMessage(failure);
        log(QStringLiteral("WARNING"), QStringLiteral("Sharing tunnel %1 failed: %2").arg(serverId, message));
        // Stops and forgets the tunnel, so the next pass starts afresh. The offline entry has to
        // follow, since stopTunnel erases it.
        auto stopping = stopTunnel(serverId);
        co_await quietly(std::move(stopping));
        m_states[serverId] = SharingChannelState::offline;
        m_nodeErrors[serverId] = message;
    }
}

void NetworkSharingService::watchTunnel(const std::shared_ptr<SharingTunnel> &tunnel)
{
    // A core that ends by itself is started again by the next pass; until then the views show it is gone.
    connect(tunnel.get(), &SharingTunnel::ended, this, [this] {
        log(QStringLiteral("WARNING"), QStringLiteral("A sharing tunnel core ended"));
        // No state is written here. canUse asks the tunnel whether it runs, so the signal is
        // enough to make readers see the change.
        notify();
    });
}

QCoro::Task<> NetworkSharingService::stopTunnel(QString serverId)
{
    std::shared_ptr<SharingTunnel> tunnel;
    if (const auto found = m_tunnels.find(serverId); found != m_tunnels.end()) {
        tunnel = found->second;
        // Taken out of the map before the wait, so a second call finds nothing to stop and no
        // other coroutine picks up a tunnel that is ending.
        m_tunnels.erase(found);
    }
    m_states.erase(serverId);
    if (tunnel) {
        // Cuts the connection made in watchTunnel first, so a stop on purpose is not logged as a
        // core that ended by itself.
        tunnel->disconnect(this);
        auto stopping = tunnel->stop();
        co_await std::move(stopping);
    }
}

QCoro::Task<> NetworkSharingService::stopAll()
{
    Tunnels taken;
    // Empties the shared map before any wait. A tunnel added while the old ones are stopping goes
    // into m_tunnels and is not touched by this loop.
    taken.swap(m_tunnels);
    m_states.clear();
    std::vector<QCoro::Task<>> stops;
    for (auto &[id, tunnel] : taken) {
        tunnel->disconnect(this);
        // Every stop is started here and awaited below, so the waits run side by side.
        stops.push_back(tunnel->stop());
    }
    for (auto &stop : stops) {
        co_await std::move(stop);
    }
}

// ---- persist

QCoro::Task<> NetworkSharingService::persist()
{
    // Text and service settings are taken at the call and not when the queue reaches the step.
    // Each write thus carries the state its caller had just set.
    const QString text = storedText();
    std::optional<Json> settings;
    if (m_serviceMode) {
        settings = serviceSettings();
    }
    WriteText write = m_writeSettings;
    std::shared_ptr<SharingBackgroundService> background = m_background;
    // Captures copies and no pointer to this service, so a queued step does not depend on the
    // service still existing.
    std::function<QCoro::Task<>()> step = [text, settings, write, background]() -> QCoro::Task<> {
        // The background service is configured before the text is stored; if it refuses, the
        // stored settings stay unchanged.
        if (settings) {
            auto configuring = background->configure(*settings);
            co_await std::move(configuring);
        }
        auto writing = write(text);
        co_await std::move(writing);
    };
    const SharedFuture<> done = m_persistQueue.enqueue<void>(std::move(step));
    auto waiting = done.wait();
    co_await std::move(waiting);
}

// ---- operations

QCoro::Task<> NetworkSharingService::setEnabled(bool value)
{
    // While another operation is busy only switching off is let through, so that sharing can be
    // ended during a slow setNodeEnabled.
    if (m_loading || m_disposed || (m_busy && value)) {
        co_return;
    }
    if (m_serviceFault) {
        throw StateError(faultText());
    }
    if (value == m_enabled) {
        co_return;
    }
    const auto keep = shared_from_this();
    m_busy = true;
    m_error.reset();
    // Makes results of a running refresh pass, or of a setNodeEnabled still waiting, count as
    // outdated.
    const quint64 generation = ++m_generation;
    std::exception_ptr failure;
    try {
        if (value) {
            auto enabling = m_runtime->enable(true);
            co_await std::move(enabling);
            m_runtimeEnabled = true;
            // Shutdown may have run during the wait and raised the generation. Sharing must not be
            // switched on after that.
            if (m_disposed || m_generation != generation) {
                m_busy = false;
                notify();
                co_return;
            }
            m_enabled = true;
            setControlConnector(true);
        } else {
            // The flag and the connector go first and the signal follows at once, so readers see
            // sharing as off before the slower stopping is done.
            m_enabled = false;
            setControlConnector(false);
            notify();
            auto stopping = stopAll();
            co_await std::move(stopping);
            auto disabling = m_runtime->enable(false);
            co_await std::move(disabling);
            m_runtimeEnabled = false;
        }
        auto persisting = persist();
        co_await std::move(persisting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failure in either direction, a failed store included, ends with sharing off. The
        // clean-up steps swallow their own failures so that the caller gets the original one.
        m_enabled = false;
        setControlConnector(false);
        auto stopping = stopAll();
        co_await quietly(std::move(stopping));
        auto disabling = m_runtime->enable(false);
        co_await quietly(std::move(disabling));
        m_error = sharingFailureMessage(failure);
        m_busy = false;
        notify();
        std::rethrow_exception(failure);
    }
    m_busy = false;
    notify();
    // Starts connecting without waiting for the timer. After switching off, the pass returns at
    // once.
    detach(refresh(), this);
}

QCoro::Task<> NetworkSharingService::setNodeEnabled(QString serverId, bool value)
{
    if (m_disposed || m_loading || m_busy) {
        co_return;
    }
    if (m_serviceFault) {
        throw StateError(faultText());
    }
    // Applies to switching on alone; a server can be taken out of the choice while sharing is off.
    if (value && !m_enabled) {
        throw StateError(AppI18n::pickCurrent("Enable local network sharing first", "请先开启共享本机网络"));
    }
    const auto keep = shared_from_this();
    m_busy = true;
    m_error.reset();
    // Read and not raised, because the tunnels of the other servers stay valid and a running pass
    // may go on with them.
    const quint64 generation = m_generation;
    notify();
    std::exception_ptr failure;
    try {
        if (value) {
            m_states[serverId] = SharingChannelState::connecting;
            auto preparing = m_deployment->prepareSharing(
                serverId, m_deviceId, m_deviceName, QUuid::createUuid().toString(QUuid::WithoutBraces));
            co_await std::move(preparing);
            // setEnabled(false) is accepted while this waits. If it raised the generation from 7
            // to 8, the 7 held here no longer fits and the server is not added.
            if (m_disposed || !m_enabled || m_generation != generation) {
                m_busy = false;
                notify();
                co_return;
            }
            if (!m_servers.contains(serverId)) {
                m_servers << serverId;
            }
        } else {
            // Removed before the tunnel is stopped: stepGuard then refuses a step still under way
            // for this server, and it cannot put its tunnel back.
            m_servers.removeAll(serverId);
            auto stopping = stopTunnel(serverId);
            co_await std::move(stopping);
        }
        m_nodeErrors.erase(serverId);
        auto persisting = persist();
        co_await std::move(persisting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The failure is recorded for this server and not in m_error, so the other servers are not
        // marked by it.
        m_nodeErrors[serverId] = sharingFailureMessage(failure);
        m_states[serverId] = SharingChannelState::offline;
        m_busy = false;
        notify();
        std::rethrow_exception(failure);
    }
    m_busy = false;
    notify();
    // No tunnel is started in this method; this pass does it once the server is in m_servers.
    detach(refresh(), this);
}

QCoro::Task<> NetworkSharingService::setLanAccess(bool allow, QString text)
{
    if (m_loading || m_busy || m_disposed) {
        co_return;
    }
    if (m_serviceFault) {
        throw StateError(faultText());
    }
    // Checks the text before any member changes, so a throw leaves the former setting. With allow
    // false the text is kept unchecked, as it is not used until access is allowed.
    if (allow) {
        parseSharingNetworks(text);
    }
    const auto keep = shared_from_this();
    m_allowLan = allow;
    m_lanNetworks = text.trimmed();
    // Raised before the stop, so a step still starting a tunnel with the former networks drops it.
    ++m_generation;
    std::exception_ptr failure;
    try {
        // A tunnel receives its networks when it is started, so a change takes effect only through
        // new tunnels.
        auto stopping = stopAll();
        co_await std::move(stopping);
        auto persisting = persist();
        co_await std::move(persisting);
    } catch (...) {
        failure = std::current_exception();
    }
    notify();
    // Started before the failure is rethrown: the tunnels were stopped either way and have to come
    // back, by this pass or a later one.
    detach(refresh(), this);
    if (failure) {
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> NetworkSharingService::setServiceMode(bool value)
{
    if (m_loading || m_busy || m_disposed) {
        co_return;
    }
    // Under a fault the same value is let through, because repeating the choice is the way out of
    // the fault state.
    if (value == m_serviceMode && !m_serviceFault) {
        co_return;
    }
    const auto keep = shared_from_this();
    m_busy = true;
    m_error.reset();
    ++m_generation;
    notify();
    std::exception_ptr failure;
    try {
        if (value) {
            auto installing = m_background->install();
            co_await std::move(installing);
            auto asking = m_background->status();
            const Json status = co_await std::move(asking);
            // The end of install() is not taken as proof; the service has to report itself
            // installed.
            if (!isTrue(status, "installed")) {
                throw StateError(serviceErrorText());
            }
            // As in loadSteps, a configured service's settings win. Otherwise persist below sends
            // it the present ones.
            if (isTrue(status, "configured")) {
                adoptServiceSettings(status);
            }
            // In-app tunnels end before the mode changes, so the next pass does not leave both
            // sides serving the same server. This also clears the states just adopted, which the
            // pass at the end fills again.
            auto stopping = stopAll();
            co_await std::move(stopping);
            m_serviceMode = true;
        } else {
            // The flag changes after the removal has succeeded, so a failed removal leaves the
            // service mode as it was.
            auto removing = m_background->remove();
            co_await std::move(removing);
            m_serviceMode = false;
            auto stopping = stopAll();
            co_await std::move(stopping);
        }
        // Must follow the change of m_serviceMode, which decides whether persist also configures
        // the background service.
        auto persisting = persist();
        co_await std::move(persisting);
        m_serviceFault = false;
        // Adopted settings may have changed m_enabled, and a former fault had switched the runtime
        // off, so runtime and connector are both brought in line again.
        auto enabling = m_runtime->enable(m_enabled);
        co_await std::move(enabling);
        m_runtimeEnabled = m_enabled;
        setControlConnector(m_enabled);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_error = sharingFailureMessage(failure);
        m_busy = false;
        notify();
        std::rethrow_exception(failure);
    }
    m_busy = false;
    notify();
    detach(refresh(), this);
}

// ---- deployment hook

void NetworkSharingService::deploymentChanged()
{
    // While the list is loading or failed to load it may lack servers that still exist, and the
    // loop below would drop them from the user's choice.
    if (m_disposed || m_shuttingDown || m_loading || m_deployment->loading() || m_deployment->loadError()) {
        return;
    }
    bool removed = false;
    const QStringList connected = m_servers;
    for (const QString &id : connected) {
        const auto &known = m_deployment->servers();
        if (std::none_of(
                known.begin(), known.end(), [&id](const DeploymentServer &server) { return server.id == id; })) {
            // Removed before persist takes its copy of the settings, so the stored text no longer
            // names the server.
            m_servers.removeAll(id);
            removed = true;
            detach(stopTunnel(id), this);
        }
    }
    // In service mode every change is passed on, even without a removal, since the tunnel
    // descriptors hold host, port and keys from the deployment's records.
    if (removed || (m_serviceMode && !m_serviceFault)) {
        QPointer<NetworkSharingService> self(this);
        auto persisting = persist();
        // A slot has no caller to throw to, so a failed store is shown through m_error.
        QCoro::connect(failureOf(std::move(persisting)), this, [self](std::optional<QString> failed) {
            if (self && failed) {
                self->m_error = *failed;
                self->notify();
            }
        });
        notify();
    }
    detach(refresh(), this);
}

// ---- end

QCoro::Task<> NetworkSharingService::shutdown()
{
    const auto keep = shared_from_this();
    m_shuttingDown = true;
    // Outdates every step still waiting; a tunnel that finishes starting after this is stopped by
    // its own step.
    ++m_generation;
    // Changed in memory and not persisted, so the stored choice remains for the next start.
    m_enabled = false;
    setControlConnector(false);
    m_refreshTimer.stop();
    auto stopping = stopAll();
    co_await std::move(stopping);
    // The runner forgets the core's exemption with this run; only one this run asked for needs withdrawing.
    if (m_runtimeEnabled) {
        auto disabling = m_runtime->enable(false);
        co_await std::move(disabling);
        m_runtimeEnabled = false;
    }
}

void NetworkSharingService::dispose()
{
    if (m_disposed) {
        return;
    }
    // Set before the rest, so that notify stays silent and guards refuse while shutdown is still
    // waiting.
    m_disposed = true;
    m_deployment->disconnect(this);
    m_deployment->setNetworkShareCheck({});
    // shutdown takes shared_from_this, so dispose has to be called while a shared pointer still
    // owns the service, not from its destructor. The coroutine then keeps the object until the
    // tunnels are stopped.
    detach(shutdown(), this);
}

} // namespace vesk::network_sharing
