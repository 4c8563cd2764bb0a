// Keeping a server record and its links in order: save, remove, rename and delete links, switch a
// local-network link, test, and prepare a server for network sharing.

#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/config/deployment_config.h"
#include "client/features/deployment/config/network_share_config.h"
#include "client/features/deployment/remote/deployment_commands.h"
#include "client/features/deployment/services/deployment_errors.h"
#include "client/features/deployment/services/deployment_service.h"

#include <QUuid>

namespace vesk::deployment {

namespace {

// Failure record shared by renaming, the sharing switch, testing and sharing preparation. It
// changes only lastError on the record as it stands when the failure is handled, so links or a
// host fingerprint stored earlier in the same operation survive. Deleting has its own version
// because it must also mark the deletion as failed.
DeploymentServer keepLastError(DeploymentServer current, QString masked)
{
    current.lastError = std::move(masked);
    return current;
}

} // namespace

// Validates first, then takes one of two paths: a new id is appended through commit(), a known id
// is merged with its stored record and goes through replace(). Nothing is written until every
// check has passed, so a refused save leaves the store and m_servers as they were. The scope
// object lives in the coroutine frame and therefore spans the awaits too.
QCoro::Task<> DeploymentService::save(DeploymentServer record)
{
    auto scope = exclusive(record.id);
    validateDeploymentServer(record);
    validateDeploymentTLS(record, true);
    if (record.usesLocalCertificate()) {
        auto checking = validateCertificate(record);
        co_await std::move(checking);
    }
    {
        // The result is not used; the call is awaited so that an exception from it ends the save
        // before anything is stored.
        auto identities = DeploymentSSH::identitiesFor(record);
        co_await std::move(identities);
    }

    // Credentials that the chosen modes do not use are dropped: switching from a password to a
    // private key clears the password. The comparisons below and the stored JSON work on this
    // copy, not on the argument.
    DeploymentServer cleaned = record;
    if (!cleaned.usesLocalCertificate()) {
        cleaned.tlsCertPem.clear();
        cleaned.tlsKeyPem.clear();
        cleaned.tlsCertFileName.clear();
        cleaned.tlsKeyFileName.clear();
    }
    if (cleaned.authMethod == DeploymentAuthMethod::privateKey) {
        cleaned.password.clear();
    } else {
        cleaned.sshPrivateKey.clear();
        cleaned.sshKeyPassphrase.clear();
    }
    // Two records may share a host when their SSH ports differ: example.org with 22 and with 2222
    // both pass, a second example.org with 22 is refused. Skipping the record's own id lets an
    // edit that keeps its address through. Hosts are compared as text, so a name and its IP
    // address count as different.
    for (const auto &other : m_servers) {
        if (other.id != cleaned.id && other.host == cleaned.host && other.sshPort == cleaned.sshPort) {
            throw stateError("This server already exists", "该服务器已存在");
        }
    }
    const auto existing = std::find_if(
        m_servers.begin(), m_servers.end(), [&](const DeploymentServer &item) { return item.id == cleaned.id; });
    if (existing == m_servers.end()) {
        std::vector<DeploymentServer> list = m_servers;
        list.push_back(cleaned);
        auto committing = commit(std::move(list));
        co_await std::move(committing);
        co_return;
    }

    const DeploymentServer old = *existing;
    // Until something is deployed or detected the address can still be corrected; afterwards host,
    // both ports and sni are fixed. Login credentials are not part of this check.
    if ((old.hasConfiguration() || old.remoteDetected)
        && (cleaned.host != old.host || cleaned.sshPort != old.sshPort || cleaned.port != old.port
            || cleaned.sni != old.sni)) {
        throw stateError("Deployed server address and ports are locked", "已部署服务器的地址和端口不可修改");
    }
    // certificateMode() can throw DeploymentArgumentError. Falling back to the raw text keeps such
    // a record comparable, so equal text counts as unchanged and the comparison itself does not
    // abort the save.
    auto modeName = [](const DeploymentServer &server) {
        try {
            return tlsModeName(server.certificateMode());
        } catch (const DeploymentArgumentError &) {
            return server.tlsMode;
        }
    };
    // The certificate mode, not its stored text: an older record with no mode written means the same mode
    // the editor now spells out.
    const bool tlsChanged = cleaned.tlsName != old.tlsName || cleaned.tlsCert != old.tlsCert
        || cleaned.tlsKey != old.tlsKey || cleaned.tlsSource != old.tlsSource || cleaned.tlsCertPem != old.tlsCertPem
        || cleaned.tlsKeyPem != old.tlsKeyPem || modeName(cleaned) != modeName(old) || cleaned.tlsEmail != old.tlsEmail;
    if (tlsChanged) {
        requireNoPendingDeletion(old);
    }
    // Narrower than tlsChanged: new PEM text or a new email, with the same mode and
    // certificateName(), sets tlsChanged but not this flag, so it can be saved while TLS links
    // exist. Only a change of mode or name runs into the lock below.
    const bool certificateChanged
        = cleaned.certificateName() != old.certificateName() || modeName(cleaned) != modeName(old);
    if (certificateChanged) {
        for (const auto &link : old.configurationLinks()) {
            if (protocolInfo(link.protocol).tls) {
                throw stateError("Certificate mode and name are locked while TLS links exist",
                    "已有 TLS 链接时，证书方式和名称不可修改");
            }
        }
    }
    // Three layers are stacked: the stored record, then each key the caller's record writes, then
    // the keys below put back from the stored record. A key missing from the overlay keeps its
    // stored value.
    Json merged = old.toJson();
    const Json overlay = cleaned.toJson();
    for (auto it = overlay.begin(); it != overlay.end(); ++it) {
        merged[it.key()] = it.value();
    }
    const Json previous = old.toJson();
    // These fields are maintained by operations such as deployment and link deletion, so an
    // outdated copy held by the caller must not overwrite them. A new field of that kind has to be
    // added here as well. Each name must be one that toJson() writes, because previous is const
    // and operator[] on a const Json does not create a missing key.
    for (const char *key : { "links", "pendingLink", "generationStatus", "pendingDeletionId", "deletionStatus",
             "privateKey", "publicKey", "shortId", "log", "lastError", "remoteDetected", "unsupportedInbounds",
             "reservedPorts", "networkShares" }) {
        merged[key] = previous[key];
    }
    // A TLS change on a configured server moves it to pending: a new tlsEmail on a ready server
    // gives pending, while a new password alone leaves ready. The certificate fingerprint is
    // dropped only when the mode or name changed.
    merged["status"] = tlsChanged && old.hasConfiguration() ? Json("pending") : previous["status"];
    merged["tlsFingerprint"] = certificateChanged ? Json("") : previous["tlsFingerprint"];
    // The same address keeps its pinned key unless the caller brings the one the user just confirmed; a
    // new address must be confirmed again.
    const bool sameAddress = cleaned.host == old.host && cleaned.sshPort == old.sshPort;
    merged["fingerprint"] = !sameAddress ? Json("")
        : cleaned.fingerprint.isEmpty()  ? previous["fingerprint"]
                                         : Json(cleaned.fingerprint.toStdString());
    auto replacing = replace(DeploymentServer::fromJson(merged));
    co_await std::move(replacing);
}

// Forgets the local record only: no connection is opened and no command is sent to the server. An
// unknown id removes nothing and commits the same list again.
QCoro::Task<> DeploymentService::remove(QString serverId)
{
    auto scope = exclusive(serverId);
    std::vector<DeploymentServer> list;
    for (const auto &item : m_servers) {
        if (item.id != serverId) {
            list.push_back(item);
        }
    }
    auto committing = commit(std::move(list));
    co_await std::move(committing);
}

// The name is kept in the metadata of the remote config as well as in the local record. The remote
// write comes first, so the new name is stored locally only once the server has taken it. The
// checks ahead of guarded() throw directly and leave lastError alone.
QCoro::Task<> DeploymentService::renameLink(QString serverId, QString linkId, QString name)
{
    auto scope = exclusive(serverId);
    const QString trimmed = name.trimmed();
    // Emptiness is tested on the trimmed name, length on the text as passed in: three spaces are
    // refused, and so are 199 letters followed by two spaces, since 201 exceeds 200.
    if (trimmed.isEmpty() || name.size() > 200) {
        throw StateError(QStringLiteral("Enter a link name of up to 200 characters"));
    }
    const DeploymentServer record = server(serverId);
    requireNoPendingDeletion(record);
    if (record.pendingLink) {
        throw StateError(QStringLiteral("Retry the unfinished link first"));
    }
    Body body = [this, serverId, linkId, trimmed]() -> QCoro::Task<> {
        auto opening = open(serverId);
        DeploymentConnection *connection = co_await std::move(opening);
        {
            auto prechecking = connection->run(DeploymentCommands::precheck());
            co_await std::move(prechecking);
        }
        auto inspecting = inspect(connection);
        const DeploymentRemoteSnapshot snapshot = co_await std::move(inspecting);
        if (!snapshot.exists()) {
            throw StateError(QStringLiteral("Remote deployment was not found"));
        }
        auto syncing = synchronize(serverId, snapshot);
        co_await std::move(syncing);
        // Read again because synchronize() has just replaced the record; a copy taken earlier
        // could bring back links that the snapshot no longer yields.
        DeploymentServer current = server(serverId);
        std::vector<DeploymentLink> links = current.links;
        bool found = false;
        for (auto &link : links) {
            if (link.linkId() == linkId) {
                link.name = trimmed;
                found = true;
            }
        }
        if (!found) {
            throw StateError(QStringLiteral("Link no longer exists on the server"));
        }
        Json config = decodeDeploymentConfigOrEmpty(snapshot.configText);
        writeDeploymentMetadata(config, current, links);
        {
            // The digest belongs to the same snapshot that config was decoded from, so the command
            // carries the state this edit is based on. Only metadata changes here, hence the
            // metadataOnly wrapper that the other writes do not use.
            auto applying = connection->run(
                DeploymentCommands::metadataOnly(DeploymentCommands::applyExpected(snapshot.configDigest)),
                encodeDeploymentConfig(config));
            co_await std::move(applying);
        }
        current = server(serverId);
        current.links = links;
        current.lastError.clear();
        auto replacing = replace(current);
        co_await std::move(replacing);
    };
    FailureRecord failed = keepLastError;
    auto running = guarded(serverId, body, failed);
    co_await std::move(running);
}

// Works in three stages: store the intent, take the link out of the remote config, then rebuild
// the local record from the written text and clear the intent. Because the intent is stored before
// the connection opens, an interrupted run is found at the next load, where repairLoaded() turns
// deleting into failed so that it can be retried.
QCoro::Task<> DeploymentService::deleteLink(QString serverId, QString linkId)
{
    auto scope = exclusive(serverId);
    DeploymentServer record = server(serverId);
    // A pending deletion blocks other links but not its own retry: with "a" pending, deleting "b"
    // throws and deleting "a" goes on.
    if (!record.pendingDeletionId.isEmpty() && record.pendingDeletionId != linkId) {
        requireNoPendingDeletion(record);
    }
    if (record.pendingLink) {
        throw stateError("Retry the unfinished link first", "请先重试未完成的链接");
    }
    std::vector<DeploymentLink> candidates;
    for (const auto &link : record.links) {
        if (link.linkId() == linkId) {
            candidates.push_back(link);
        }
    }
    // No match and duplicate ids are both refused. The size test stands first so that front() is
    // never called on an empty list.
    if (candidates.size() != 1 || !record.canDeleteLink(candidates.front())) {
        throw stateError("Link not found or cannot be deleted yet", "链接不存在或暂时无法删除");
    }
    const DeploymentLink candidate = candidates.front();
    record.pendingDeletionId = linkId;
    record.deletionStatus = QStringLiteral("deleting");
    record.lastError.clear();
    record.log.clear();
    {
        auto replacing = replace(record);
        co_await std::move(replacing);
    }

    Body body = [this, serverId, linkId, candidate]() -> QCoro::Task<> {
        {
            auto logging = log(serverId, AppI18n::pickCurrent("Connecting SSH", "连接 SSH"));
            co_await std::move(logging);
        }
        auto opening = open(serverId);
        DeploymentConnection *connection = co_await std::move(opening);
        {
            auto prechecking = connection->run(DeploymentCommands::precheck());
            co_await std::move(prechecking);
        }
        {
            auto logging = log(
                serverId, AppI18n::pickCurrent("Removing link from server configuration", "从服务器配置中删除链接"));
            co_await std::move(logging);
        }
        auto inspecting = inspect(connection);
        const DeploymentRemoteSnapshot snapshot = co_await std::move(inspecting);
        if (!snapshot.exists()) {
            throw StateError(QStringLiteral("Remote deployment was not found"));
        }
        {
            auto syncing = synchronize(serverId, snapshot);
            co_await std::move(syncing);
        }
        // The server's accounts decide what is revoked: after the record was rebuilt from them, the link's
        // rebuilt form (its real credential) is the one to remove, not the copy stored before.
        const DeploymentServer synced = server(serverId);
        // The stored copy is the fallback for when the rebuilt record no longer lists this id.
        DeploymentLink target = candidate;
        for (const auto &link : synced.links) {
            if (link.linkId() == linkId) {
                target = link;
                break;
            }
        }
        const QString text = removeDeploymentLinkFromConfig(snapshot.configText, synced, target);
        {
            auto applying = connection->run(DeploymentCommands::applyExpected(snapshot.configDigest), text);
            co_await std::move(applying);
        }
        // The snapshot is built from the text just applied instead of a second inspection, with
        // the certificate fields carried over from the first one. Restoring from it shows which
        // links that text still yields; finding the id among them becomes a failure instead of a
        // ready status.
        const DeploymentRemoteSnapshot written = DeploymentRemoteSnapshot::written(
            text, snapshot.certificateMode, snapshot.certificateName, snapshot.certificateFingerprint);
        DeploymentServer done = written.restore(server(serverId));
        if (std::any_of(done.links.begin(), done.links.end(),
                [&](const DeploymentLink &link) { return link.linkId() == linkId; })) {
            // Nothing was revoked: the account still lets its share link connect.
            throw stateError("The link's account is still on the server", "该链接的账户仍在服务器上");
        }
        {
            auto logging = log(serverId, AppI18n::pickCurrent("Link deleted from server", "已从服务器删除链接"));
            co_await std::move(logging);
        }
        std::erase_if(done.links, [&](const DeploymentLink &link) { return link.linkId() == linkId; });
        done.pendingDeletionId.clear();
        done.deletionStatus.clear();
        done.lastError.clear();
        done.status = QStringLiteral("ready");
        auto replacing = replace(done);
        co_await std::move(replacing);
    };
    // pendingDeletionId stays set, so the same link can be retried while operations that call
    // requireNoPendingDeletion() remain blocked.
    FailureRecord failed = [](DeploymentServer current, QString masked) {
        current.deletionStatus = QStringLiteral("failed");
        current.lastError = std::move(masked);
        return current;
    };
    // The true argument turns on the memory fallback: if storing the failure fails as well, the
    // record in memory still changes from deleting to failed. The store then keeps deleting, which
    // the next load repairs.
    auto running = guarded(serverId, body, failed, true);
    co_await std::move(running);
}

// Its state checks run inside the body, so, unlike the early checks in renameLink(), a refusal is
// also recorded in lastError.
QCoro::Task<> DeploymentService::setSharedLinkEnabled(QString serverId, QString linkId, bool enabled)
{
    auto scope = exclusive(serverId);
    Body body = [this, serverId, linkId, enabled]() -> QCoro::Task<> {
        auto opening = open(serverId);
        DeploymentConnection *connection = co_await std::move(opening);
        auto inspecting = inspect(connection);
        const DeploymentRemoteSnapshot snapshot = co_await std::move(inspecting);
        if (snapshot.state != QLatin1String("active")) {
            throw StateError(QStringLiteral("Node is not running"));
        }
        {
            auto syncing = synchronize(serverId, snapshot);
            co_await std::move(syncing);
        }
        DeploymentServer current = server(serverId);
        requireNoPendingDeletion(current);
        // Edits go to a local copy, so a throw in the loop below leaves the stored record
        // untouched.
        std::vector<DeploymentLink> links = current.links;
        const auto count = std::count_if(
            links.begin(), links.end(), [&](const DeploymentLink &link) { return link.linkId() == linkId; });
        if (count != 1) {
            throw StateError(QStringLiteral("Link no longer exists on the server"));
        }
        for (auto &link : links) {
            if (link.linkId() == linkId) {
                if (link.egressDeviceId.isEmpty()) {
                    throw StateError(QStringLiteral("This link does not use network sharing"));
                }
                link.enabled = enabled;
            }
        }
        Json config = decodeDeploymentConfigOrEmpty(snapshot.configText);
        // Routes and metadata are both written from the same edited links, which keeps the enabled
        // flag consistent between them. Since routes change too, the config is applied without
        // metadataOnly.
        synchronizeSharingRoutes(config, links);
        writeDeploymentMetadata(config, current, links);
        {
            auto applying = connection->run(
                DeploymentCommands::applyExpected(snapshot.configDigest), encodeDeploymentConfig(config));
            co_await std::move(applying);
        }
        current = server(serverId);
        current.links = links;
        auto replacing = replace(current);
        co_await std::move(replacing);
    };
    FailureRecord failed = keepLastError;
    auto running = guarded(serverId, body, failed);
    co_await std::move(running);
}

// Sends no apply command; it only runs the precheck and the inspection, then refreshes the local
// record and its log.
QCoro::Task<> DeploymentService::test(QString serverId)
{
    auto scope = exclusive(serverId);
    Body body = [this, serverId]() -> QCoro::Task<> {
        auto opening = open(serverId);
        DeploymentConnection *connection = co_await std::move(opening);
        auto prechecking = connection->run(DeploymentCommands::precheck());
        const QString system = co_await std::move(prechecking);
        {
            auto logging = log(serverId, QStringLiteral("SSH OK · ") + system);
            co_await std::move(logging);
        }
        auto inspecting = inspect(connection);
        const DeploymentRemoteSnapshot snapshot = co_await std::move(inspecting);
        {
            // Passing true lets a test finish an interrupted deletion: when the node is active and
            // the link is gone from the rebuilt list, synchronize() clears the pending deletion.
            auto syncing = synchronize(serverId, snapshot, true);
            co_await std::move(syncing);
        }
        {
            auto logging = log(
                serverId, QStringLiteral("Xray: %1 · %2 links").arg(snapshot.state).arg(server(serverId).links.size()));
            co_await std::move(logging);
        }
        // Taken after the last log(), which stores its own version of the record; an earlier copy
        // would wipe the new log lines in replace().
        DeploymentServer current = server(serverId);
        current.lastError.clear();
        auto replacing = replace(current);
        co_await std::move(replacing);
    };
    FailureRecord failed = keepLastError;
    auto running = guarded(serverId, body, failed);
    co_await std::move(running);
}

// The body returns nothing to guarded(), so the share travels through a shared pointer. It is read
// only after guarded() returns normally, which means the body reached its last statement; after a
// failure guarded() throws instead.
QCoro::Task<DeploymentNetworkShare> DeploymentService::prepareSharing(
    QString serverId, QString deviceId, QString deviceName, QString accountUuid)
{
    auto scope = exclusive(serverId);
    auto result = std::make_shared<DeploymentNetworkShare>();
    Body body = [this, serverId, deviceId, deviceName, accountUuid, result]() -> QCoro::Task<> {
        {
            const DeploymentServer record = server(serverId);
            requireNoPendingDeletion(record);
            if (record.pendingLink) {
                throw StateError(QStringLiteral("Complete the pending link first"));
            }
        }
        auto opening = open(serverId);
        DeploymentConnection *connection = co_await std::move(opening);
        {
            auto versioning = connection->run(DeploymentCommands::xrayVersion());
            const QString version = co_await std::move(versioning);
            // Tested before any change is made, so an unsupported core leaves the config alone.
            // The version in the message is written out separately from supportsNetworkSharing(),
            // so the two must be kept in step.
            if (!supportsNetworkSharing(version)) {
                throw StateError(
                    AppI18n::pickCurrent("Sharing requires Xray {version} or later. Redeploy to update the core.",
                        "节点共享需要 Xray {version} 或更新版本，请先重新部署更新内核")
                        .replace(QStringLiteral("{version}"), QStringLiteral("26.3.27")));
            }
        }
        auto inspecting = inspect(connection);
        const DeploymentRemoteSnapshot snapshot = co_await std::move(inspecting);
        if (snapshot.state != QLatin1String("active")) {
            throw StateError(QStringLiteral("Deploy the node before enabling sharing"));
        }
        {
            auto syncing = synchronize(serverId, snapshot);
            co_await std::move(syncing);
        }
        DeploymentServer record = server(serverId);
        // A server without a configuration has no keys to reuse, so they are generated here and
        // handed to prepareNetworkShare() in this local copy. The short id is the first eight hex
        // digits of a random UUID: 3f2504e0-4f89-41d3-9a0c-0305e82c3301 gives 3f2504e0.
        if (!record.hasConfiguration()) {
            auto generating = connection->run(DeploymentCommands::generateKeys());
            const auto keys = parseDeploymentKeys(co_await std::move(generating));
            record.privateKey = keys.first;
            record.publicKey = keys.second;
            record.shortId = QUuid::createUuid().toString(QUuid::WithoutBraces).remove(QLatin1Char('-')).left(8);
        }
        const auto prepared = prepareNetworkShare(snapshot.configText, record, deviceId, deviceName, accountUuid);
        if (prepared.first != snapshot.configText) {
            auto applying = connection->run(DeploymentCommands::applyExpected(snapshot.configDigest), prepared.first);
            co_await std::move(applying);
            auto opening = connection->run(DeploymentCommands::firewall(prepared.second.port, true, false));
            co_await std::move(opening);
        }
        const DeploymentRemoteSnapshot written = DeploymentRemoteSnapshot::written(
            prepared.first, snapshot.certificateMode, snapshot.certificateName, snapshot.certificateFingerprint);
        // The local copy is not stored directly. The stored record is rebuilt from the final
        // config text, whether or not that text had to be applied.
        auto syncing = synchronize(serverId, written);
        co_await std::move(syncing);
        *result = prepared.second;
    };
    FailureRecord failed = keepLastError;
    // The account id may not be in the stored record yet when a step fails, so it is passed
    // separately for safeError() to mask.
    auto running = guarded(serverId, body, failed, false, accountUuid);
    co_await std::move(running);
    co_return *result;
}

} // namespace vesk::deployment
