/*
 * Turns the text of a server inspection into a snapshot, and a snapshot into a server record.
 * parse() checks framing and digest and fills the value, written() fills it from a configuration
 * held locally, and restore() walks the inbounds and makes one link per account it can manage.
 * What an account does not carry, such as the client private key, is matched back from the links
 * in the metadata and in the given record. The result is laid as JSON over the old record and read
 * through DeploymentServer::fromJson(), so fields not overwritten survive.
 */
#include "client/features/deployment/config/remote_snapshot.h"

#include "client/features/deployment/config/deployment_config.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace vesk::deployment {

using detail::memberOf;
using detail::objectOf;
using detail::portOf;
using detail::textOf;

namespace {

FormatError unreadable()
{
    return FormatError(QStringLiteral("Unable to read the remote deployment snapshot"));
}

QString strictUtf8(const QByteArray &bytes)
{
    // Strict: a byte sequence that is not UTF-8 refuses the whole block instead of being replaced.
    QStringDecoder strict(QStringDecoder::Utf8);
    // The decoder works lazily: converting its result to QString is what runs it, so hasError()
    // has an answer only after this line.
    QString text = strict.decode(bytes);
    if (strict.hasError()) {
        throw unreadable();
    }
    return text;
}

QByteArray strictBase64(const QString &line)
{
    // Characters outside Latin-1 turn into '?', which is no Base64 character either and aborts the
    // decoding. An empty line decodes to empty bytes without an error, so parse() accepts an empty
    // certificate name.
    auto decoded = QByteArray::fromBase64Encoding(line.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw unreadable();
    }
    return decoded.decoded;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A certificate issued for an IP address names it in the form the record writes it in.
QString canonicalName(const QString &name)
{
    QHostAddress address;
    // Only addresses are rewritten: 2001:DB8:0:0:0:0:0:1 becomes 2001:db8::1, while a hostname
    // comes back as given, letter case included.
    if (!name.isEmpty() && address.setAddress(name)) {
        try {
            return normalizeDeploymentHost(name);
        } catch (const AppException &) {
            return name;
        }
    }
    return name;
}

// Settles the certificate facts first, then the record fields, then pairs the accounts of each
// inbound with known links. A known link that no account backs is dropped, because only accounts
// found in the configuration reach the result.
DeploymentServer restoreExisting(const DeploymentRemoteSnapshot &snapshot, const DeploymentServer &server)
{
    Json config = decodeDeploymentConfigOrEmpty(snapshot.configText);
    const Json metadata = objectOf(memberOf(config, kMetadataKey));
    // A configuration without metadata passes; metadata that is present must carry version 1,
    // because the members read below follow that layout.
    if (!metadata.empty() && memberOf(metadata, "version") != Json(1)) {
        throw FormatError(QStringLiteral("Unsupported metadata version"));
    }
    const Json tls = objectOf(memberOf(metadata, "tls"));
    QString recordMode;
    try {
        recordMode = tlsModeName(server.certificateMode());
    } catch (const DeploymentArgumentError &) {
        recordMode = server.tlsMode;
    }
    auto firstOf = [](std::initializer_list<QString> values) {
        for (const auto &value : values) {
            if (!value.isEmpty()) {
                return value;
            }
        }
        return QString();
    };
    // The earlier source wins: the inspection, then the metadata, then this record. If the
    // inspection gives no mode, the metadata says "acme" and the record says "selfsigned", the
    // mode becomes "acme".
    const QString mode = firstOf({ snapshot.certificateMode, textOf(memberOf(tls, "mode")), recordMode });
    const QString name
        = canonicalName(firstOf({ snapshot.certificateName, textOf(memberOf(tls, "name")), server.tlsName }));
    const QString email = firstOf({ textOf(memberOf(tls, "email")), server.tlsEmail });
    // The record's own fingerprint is no fallback here: without the other two the field ends up
    // empty rather than describing a certificate that may have been replaced.
    const QString fingerprint = firstOf({ snapshot.certificateFingerprint, textOf(memberOf(tls, "fingerprint")) });

    // The PEM texts in the record stay only while they match the server's certificate: same mode,
    // same name and, if the inspection reported a fingerprint, the same fingerprint. Otherwise the
    // source becomes "remote" and they are blanked below.
    const bool keepLocal = server.usesLocalCertificate() && mode == recordMode && name == server.certificateName()
        && (snapshot.certificateFingerprint.isEmpty()
            || snapshot.certificateFingerprint == certificateFingerprintOfPem(server.tlsCertPem));

    Json record = server.toJson();
    record["remoteDetected"] = true;
    const Json shares = memberOf(metadata, "networkShares");
    record["networkShares"] = shares.is_array() ? shares : Json::array();
    // Cleared here and refilled only by the first REALITY inbound, so a server without one does
    // not keep the keys of an earlier configuration.
    record["privateKey"] = "";
    record["publicKey"] = "";
    record["shortId"] = "";
    // "inactive" and "invalid" both become "unverified", which isReady() refuses.
    record["status"] = snapshot.state == QLatin1String("active") ? "ready" : "unverified";
    record["tlsMode"] = vesk::toJson(mode);
    record["tlsName"] = vesk::toJson(name);
    record["tlsEmail"] = vesk::toJson(email);
    record["tlsFingerprint"] = vesk::toJson(fingerprint);
    record["tlsCert"] = kServerCertificateFile;
    record["tlsKey"] = kServerKeyFile;
    if (keepLocal) {
        record["tlsSource"] = "local";
    } else {
        record["tlsSource"] = "remote";
        record["tlsCertPem"] = "";
        record["tlsKeyPem"] = "";
        record["tlsCertFileName"] = "";
        record["tlsKeyFileName"] = "";
    }

    // Order decides: the search below stops at the first match, so the server's copy of a link
    // wins over this record's copy in name, egress device and enabled flag. The list must not
    // change once the search starts, since it keeps a pointer into it.
    std::vector<DeploymentLink> candidates;
    const Json storedLinks = memberOf(metadata, "links");
    for (const auto &entry : storedLinks.is_array() ? storedLinks : Json::array()) {
        candidates.push_back(DeploymentLink::fromJson(entry.is_null() ? Json::object() : entry));
    }
    for (const auto &link : server.links) {
        candidates.push_back(link);
    }
    if (server.pendingLink) {
        candidates.push_back(*server.pendingLink);
    }

    std::vector<DeploymentLink> result;
    QStringList reserved;
    auto reserve = [&](const QString &entry) {
        if (!reserved.contains(entry)) {
            reserved.append(entry);
        }
    };
    qint64 unmanageable = 0;
    bool firstReality = true;
    const QString tlsName = name;

    for (const auto &rawInbound : config["inbounds"]) {
        const Json inbound = objectOf(rawInbound);
        const std::optional<qint64> port = portOf(memberOf(inbound, "port"));
        const QString tag = textOf(memberOf(inbound, "tag"));
        const QString portText = port ? QString::number(*port) : QString();
        // Probe listeners belong to network sharing, not to a link: the port is closed to new TCP
        // links, but the inbound does not count as unmanageable.
        if (tag.startsWith(QLatin1String("vesk-share-probe-"))) {
            if (port) {
                reserve(QStringLiteral("tcp:") + portText);
            }
            continue;
        }
        const auto kind = deploymentInboundProtocol(inbound);
        // Without a known protocol the transport is unknown too, so both are reserved: port 9000
        // gives "tcp:9000" and "udp:9000", which canUsePort() then refuses.
        if (!port || *port < 1 || *port > 65535 || !kind) {
            if (port) {
                reserve(QStringLiteral("tcp:") + portText);
                reserve(QStringLiteral("udp:") + portText);
            }
            ++unmanageable;
            continue;
        }
        const bool supported = deploymentInboundSupported(inbound, *kind);
        Json connection = Json::object();
        if (*kind == DeploymentProtocol::vless) {
            const Json reality = memberOf(memberOf(inbound, "streamSettings"), "realitySettings");
            const Json names = memberOf(reality, "serverNames");
            const Json ids = memberOf(reality, "shortIds");
            const Json key = memberOf(reality, "privateKey");
            // One incomplete REALITY inbound fails the whole restore, since its links would lack a
            // server name, short id or public key.
            if (!reality.is_object() || !names.is_array() || names.empty() || !ids.is_array() || ids.empty()
                || !key.is_string()) {
                throw FormatError(QStringLiteral("Invalid REALITY settings"));
            }
            const QString privateKey = textOf(key);
            connection["sni"] = vesk::toJson(textOf(names[0]));
            connection["shortId"] = vesk::toJson(textOf(ids[0]));
            connection["publicKey"] = vesk::toJson(deploymentPublicKey(privateKey));
            // The first REALITY inbound in configuration order sets the server's main port and
            // keys; later ones only feed the connection of their own links.
            if (firstReality) {
                firstReality = false;
                record["sni"] = connection["sni"];
                record["shortId"] = connection["shortId"];
                record["publicKey"] = connection["publicKey"];
                record["privateKey"] = vesk::toJson(privateKey);
                record["port"] = *port;
            }
        } else if (*kind == DeploymentProtocol::wireguard) {
            connection["publicKey"]
                = vesk::toJson(deploymentPublicKey(textOf(memberOf(memberOf(inbound, "settings"), "secretKey"))));
        }
        if (protocolInfo(*kind).tls) {
            const QString serverName
                = textOf(memberOf(memberOf(memberOf(inbound, "streamSettings"), "tlsSettings"), "serverName"));
            connection["tlsName"] = vesk::toJson(serverName.isEmpty() ? tlsName : serverName);
            connection["tlsMode"] = vesk::toJson(mode);
            connection["tlsFingerprint"] = vesk::toJson(fingerprint);
        }

        const auto accounts = deploymentInboundAccounts(inbound, *kind);
        for (std::size_t index = 0; index < accounts.size(); ++index) {
            const Json &account = accounts[index];
            // Counts from 1 over all accounts, including those skipped below: if the first account
            // on port 443 is a probe user, an unnamed second one is still called "VLESS Vision +
            // Reality · 443 · 2".
            const qint64 number = qint64(index) + 1;
            if (memberOf(account, "reverse").is_object()
                || textOf(memberOf(account, "email")).startsWith(QLatin1String("vesk-share-probeuser-"))) {
                continue;
            }
            const QString credential = deploymentAccountCredential(account, *kind);
            if (credential.isEmpty()) {
                ++unmanageable;
                continue;
            }
            const bool hasUser = account.contains("user");
            const QString user = hasUser ? textOf(account["user"]) : QStringLiteral("vesk");
            const bool namedUser = *kind == DeploymentProtocol::socks5 || *kind == DeploymentProtocol::http
                || *kind == DeploymentProtocol::https;
            const DeploymentLink *candidate = nullptr;
            for (const auto &link : candidates) {
                // A link port of 0 stands for the main port of the given record. A link without an
                // inbound tag is matched on the rest, and the user name counts only for SOCKS5,
                // HTTP and HTTPS.
                const qint64 linkPort = link.port == 0 ? server.port : link.port;
                const QString linkCredential
                    = *kind == DeploymentProtocol::wireguard ? link.clientPublicKey : link.uuid;
                if (link.protocol == *kind && linkPort == *port && (link.inboundTag.isEmpty() || link.inboundTag == tag)
                    && linkCredential == credential && (!namedUser || link.username == user)) {
                    candidate = &link;
                    break;
                }
            }
            DeploymentLink link;
            static const QRegularExpression kOwnEmail(QStringLiteral("^(vesk-|quorvel-)"));
            const QString email = textOf(memberOf(account, "email"));
            if (candidate) {
                link.name = candidate->name;
            } else if (!email.isEmpty() && !kOwnEmail.match(email).hasMatch()) {
                link.name = email;
            } else {
                link.name = QStringLiteral("%1 · %2 · %3")
                                .arg(QString::fromUtf8(protocolInfo(*kind).label))
                                .arg(*port)
                                .arg(number);
            }
            QString remoteId;
            if (candidate) {
                remoteId = candidate->linkId();
            } else if (*kind == DeploymentProtocol::wireguard) {
                remoteId = sha256Hex((tag + QLatin1Char('|') + portText + QLatin1Char('|') + credential).toUtf8());
            } else {
                remoteId = credential;
            }
            // Two accounts may carry the same credential, for example on ports 8443 and 9443. The
            // second then gets a hash over tag, port, credential and user joined by "|", so that
            // configurationLinks() does not drop both when one is being deleted.
            if (std::any_of(
                    result.begin(), result.end(), [&](const auto &other) { return other.linkId() == remoteId; })) {
                remoteId = sha256Hex(
                    (tag + QLatin1Char('|') + portText + QLatin1Char('|') + credential + QLatin1Char('|') + user)
                        .toUtf8());
            }
            link.remoteId = remoteId;
            // Outside WireGuard the uuid is the account's own credential: exports and revocation use it, so
            // a second account sharing a credential keeps it even when its identity had to become a hash.
            if (*kind == DeploymentProtocol::wireguard) {
                link.uuid = candidate && !candidate->uuid.isEmpty() ? candidate->uuid : remoteId;
            } else {
                link.uuid = credential;
            }
            link.protocol = *kind;
            QString clientPrivateKey = candidate ? candidate->clientPrivateKey : QString();
            if (candidate && clientPrivateKey.isEmpty()) {
                // The server's copy carries no client private key; this device's record may.
                for (const auto &local : candidates) {
                    if (local.linkId() == candidate->linkId() && !local.clientPrivateKey.isEmpty()) {
                        clientPrivateKey = local.clientPrivateKey;
                        break;
                    }
                }
            }
            if (!clientPrivateKey.isEmpty()) {
                link.clientPrivateKey = clientPrivateKey;
                if (*kind == DeploymentProtocol::wireguard) {
                    QString publicKey;
                    try {
                        publicKey = deploymentPublicKey(base64StandardToUrl(clientPrivateKey));
                    } catch (const FormatError &) { }
                    // The private key stays only if its public half equals the peer key on the
                    // server. A key that cannot be read leaves publicKey empty, fails this test
                    // and is dropped too. Both sides use URL-safe Base64, so a different alphabet
                    // does not count as a difference.
                    if (publicKey != base64StandardToUrl(credential)) {
                        link.clientPrivateKey.clear();
                    }
                }
            }
            link.clientPublicKey = *kind == DeploymentProtocol::wireguard ? credential : QString();
            link.username = hasUser ? user : (candidate ? candidate->username : user);
            if (*kind == DeploymentProtocol::wireguard) {
                const Json allowed = memberOf(account, "allowedIPs");
                link.clientAddress = allowed.is_array() && !allowed.empty()
                    ? textOf(allowed[0]).section(QLatin1Char('/'), 0, 0)
                    : QString();
            } else {
                link.clientAddress = QStringLiteral("10.66.0.2");
            }
            const Json alterId = memberOf(account, "alterId");
            // The link stays listed even if it cannot be shared: its inbound is unsupported, a
            // VLESS account lacks the vision flow, or a VMess account has an alterId that does not
            // read as "0". An absent alterId passes.
            link.shareUnavailable = !supported
                || (*kind == DeploymentProtocol::vless
                    && textOf(memberOf(account, "flow")) != QLatin1String("xtls-rprx-vision"))
                || ((*kind == DeploymentProtocol::vmess || *kind == DeploymentProtocol::vmessTls) && !alterId.is_null()
                    && textOf(alterId) != QLatin1String("0"));
            if (candidate) {
                link.egressDeviceId = candidate->egressDeviceId;
                link.egressDeviceName = candidate->egressDeviceName;
                link.enabled = candidate->enabled;
            }
            link.port = *port;
            link.inboundTag = tag;
            link.connection = connection;
            result.push_back(link);
        }
        // The links of an unsupported inbound were added above, yet its port is closed to new ones
        // by transport: Shadowsocks on 8388 reserves TCP and UDP, Trojan only TCP, WireGuard only
        // UDP. The inbound itself counts once, however many accounts it has.
        if (!supported) {
            if (!protocolInfo(*kind).udpOnly) {
                reserve(QStringLiteral("tcp:") + portText);
            }
            if (protocolInfo(*kind).udpOnly || *kind == DeploymentProtocol::ss || *kind == DeploymentProtocol::socks5) {
                reserve(QStringLiteral("udp:") + portText);
            }
            ++unmanageable;
        }
    }

    Json links = Json::array();
    for (const auto &link : result) {
        links.push_back(link.toJson());
    }
    record["links"] = links;
    record["unsupportedInbounds"] = unmanageable;
    Json reservedJson = Json::array();
    for (const auto &entry : reserved) {
        reservedJson.push_back(vesk::toJson(entry));
    }
    record["reservedPorts"] = reservedJson;
    return DeploymentServer::fromJson(record);
}

} // namespace

// Expects eight lines: marker, state, digest, configuration in Base64, certificate mode,
// fingerprint, name in Base64 and end marker. Further lines are ignored, and a report of "missing"
// needs only the first two.
DeploymentRemoteSnapshot DeploymentRemoteSnapshot::parse(const QString &output)
{
    const QStringList lines = output.split(QLatin1Char('\n'));
    if (lines.value(0) != QLatin1String("VESK_REMOTE_V1")) {
        throw unreadable();
    }
    if (lines.value(1) == QLatin1String("missing")) {
        return {};
    }
    static const QStringList kStates { QStringLiteral("active"), QStringLiteral("inactive"),
        QStringLiteral("invalid") };
    // The size test has to come before lines[7], which a shorter list does not have.
    if (!kStates.contains(lines.value(1)) || lines.size() < 8 || lines[7] != QLatin1String("VESK_REMOTE_END")) {
        throw unreadable();
    }
    const QByteArray config = strictBase64(lines[3]);
    // Compared before the text decoding, because the digest covers the raw bytes.
    if (sha256Hex(config) != lines[2]) {
        throw unreadable();
    }
    DeploymentRemoteSnapshot snapshot;
    snapshot.state = lines[1];
    snapshot.configText = strictUtf8(config);
    snapshot.configDigest = lines[2];
    snapshot.certificateMode = lines[4];
    snapshot.certificateFingerprint = lines[5];
    snapshot.certificateName = strictUtf8(strictBase64(lines[6]));
    return snapshot;
}

DeploymentRemoteSnapshot DeploymentRemoteSnapshot::written(
    const QString &configText, const QString &mode, const QString &name, const QString &fingerprint)
{
    DeploymentRemoteSnapshot snapshot;
    snapshot.state = QStringLiteral("active");
    snapshot.configText = configText;
    snapshot.certificateMode = mode;
    snapshot.certificateName = name;
    snapshot.certificateFingerprint = fingerprint;
    return snapshot;
}

DeploymentServer DeploymentRemoteSnapshot::restore(const DeploymentServer &server) const
{
    // With no configuration on the server, the login, certificate fields, network shares and
    // pending link stay as they were, while links, REALITY keys and port reservations go.
    if (!exists()) {
        Json record = server.toJson();
        record["status"] = "pending";
        record["remoteDetected"] = false;
        record["links"] = Json::array();
        record["privateKey"] = "";
        record["publicKey"] = "";
        record["shortId"] = "";
        record["unsupportedInbounds"] = 0;
        record["reservedPorts"] = Json::array();
        return DeploymentServer::fromJson(record);
    }
    try {
        return restoreExisting(*this, server);
    } catch (const std::exception &) {
        // Decoding, JSON and record errors all leave as this one FormatError; the original message
        // is dropped.
        throw FormatError(QStringLiteral("Unable to restore the remote deployment configuration"));
    }
}

} // namespace vesk::deployment
