#pragma once

#include "client/core/errors/app_exception.h"
#include "client/features/deployment/models/deployment_enums.h"
#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

// The records of the user's own servers: the server, the links (client accounts) the app made on it
// and the reverse-tunnel accounts of sharing devices. Values; every change makes a new record. Pure,
// any thread. The whole server list is stored as one JSON array of `toJson` forms in the credential
// store under "vesk_self_hosted_deployments_v1".
namespace vesk::deployment {

// A value that an operation cannot take (an unknown certificate mode name, a bad digest or port).
class DeploymentArgumentError : public AppException {
public:
    using AppException::AppException;
};

struct DeploymentLink {
    QString name;
    QString uuid; // account id; the password of trojan, ss, socks5, http, https and hysteria2
    DeploymentProtocol protocol = DeploymentProtocol::vless;
    qint64 port = 0; // 0: the server's port
    QString clientPrivateKey; // WireGuard, standard base64
    QString clientPublicKey;
    QString username = QStringLiteral("vesk");
    QString clientAddress = QStringLiteral("10.66.0.2");
    QString remoteId;
    QString inboundTag;
    Json connection = Json::object(); // per-link overrides of server keys, used when exporting
    bool shareUnavailable = false;
    QString egressDeviceId;
    QString egressDeviceName;
    bool enabled = true;

    // `remoteId` when set, else `uuid`: links are matched by it everywhere.
    QString linkId() const { return remoteId.isEmpty() ? uuid : remoteId; }
    bool usesLocalNetwork() const { return !egressDeviceId.isEmpty(); }

    Json toJson() const;
    // Throws FormatError for a missing "name" or "uuid" or an unknown protocol key, TypeError for a
    // value of another JSON type.
    static DeploymentLink fromJson(const Json &map);
    bool operator==(const DeploymentLink &other) const;
};

struct DeploymentNetworkShare {
    QString deviceId; // 1–64 letters, digits and hyphens
    QString deviceName;
    QString uuid;
    qint64 probePort = 0;
    qint64 port = 0;
    QString publicKey;
    QString shortId;
    QString sni;

    QString healthDomain() const { return deviceId + QStringLiteral(".health.vesk.invalid"); }
    // UUID v5 in the URL namespace of "vesk-share-probe:" + uuid, canonical lower case.
    QString probeUuid() const;
    QString outboundTag() const { return QStringLiteral("vesk-share-out-") + deviceId; }
    QString probeEmail() const { return QStringLiteral("vesk-share-probeuser-") + deviceId; }
    QString probeTag() const { return QStringLiteral("vesk-share-probe-") + deviceId; }

    Json toJson() const;
    static DeploymentNetworkShare fromJson(const Json &map); // every key required
    bool operator==(const DeploymentNetworkShare &) const = default;
};

// The optional changes of DeploymentServer::copyWith; unset members keep their value.
struct DeploymentServerChanges {
    std::optional<QString> fingerprint, privateKey, publicKey, shortId, status, log, lastError, tlsFingerprint,
        generationStatus, pendingDeletionId, deletionStatus;
    std::optional<std::vector<DeploymentLink>> links;
    std::optional<DeploymentLink> pendingLink;
    bool clearPendingLink = false;
};

struct DeploymentServer {
    QString id;
    QString name;
    QString host;
    QString username;
    QString password;
    DeploymentAuthMethod authMethod = DeploymentAuthMethod::password;
    QString sshPrivateKey;
    QString sshKeyPassphrase;
    qint64 sshPort = 22;
    qint64 port = 443;
    QString sni;
    QString tlsName;
    QString tlsCert;
    QString tlsKey;
    QString tlsSource = QStringLiteral("remote");
    QString tlsCertPem;
    QString tlsKeyPem;
    QString tlsCertFileName;
    QString tlsKeyFileName;
    QString tlsMode;
    QString tlsEmail;
    QString tlsFingerprint;
    QString fingerprint; // pinned SSH host key, "SHA256:" + unpadded base64
    QString privateKey;
    QString publicKey;
    QString shortId;
    QString status = QStringLiteral("pending");
    QString log;
    QString lastError;
    std::vector<DeploymentLink> links;
    std::optional<DeploymentLink> pendingLink;
    QString generationStatus;
    QString pendingDeletionId;
    QString deletionStatus;
    bool remoteDetected = false;
    qint64 unsupportedInbounds = 0;
    QStringList reservedPorts; // "tcp:<port>" / "udp:<port>"
    std::vector<DeploymentNetworkShare> networkShares;

    Json toJson() const;
    // Throws FormatError for a missing required key, an unknown protocol or SSH login method;
    // TypeError for a value of another JSON type.
    static DeploymentServer fromJson(const Json &map);
    // Goes through the stored form, so the copy gets its defaults again.
    DeploymentServer copyWith(const DeploymentServerChanges &changes) const;
    bool operator==(const DeploymentServer &other) const;

    bool isReady() const;
    bool hasConfiguration() const { return !privateKey.isEmpty(); }
    bool canRetryGeneration() const;
    // Throws DeploymentArgumentError when `tlsMode` names no mode.
    DeploymentTLSMode certificateMode() const;
    QString certificateName() const;
    bool usesLocalCertificate() const;
    // `links` without the one being deleted, then the pending link.
    std::vector<DeploymentLink> configurationLinks() const;

    // May a link of `protocol` listen on `port`?
    bool canUsePort(DeploymentProtocol protocol, qint64 port, bool usesLocalNetwork,
        const std::optional<QString> &excludingLinkId = std::nullopt) const;

    // Share links (deployment_share_links.cpp). linkFor throws StateError when the link cannot be exported.
    QString linkFor(const DeploymentLink &link) const;
    bool canShareLink(const DeploymentLink &link) const;
    bool canDeleteLink(const DeploymentLink &link) const;
};

// The stored list: a JSON array of server forms; an absent value is an empty list.
QString serversToStoredText(const std::vector<DeploymentServer> &servers);
// Throws FormatError (bad JSON, bad record) or TypeError; the whole read fails on one bad record.
std::vector<DeploymentServer> serversFromStoredText(const QString &text);

// Throws FormatError with the first failing check's text in the active UI language.
void validateDeploymentServer(const DeploymentServer &server);
bool isDeploymentDomain(const QString &text);
// Canonical IP text, or a lower-case host name without one trailing dot; throws FormatError.
QString normalizeDeploymentHost(const QString &text);

} // namespace vesk::deployment
