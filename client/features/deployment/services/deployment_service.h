#pragma once

#include "client/features/deployment/config/remote_snapshot.h"
#include "client/features/deployment/models/deployment_records.h"
#include "client/features/deployment/remote/deployment_commands.h"
#include "client/features/deployment/ssh/deployment_connection.h"

#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// The one owner of the user's server records. Event-loop thread only; no locks: one remote operation
// runs at a time in the whole service, and a second one is refused (StateError "Deployment service is
// busy or unavailable"), never queued. Every change is written to the credential store before the list
// in memory changes and `changed()` is emitted, so memory never shows what is not stored.
//
// Errors: refusals checked before an operation's remote part (validation, busy, state checks) are
// thrown as StateError/FormatError and change nothing. A failure inside the remote part stores the
// masked text (safeError: the record's passwords, keys and account ids replaced by "***", at most the
// last 1,600 characters) as the record's `lastError` and is thrown again as a StateError with it.
//
// A server without a pinned SSH host key fails with DeploymentHostKeyUnconfirmed (a StateError that
// carries the key's fingerprint): store it in the record with `save` after the user confirms it. A
// server whose key differs from the pinned one fails with DeploymentHostKeyChanged (both keys); `save`
// with the presented key pins it the same way.
//
// Progress: each operation appends its steps to the record's `log` (one "HH:MM:SS text" line per step,
// at most 16,000 characters) and emits `changed()` after every stored step; `busyServerId()` names the
// server whose operation runs.
//
// Lifetime: own the service with a std::shared_ptr (deploymentProvider does); a running operation
// keeps it alive until it ends. `dispose()` closes the open connection and ends new work.
namespace vesk::deployment {

class DeploymentService : public QObject, public std::enable_shared_from_this<DeploymentService> {
    Q_OBJECT

public:
    using ReadStore = std::function<QCoro::Task<std::optional<QString>>()>;
    using WriteStore = std::function<QCoro::Task<>(QString)>;
    using Connector = std::function<QCoro::Task<std::unique_ptr<DeploymentConnection>>(DeploymentServer)>;
    // (server id, device id): may a link exit through this device's network now?
    using NetworkShareCheck = std::function<bool(const QString &, const QString &)>;

    static constexpr qsizetype kLogLimit = 16000;
    static constexpr qsizetype kErrorLimit = 1600;

    // `connector` defaults to a direct SSH connection (DeploymentSSH::connect).
    DeploymentService(ReadStore readStore, WriteStore writeStore, Connector connector = {}, QObject *parent = nullptr);
    ~DeploymentService() override;

    // ---- state ----
    const std::vector<DeploymentServer> &servers() const { return m_servers; }
    bool loading() const { return m_loading; }
    const std::optional<QString> &loadError() const { return m_loadError; }
    // The server whose operation runs; none while idle.
    const std::optional<QString> &busyServerId() const { return m_busyServerId; }
    bool isDisposed() const { return m_disposed; }
    // The record with this id; StateError when there is none.
    DeploymentServer server(const QString &id) const;

    // Set by network sharing while it is on: replaces the connector so SSH leaves through the physical
    // adapter. Pass an empty function to clear.
    void setControlConnector(Connector connector) { m_controlConnector = std::move(connector); }
    void setNetworkShareCheck(NetworkShareCheck check) { m_networkShareCheck = std::move(check); }
    // Where deployments fetch the core installer from; the build's pinned source unless replaced.
    void setInstallerSource(XrayInstallerSource source) { m_installer = std::move(source); }

    // Reads the stored list and repairs what an interrupted run left (a deployment, generation or
    // deletion still marked as running becomes failed). Never throws: a failure sets loadError.
    QCoro::Task<> load();
    // Final: closes the open connection, stops notifications and new work.
    void dispose();

    // ---- deployment and link generation ----
    QCoro::Task<> deploy(QString serverId);
    // `deviceId`/`deviceName`: this device's sharing identity when the link exits through its network,
    // else empty.
    QCoro::Task<> generate(QString serverId, QString name, DeploymentProtocol protocol, qint64 port,
        QString deviceId = {}, QString deviceName = {});
    QCoro::Task<> retryGeneration(QString serverId);
    // The port the link dialog suggests; reads only. StateError "No unused node port".
    qint64 nextPort(const QString &serverId, DeploymentProtocol protocol, bool usesLocalNetwork) const;

    // ---- maintenance ----
    QCoro::Task<> save(DeploymentServer server);
    QCoro::Task<> remove(QString serverId);
    QCoro::Task<> renameLink(QString serverId, QString linkId, QString name);
    QCoro::Task<> deleteLink(QString serverId, QString linkId);
    QCoro::Task<> setSharedLinkEnabled(QString serverId, QString linkId, bool enabled);
    QCoro::Task<> test(QString serverId);
    // This device's reverse-tunnel account on the server (an existing one is returned unchanged).
    QCoro::Task<DeploymentNetworkShare> prepareSharing(
        QString serverId, QString deviceId, QString deviceName, QString accountUuid);

    // The error's text with the record's secrets (and `extraSecret`) masked, cut to its last 1,600 characters.
    QString safeError(const QString &serverId, const std::exception_ptr &error, const QString &extraSecret = {}) const;

Q_SIGNALS:
    void changed();

private:
    // Clears the busy mark and closes the operation's connection on every way out of an operation, and
    // keeps the service alive until then.
    struct ExclusiveScope {
        std::shared_ptr<DeploymentService> keep;
        DeploymentService *service;
        ~ExclusiveScope() { service->endExclusive(); }
    };
    // Refuses with the busy text unless idle and loaded.
    [[nodiscard]] ExclusiveScope exclusive(const QString &serverId)
    {
        beginExclusive(serverId);
        return ExclusiveScope { weak_from_this().lock(), this };
    }
    using Body = std::function<QCoro::Task<>()>;
    using FailureRecord = std::function<DeploymentServer(DeploymentServer, QString)>;

    void notify();
    void beginExclusive(const QString &serverId);
    void endExclusive();
    QCoro::Task<DeploymentConnection *> open(QString serverId);
    QCoro::Task<DeploymentRemoteSnapshot> inspect(DeploymentConnection *connection);
    QCoro::Task<> synchronize(QString serverId, DeploymentRemoteSnapshot snapshot, bool completeIntents = false);
    QCoro::Task<> log(QString serverId, QString message);
    QCoro::Task<> replace(DeploymentServer server);
    QCoro::Task<> commit(std::vector<DeploymentServer> servers);
    // Runs `body`; on failure stores the masked text through `failureRecord` (memory only when that
    // write fails too, when `memoryFallback`) and throws StateError with it.
    QCoro::Task<> guarded(QString serverId, Body body, FailureRecord failureRecord, bool memoryFallback = false,
        QString extraSecret = {});
    void replaceInMemory(const DeploymentServer &server);

    QCoro::Task<> configure(QString serverId, bool deployMode);
    QCoro::Task<> configureSteps(QString serverId, bool deployMode);
    void requireNetworkShare(const QString &serverId, const QString &deviceId) const;
    QCoro::Task<> validateCertificate(DeploymentServer server);

    ReadStore m_readStore;
    WriteStore m_writeStore;
    Connector m_connector;
    Connector m_controlConnector;
    NetworkShareCheck m_networkShareCheck;

    std::vector<DeploymentServer> m_servers;
    bool m_loading = true;
    std::optional<QString> m_loadError;
    std::optional<QString> m_busyServerId;
    bool m_disposed = false;
    std::unique_ptr<DeploymentConnection> m_connection;
    // Keys of the run in progress that belong in the configuration but not in the record.
    QString m_wireGuardServerKey;
    XrayInstallerSource m_installer = XrayInstallerSource::fromBuild();
};

// Free helpers of the flows; pure.
// StateError when a link deletion is still pending on the record.
void requireNoPendingDeletion(const DeploymentServer &server);
// StateError with the first failing check. `allowIncomplete`: a remote-certificate record with no TLS
// settings at all passes (saving a server before TLS links exist).
void validateDeploymentTLS(const DeploymentServer &server, bool allowIncomplete = false);
// The core's "x25519" output → (private key, public key), both base64url. StateError "Cannot parse Xray keys".
std::pair<QString, QString> parseDeploymentKeys(const QString &output);
// The first free WireGuard client address 10.66.x.y. StateError "No unused WireGuard client address".
QString nextWireGuardAddress(const DeploymentServer &server);

} // namespace vesk::deployment
