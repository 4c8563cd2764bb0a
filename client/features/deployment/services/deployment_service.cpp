/*
 * Holds the list of deployment servers and provides the steps from which the longer operations are
 * built. An operation claims the whole service, opens one connection, inspects the server, merges
 * the snapshot into the stored record and runs its work inside guarded(), which records and
 * rethrows failures with secrets masked. Changes normally pass through replace() and commit(),
 * which write the store before memory. load() has to succeed before an operation can begin.
 */
#include "client/features/deployment/services/deployment_service.h"

#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/remote/deployment_commands.h"

#include <QRegularExpression>
#include <QTime>

namespace vesk::deployment {

void requireNoPendingDeletion(const DeploymentServer &server)
{
    if (!server.pendingDeletionId.isEmpty()) {
        throw StateError(AppI18n::pickCurrent("Retry the unfinished deletion first", "请先重试未完成的删除"));
    }
}

DeploymentService::DeploymentService(ReadStore readStore, WriteStore writeStore, Connector connector, QObject *parent)
    : QObject(parent)
    , m_readStore(std::move(readStore))
    , m_writeStore(std::move(writeStore))
    , m_connector(std::move(connector))
{
    if (!m_connector) {
        m_connector = [](DeploymentServer server) { return DeploymentSSH::connect(std::move(server)); };
    }
}

DeploymentService::~DeploymentService()
{
    if (m_connection) {
        m_connection->close();
    }
}

// Returns a copy, so edits take effect only through replace(), and a copy held across an await
// that stores the record is outdated.
DeploymentServer DeploymentService::server(const QString &id) const
{
    for (const auto &record : m_servers) {
        if (record.id == id) {
            return record;
        }
    }
    throw StateError(QStringLiteral("Unknown deployment server: %1").arg(id));
}

void DeploymentService::notify()
{
    if (!m_disposed) {
        Q_EMIT changed();
    }
}

namespace {

// Turns states that only a running operation can hold into failed ones that can be retried. The
// repair stays in memory until a later commit() writes the list.
DeploymentServer repairLoaded(const Json &json)
{
    DeploymentServer record = DeploymentServer::fromJson(json);
    if (!record.pendingDeletionId.isEmpty() && record.deletionStatus == QLatin1String("deleting")) {
        record.deletionStatus = QStringLiteral("failed");
        record.lastError = AppI18n::pickCurrent("Link deletion is incomplete. Please retry.", "链接删除未完成，请重试");
        return record;
    }
    // A record without generationStatus keeps its unfinished link as the last list entry. With
    // links A and B and status failed, B becomes pendingLink, A stays, and the status becomes
    // unverified.
    const bool legacy = !json.contains("generationStatus");
    if (legacy && (record.status == QLatin1String("failed") || record.status == QLatin1String("deploying"))
        && record.hasConfiguration() && !record.links.empty()) {
        record.pendingLink = record.links.back();
        record.links.pop_back();
        record.status = QStringLiteral("unverified");
        record.generationStatus = QStringLiteral("failed");
        return record;
    }
    if (record.status == QLatin1String("deploying")) {
        record.status = QStringLiteral("failed");
        record.lastError
            = AppI18n::pickCurrent("Previous operation interrupted; deploy again", "上次操作被中断，请重新部署");
        return record;
    }
    if (record.generationStatus == QLatin1String("generating")) {
        record.generationStatus = QStringLiteral("failed");
        record.lastError
            = AppI18n::pickCurrent("Link generation is incomplete. Please retry.", "链接生成未完成，请重试");
    }
    return record;
}

} // namespace

QCoro::Task<> DeploymentService::load()
{
    // Holds a reference across the await if a shared pointer owns the service; without such an
    // owner, lock() just gives null.
    auto keep = weak_from_this().lock();
    m_loading = true;
    m_loadError.reset();
    notify();
    try {
        auto reading = m_readStore();
        const std::optional<QString> stored = co_await std::move(reading);
        // Filled separately and moved in at the end, so one unreadable entry rejects the whole
        // load and leaves m_servers as it was. Nothing stored yet gives an empty list.
        std::vector<DeploymentServer> list;
        if (stored) {
            const Json array = Json::parse(toUtf8(*stored), nullptr, false);
            if (array.is_discarded() || !array.is_array()) {
                throw FormatError(QStringLiteral("The stored server list is not a JSON array"));
            }
            for (const auto &item : array) {
                list.push_back(repairLoaded(item));
            }
        }
        m_servers = std::move(list);
    } catch (const std::exception &error) {
        m_loadError = errorText(error);
    } catch (...) {
        m_loadError = QStringLiteral("Unknown error");
    }
    m_loading = false;
    notify();
}

void DeploymentService::dispose()
{
    if (m_disposed) {
        return;
    }
    m_disposed = true;
    if (m_connection) {
        m_connection->close();
    }
    disconnect(this, nullptr, nullptr, nullptr);
}

void DeploymentService::beginExclusive(const QString &serverId)
{
    // One operation at a time for all servers, not one per server, because each commit writes the
    // entire list. A failed load also blocks, since committing then would overwrite the stored
    // list with one that never received its entries.
    if (m_busyServerId || m_loading || m_loadError || m_disposed) {
        throw StateError(
            AppI18n::pickCurrent("Deployment service is busy or unavailable", "部署服务尚未就绪或正在操作"));
    }
    m_busyServerId = serverId;
    notify();
}

void DeploymentService::endExclusive()
{
    // Pointers handed out by open() end here. The WireGuard key is cleared only now because
    // safeError() needs it for masking while the operation runs.
    if (m_connection) {
        m_connection->close();
        m_connection.reset();
    }
    m_busyServerId.reset();
    m_wireGuardServerKey.clear();
    notify();
}

QCoro::Task<DeploymentConnection *> DeploymentService::open(QString serverId)
{
    const DeploymentServer record = server(serverId);
    const Connector connector = m_controlConnector ? m_controlConnector : m_connector;
    auto connecting = connector(record);
    std::unique_ptr<DeploymentConnection> connection = co_await std::move(connecting);
    // dispose() may have run while connecting, when m_connection did not yet hold this connection,
    // so it is closed here.
    if (m_disposed) {
        connection->close();
        throw StateError(AppI18n::pickCurrent("Deployment service closed", "部署服务已关闭"));
    }
    m_connection = std::move(connection);
    DeploymentServer current = server(serverId);
    current.fingerprint = m_connection->fingerprint();
    auto replacing = replace(current);
    co_await std::move(replacing);
    co_return m_connection.get();
}

QCoro::Task<DeploymentRemoteSnapshot> DeploymentService::inspect(DeploymentConnection *connection)
{
    auto running = connection->run(DeploymentCommands::inspect());
    const QString output = co_await std::move(running);
    co_return DeploymentRemoteSnapshot::parse(output);
}

QCoro::Task<> DeploymentService::synchronize(QString serverId, DeploymentRemoteSnapshot snapshot, bool completeIntents)
{
    DeploymentServer record = snapshot.restore(server(serverId));
    // The server may already list the link that is still pending; removing it from links keeps it
    // from appearing twice.
    if (record.pendingLink) {
        const QString pendingId = record.pendingLink->linkId();
        std::erase_if(record.links, [&](const DeploymentLink &link) { return link.linkId() == pendingId; });
    }
    // Absence counts as proof only when the node is active. With "x" pending and links "a" and
    // "b", the intent is cleared; if "x" is still listed, it stays.
    if (completeIntents && snapshot.state == QLatin1String("active") && !record.pendingDeletionId.isEmpty()
        && std::none_of(record.links.begin(), record.links.end(),
            [&](const DeploymentLink &link) { return link.linkId() == record.pendingDeletionId; })) {
        record.pendingDeletionId.clear();
        record.deletionStatus.clear();
    }
    auto replacing = replace(record);
    co_await std::move(replacing);
}

QCoro::Task<> DeploymentService::log(QString serverId, QString message)
{
    DeploymentServer record = server(serverId);
    QString text = record.log + QTime::currentTime().toString(QStringLiteral("HH:mm:ss")) + QLatin1Char(' ') + message
        + QLatin1Char('\n');
    if (text.size() > kLogLimit) {
        text = text.right(kLogLimit);
    }
    record.log = text;
    auto replacing = replace(record);
    co_await std::move(replacing);
}

QString DeploymentService::safeError(
    const QString &serverId, const std::exception_ptr &error, const QString &extraSecret) const
{
    QString text = errorText(error);
    QStringList secrets;
    std::optional<DeploymentServer> record;
    for (const auto &candidate : m_servers) {
        if (candidate.id == serverId) {
            record = candidate;
        }
    }
    if (record) {
        static const QRegularExpression kLineBreaks(QStringLiteral("[\\r\\n]+"));
        // An error may quote a single row of a key, which the whole text would not match, so
        // longer rows are masked one by one. A 64-character row is added, a 16-character one is
        // not.
        auto longLines = [&](const QString &value) {
            for (const auto &line : value.split(kLineBreaks)) {
                if (line.size() > 16) {
                    secrets.append(line);
                }
            }
        };
        secrets.append(record->password);
        secrets.append(record->sshPrivateKey);
        longLines(record->sshPrivateKey);
        secrets.append(record->sshKeyPassphrase);
        secrets.append(record->tlsKeyPem);
        longLines(record->tlsKeyPem);
        secrets.append(record->privateKey);
        for (const auto &share : record->networkShares) {
            secrets.append(share.uuid);
            secrets.append(share.probeUuid());
        }
        auto linkSecrets = [&](const DeploymentLink &link) {
            secrets.append(link.uuid);
            secrets.append(link.clientPrivateKey);
        };
        for (const auto &link : record->links) {
            linkSecrets(link);
        }
        if (record->pendingLink) {
            linkSecrets(*record->pendingLink);
        }
    }
    secrets.append(extraSecret);
    if (!m_wireGuardServerKey.isEmpty()) {
        secrets.append(m_wireGuardServerKey);
    }
    for (const auto &secret : secrets) {
        // QString::replace() with an empty search text would insert the mask around every
        // character.
        if (!secret.isEmpty()) {
            text.replace(secret, QStringLiteral("***"));
        }
    }
    // Shortened after masking: cutting first could leave part of a secret that no longer matches.
    // The end of the text is kept.
    if (text.size() > kErrorLimit) {
        text = text.right(kErrorLimit);
    }
    return text;
}

// Updates an existing id only; an unknown one leaves the list unchanged but still writes it.
QCoro::Task<> DeploymentService::replace(DeploymentServer record)
{
    std::vector<DeploymentServer> list = m_servers;
    for (auto &item : list) {
        if (item.id == record.id) {
            item = record;
        }
    }
    auto committing = commit(std::move(list));
    co_await std::move(committing);
}

void DeploymentService::replaceInMemory(const DeploymentServer &record)
{
    for (auto &item : m_servers) {
        if (item.id == record.id) {
            item = record;
        }
    }
    notify();
}

QCoro::Task<> DeploymentService::commit(std::vector<DeploymentServer> list)
{
    // The store is written first, so if that throws, m_servers still matches what was stored
    // before.
    auto writing = m_writeStore(serversToStoredText(list));
    co_await std::move(writing);
    m_servers = std::move(list);
    notify();
}

namespace {

// A first contact and a changed host key keep their kind and the host keys to show, so the caller can
// ask the user; every other failure becomes a state error with the masked text.
[[noreturn]] void rethrowMasked(const std::exception_ptr &failure, const QString &masked)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DeploymentHostKeyUnconfirmed &unconfirmed) {
        throw DeploymentHostKeyUnconfirmed(masked, unconfirmed.fingerprint());
    } catch (const DeploymentHostKeyChanged &changed) {
        throw DeploymentHostKeyChanged(masked, changed.pinned(), changed.presented());
    } catch (...) { }
    throw StateError(masked);
}

} // namespace

QCoro::Task<> DeploymentService::guarded(
    QString serverId, Body body, FailureRecord failureRecord, bool memoryFallback, QString extraSecret)
{
    std::exception_ptr failure;
    try {
        // The body is a by-value parameter, so the closure whose captures the coroutine reads
        // stays alive in this frame until it finishes.
        auto running = body();
        co_await std::move(running);
    } catch (...) {
        // C++ does not allow co_await inside a handler, so the exception is kept and the failure
        // is stored after the catch block.
        failure = std::current_exception();
    }
    if (!failure) {
        co_return;
    }
    const QString masked = safeError(serverId, failure, extraSecret);
    const DeploymentServer record = failureRecord(server(serverId), masked);
    bool stored = true;
    try {
        auto replacing = replace(record);
        co_await std::move(replacing);
    } catch (...) {
        stored = false;
    }
    // Both branches end in the original failure, not the storage error; the fallback decides only
    // whether memory shows the failed state.
    if (!stored) {
        if (!memoryFallback) {
            rethrowMasked(failure, masked);
        }
        replaceInMemory(record);
    }
    rethrowMasked(failure, masked);
}

} // namespace vesk::deployment
