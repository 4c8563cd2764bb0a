/*
 * Holds the JSON form of the server, link and network-share records and the rules for ports and
 * user input. Storage, copyWith() and the comparison of servers and links all pass through
 * toJson(), so a field missing there is lost or ignored in each of them. fromJson() checks
 * presence and shape but not ranges; validateDeploymentServer() checks host, login and ports.
 * canUsePort() judges a port against configurationLinks(), the links as they stand once pending
 * changes are applied.
 */
#include "client/features/deployment/models/deployment_records.h"

#include "client/core/i18n/app_i18n.h"
#include "client/shared/record_fields.h"
#include "client/shared/uri.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUuid>

namespace vesk::deployment {

namespace rf = record_fields;

namespace {

// The language is picked when the error is created, so the message does not follow a later change
// of language.
FormatError formatError(const char *en, const char *zh)
{
    return FormatError(AppI18n::pickCurrent(en, zh));
}

QString requiredText(const Json &map, const char *key, const char *record)
{
    auto value = rf::readText(map, key, record);
    if (!value) {
        throw FormatError(QStringLiteral("%1 key \"%2\" is missing").arg(QLatin1String(record), QLatin1String(key)));
    }
    return *value;
}

qint64 requiredInteger(const Json &map, const char *key, const char *record)
{
    auto value = rf::readInteger(map, key, record);
    if (!value) {
        throw FormatError(QStringLiteral("%1 key \"%2\" is missing").arg(QLatin1String(record), QLatin1String(key)));
    }
    return *value;
}

QString text(const Json &map, const char *key, const char *record, const QString &fallback = {})
{
    return rf::readText(map, key, record).value_or(fallback);
}

// Flags stored by older writers as texts or numbers read as their default, never as an error.
bool exactly(const Json &map, const char *key, bool value)
{
    // Only a real boolean equal to value counts, so the caller sets the default by what it asks
    // for: asking for true defaults to false, and negating a question for false defaults to true.
    const Json *member = rf::member(map, key);
    return member && member->is_boolean() && member->get<bool>() == value;
}

Json textList(const QStringList &list)
{
    Json out = Json::array();
    for (const auto &item : list) {
        out.push_back(toJson(item));
    }
    return out;
}

bool isIpLiteral(const QString &text)
{
    const std::string utf8 = toUtf8(text);
    return isIpv4Literal(utf8) || isIpv6Literal(utf8);
}

} // namespace

// ---- DeploymentLink ----

Json DeploymentLink::toJson() const
{
    // A connection that is not an object is written as an empty one, because fromJson() refuses
    // any other type.
    return Json {
        { "name", vesk::toJson(name) },
        { "uuid", vesk::toJson(uuid) },
        { "protocol", vesk::toJson(protocolKey(protocol)) },
        { "port", port },
        { "clientPrivateKey", vesk::toJson(clientPrivateKey) },
        { "clientPublicKey", vesk::toJson(clientPublicKey) },
        { "username", vesk::toJson(username) },
        { "clientAddress", vesk::toJson(clientAddress) },
        { "remoteId", vesk::toJson(remoteId) },
        { "inboundTag", vesk::toJson(inboundTag) },
        { "connection", connection.is_object() ? connection : Json::object() },
        { "shareUnavailable", shareUnavailable },
        { "egressDeviceId", vesk::toJson(egressDeviceId) },
        { "egressDeviceName", vesk::toJson(egressDeviceName) },
        { "enabled", enabled },
    };
}

DeploymentLink DeploymentLink::fromJson(const Json &map)
{
    constexpr const char *kRecord = "DeploymentLink";
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("DeploymentLink is not a map"));
    }
    DeploymentLink link;
    link.name = requiredText(map, "name", kRecord);
    link.uuid = requiredText(map, "uuid", kRecord);
    // An absent protocol keeps the default of the struct, but an unknown one is refused, since no
    // row of the protocol table describes it.
    if (auto key = rf::readText(map, "protocol", kRecord)) {
        auto protocol = protocolFromKey(*key);
        if (!protocol) {
            throw FormatError(QStringLiteral("Unsupported deployment protocol: %1").arg(*key));
        }
        link.protocol = *protocol;
    }
    // 0 stands for the server's main port; canUsePort() and the snapshot restore put that port in
    // its place when they compare.
    link.port = rf::readInteger(map, "port", kRecord).value_or(0);
    link.clientPrivateKey = text(map, "clientPrivateKey", kRecord);
    link.clientPublicKey = text(map, "clientPublicKey", kRecord);
    link.username = text(map, "username", kRecord, QStringLiteral("vesk"));
    link.clientAddress = text(map, "clientAddress", kRecord, QStringLiteral("10.66.0.2"));
    link.remoteId = text(map, "remoteId", kRecord);
    link.inboundTag = text(map, "inboundTag", kRecord);
    if (const Json *connection = rf::member(map, "connection")) {
        if (!connection->is_object()) {
            rf::wrongType(kRecord, "connection", "a map", *connection);
        }
        link.connection = *connection;
    }
    link.shareUnavailable = exactly(map, "shareUnavailable", true);
    link.egressDeviceId = text(map, "egressDeviceId", kRecord);
    link.egressDeviceName = text(map, "egressDeviceName", kRecord);
    // A link is off only if the stored value is exactly false; an absent member, "false" or 0 all
    // read as on.
    link.enabled = !exactly(map, "enabled", false);
    return link;
}

bool DeploymentLink::operator==(const DeploymentLink &other) const
{
    return toJson() == other.toJson();
}

// ---- DeploymentNetworkShare ----

QString DeploymentNetworkShare::probeUuid() const
{
    static const QUuid kUrlNamespace(QStringLiteral("6ba7b811-9dad-11d1-80b4-00c04fd430c8"));
    // A version 5 UUID is a hash of namespace and name, so the probe account's uuid follows from
    // the share's uuid each time and toJson() need not store it. Changing the prefix would give
    // existing shares a different probe uuid.
    return QUuid::createUuidV5(kUrlNamespace, QStringLiteral("vesk-share-probe:") + uuid)
        .toString(QUuid::WithoutBraces);
}

Json DeploymentNetworkShare::toJson() const
{
    return Json {
        { "deviceId", vesk::toJson(deviceId) },
        { "deviceName", vesk::toJson(deviceName) },
        { "uuid", vesk::toJson(uuid) },
        { "probePort", probePort },
        { "port", port },
        { "publicKey", vesk::toJson(publicKey) },
        { "shortId", vesk::toJson(shortId) },
        { "sni", vesk::toJson(sni) },
    };
}

// All eight members are required. One incomplete share also fails the server record that holds it,
// and with it the reading of the stored list.
DeploymentNetworkShare DeploymentNetworkShare::fromJson(const Json &map)
{
    constexpr const char *kRecord = "DeploymentNetworkShare";
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("DeploymentNetworkShare is not a map"));
    }
    DeploymentNetworkShare share;
    share.deviceId = requiredText(map, "deviceId", kRecord);
    share.deviceName = requiredText(map, "deviceName", kRecord);
    share.uuid = requiredText(map, "uuid", kRecord);
    share.probePort = requiredInteger(map, "probePort", kRecord);
    share.port = requiredInteger(map, "port", kRecord);
    share.publicKey = requiredText(map, "publicKey", kRecord);
    share.shortId = requiredText(map, "shortId", kRecord);
    share.sni = requiredText(map, "sni", kRecord);
    return share;
}

// ---- DeploymentServer ----

Json DeploymentServer::toJson() const
{
    Json shares = Json::array();
    for (const auto &share : networkShares) {
        shares.push_back(share.toJson());
    }
    Json linkList = Json::array();
    for (const auto &link : links) {
        linkList.push_back(link.toJson());
    }
    return Json {
        { "id", vesk::toJson(id) },
        { "name", vesk::toJson(name) },
        { "host", vesk::toJson(host) },
        { "username", vesk::toJson(username) },
        { "password", vesk::toJson(password) },
        { "authMethod", vesk::toJson(authMethodKey(authMethod)) },
        { "sshPrivateKey", vesk::toJson(sshPrivateKey) },
        { "sshKeyPassphrase", vesk::toJson(sshKeyPassphrase) },
        { "sshPort", sshPort },
        { "port", port },
        { "sni", vesk::toJson(sni) },
        { "tlsName", vesk::toJson(tlsName) },
        { "tlsCert", vesk::toJson(tlsCert) },
        { "tlsKey", vesk::toJson(tlsKey) },
        { "tlsSource", vesk::toJson(tlsSource) },
        { "tlsCertPem", vesk::toJson(tlsCertPem) },
        { "tlsKeyPem", vesk::toJson(tlsKeyPem) },
        { "tlsCertFileName", vesk::toJson(tlsCertFileName) },
        { "tlsKeyFileName", vesk::toJson(tlsKeyFileName) },
        { "tlsMode", vesk::toJson(tlsMode) },
        { "tlsEmail", vesk::toJson(tlsEmail) },
        { "tlsFingerprint", vesk::toJson(tlsFingerprint) },
        { "fingerprint", vesk::toJson(fingerprint) },
        { "privateKey", vesk::toJson(privateKey) },
        { "publicKey", vesk::toJson(publicKey) },
        { "shortId", vesk::toJson(shortId) },
        { "status", vesk::toJson(status) },
        { "log", vesk::toJson(log) },
        { "lastError", vesk::toJson(lastError) },
        { "generationStatus", vesk::toJson(generationStatus) },
        { "pendingDeletionId", vesk::toJson(pendingDeletionId) },
        { "deletionStatus", vesk::toJson(deletionStatus) },
        { "remoteDetected", remoteDetected },
        { "unsupportedInbounds", unsupportedInbounds },
        { "reservedPorts", textList(reservedPorts) },
        { "networkShares", shares },
        { "pendingLink", pendingLink ? pendingLink->toJson() : Json(nullptr) },
        { "links", linkList },
    };
}

// Identity, login name, ports and sni are required. Credentials may be absent and read as empty,
// which validateDeploymentServer() refuses for the chosen login method. Port ranges and tlsMode
// are not checked here: an unknown mode shows up only once certificateMode() is called.
DeploymentServer DeploymentServer::fromJson(const Json &map)
{
    constexpr const char *kRecord = "DeploymentServer";
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("DeploymentServer is not a map"));
    }
    DeploymentServer server;
    server.id = requiredText(map, "id", kRecord);
    server.name = requiredText(map, "name", kRecord);
    server.host = requiredText(map, "host", kRecord);
    server.username = requiredText(map, "username", kRecord);
    server.password = text(map, "password", kRecord);
    if (const Json *method = rf::member(map, "authMethod")) {
        if (*method == Json("password")) {
            server.authMethod = DeploymentAuthMethod::password;
        } else if (*method == Json("private_key")) {
            server.authMethod = DeploymentAuthMethod::privateKey;
        } else {
            throw formatError("Unsupported SSH authentication method", "不支持的 SSH 登录方式");
        }
    }
    server.sshPrivateKey = text(map, "sshPrivateKey", kRecord);
    server.sshKeyPassphrase = text(map, "sshKeyPassphrase", kRecord);
    server.sshPort = requiredInteger(map, "sshPort", kRecord);
    server.port = requiredInteger(map, "port", kRecord);
    server.sni = requiredText(map, "sni", kRecord);
    server.tlsName = text(map, "tlsName", kRecord);
    server.tlsCert = text(map, "tlsCert", kRecord);
    server.tlsKey = text(map, "tlsKey", kRecord);
    server.tlsSource = text(map, "tlsSource", kRecord, QStringLiteral("remote"));
    server.tlsCertPem = text(map, "tlsCertPem", kRecord);
    server.tlsKeyPem = text(map, "tlsKeyPem", kRecord);
    server.tlsCertFileName = text(map, "tlsCertFileName", kRecord);
    server.tlsKeyFileName = text(map, "tlsKeyFileName", kRecord);
    server.tlsMode = text(map, "tlsMode", kRecord);
    server.tlsEmail = text(map, "tlsEmail", kRecord);
    server.tlsFingerprint = text(map, "tlsFingerprint", kRecord);
    server.fingerprint = text(map, "fingerprint", kRecord);
    server.privateKey = text(map, "privateKey", kRecord);
    server.publicKey = text(map, "publicKey", kRecord);
    server.shortId = text(map, "shortId", kRecord);
    server.status = text(map, "status", kRecord, QStringLiteral("pending"));
    server.log = text(map, "log", kRecord);
    server.lastError = text(map, "lastError", kRecord);
    if (const Json *list = rf::readList(map, "links", kRecord)) {
        for (const auto &item : *list) {
            server.links.push_back(DeploymentLink::fromJson(item));
        }
    }
    // toJson() writes null when there is no pending link, and DeploymentLink::fromJson() throws on
    // null, so this branch must run only for a link that is really there.
    if (const Json *pending = rf::member(map, "pendingLink")) {
        server.pendingLink = DeploymentLink::fromJson(*pending);
    }
    server.generationStatus = text(map, "generationStatus", kRecord);
    server.pendingDeletionId = text(map, "pendingDeletionId", kRecord);
    server.deletionStatus = text(map, "deletionStatus", kRecord);
    server.remoteDetected = exactly(map, "remoteDetected", true);
    server.unsupportedInbounds = rf::readInteger(map, "unsupportedInbounds", kRecord).value_or(0);
    if (const Json *list = rf::readList(map, "reservedPorts", kRecord)) {
        for (const auto &item : *list) {
            // Tested before get<std::string>(), which would otherwise throw the JSON library's own
            // error without naming the key.
            if (!item.is_string()) {
                rf::wrongType(kRecord, "reservedPorts", "a list of texts", item);
            }
            server.reservedPorts.append(fromUtf8(item.get<std::string>()));
        }
    }
    if (const Json *list = rf::readList(map, "networkShares", kRecord)) {
        for (const auto &item : *list) {
            server.networkShares.push_back(DeploymentNetworkShare::fromJson(item));
        }
    }
    return server;
}

// Lays the changes over the JSON form and reads the result back, so untouched fields keep their
// value. An optional holding an empty text clears its field: status "ready" with lastError "" sets
// the first and empties the second. As fromJson() runs again, a record it refuses throws here.
DeploymentServer DeploymentServer::copyWith(const DeploymentServerChanges &changes) const
{
    Json map = toJson();
    auto set = [&map](const char *key, const std::optional<QString> &value) {
        if (value) {
            map[key] = vesk::toJson(*value);
        }
    };
    set("fingerprint", changes.fingerprint);
    set("privateKey", changes.privateKey);
    set("publicKey", changes.publicKey);
    set("shortId", changes.shortId);
    set("status", changes.status);
    set("log", changes.log);
    set("lastError", changes.lastError);
    set("tlsFingerprint", changes.tlsFingerprint);
    set("generationStatus", changes.generationStatus);
    set("pendingDeletionId", changes.pendingDeletionId);
    set("deletionStatus", changes.deletionStatus);
    // Clearing wins if both a clear request and a new pending link are given.
    if (changes.clearPendingLink) {
        map["pendingLink"] = nullptr;
    } else if (changes.pendingLink) {
        map["pendingLink"] = changes.pendingLink->toJson();
    }
    // The list is replaced as a whole: an empty one removes every link, while an unset one leaves
    // them alone.
    if (changes.links) {
        Json list = Json::array();
        for (const auto &link : *changes.links) {
            list.push_back(link.toJson());
        }
        map["links"] = list;
    }
    return fromJson(map);
}

bool DeploymentServer::operator==(const DeploymentServer &other) const
{
    return toJson() == other.toJson();
}

// A record rebuilt from the server needs no public key, since its configuration may hold no
// REALITY inbound; otherwise the key must be present.
bool DeploymentServer::isReady() const
{
    return status == QLatin1String("ready") && (remoteDetected || !publicKey.isEmpty());
}

// A retry needs a link still waiting and no deletion under way. "unverified" is accepted as well,
// the status a restore gives when the snapshot is not active.
bool DeploymentServer::canRetryGeneration() const
{
    return pendingDeletionId.isEmpty() && pendingLink.has_value()
        && (isReady() || status == QLatin1String("unverified"));
}

DeploymentTLSMode DeploymentServer::certificateMode() const
{
    // Without a stored mode, either path is enough to mean an existing certificate; with both
    // empty the mode is self-signed.
    if (tlsMode.isEmpty()) {
        return !tlsCert.isEmpty() || !tlsKey.isEmpty() ? DeploymentTLSMode::existing : DeploymentTLSMode::selfsigned;
    }
    if (auto mode = tlsModeFromName(tlsMode)) {
        return *mode;
    }
    throw DeploymentArgumentError(QStringLiteral("Unknown TLS certificate mode: %1").arg(tlsMode));
}

QString DeploymentServer::certificateName() const
{
    // A self-signed certificate without a name falls back to the host; in the other modes an empty
    // tlsName is returned as it is. The mode is read only if tlsName is empty, so an unknown mode
    // throws just in that case.
    if (!tlsName.isEmpty() || certificateMode() != DeploymentTLSMode::selfsigned) {
        return tlsName;
    }
    return host;
}

bool DeploymentServer::usesLocalCertificate() const
{
    return certificateMode() == DeploymentTLSMode::existing && tlsSource == QLatin1String("local");
}

// With links A and B, B waiting for deletion and C pending, the result is A and C. Disabled links
// stay in, so their ports remain taken.
std::vector<DeploymentLink> DeploymentServer::configurationLinks() const
{
    std::vector<DeploymentLink> result;
    for (const auto &link : links) {
        if (link.linkId() != pendingDeletionId) {
            result.push_back(link);
        }
    }
    if (pendingLink) {
        result.push_back(*pendingLink);
    }
    return result;
}

// Applies the rules in turn and stops at the first that decides. excludingLinkId lets a link being
// edited ignore its own entry. newUsesLocalNetwork rules out sharing a listener with links of the
// same kind, just as an egress device on the existing link does.
bool DeploymentServer::canUsePort(DeploymentProtocol protocol, qint64 candidate, bool newUsesLocalNetwork,
    const std::optional<QString> &excludingLinkId) const
{
    if (candidate < 1 || candidate > 65535) {
        return false;
    }
    const QString number = QString::number(candidate);
    // The snapshot restore fills these reservations from probe listeners and from inbounds it
    // cannot manage. They are tested before the REALITY rule, so a reserved main port is refused
    // for REALITY links too.
    if (usesTcp(protocol) && reservedPorts.contains(QStringLiteral("tcp:") + number)) {
        return false;
    }
    if (usesUdp(protocol) && reservedPorts.contains(QStringLiteral("udp:") + number)) {
        return false;
    }
    if (protocol == DeploymentProtocol::vless) {
        // Every REALITY link shares the main listener.
        return candidate == port;
    }
    // SSH and the main listener occupy TCP only, so with main port 443 Hysteria2 or WireGuard may
    // still take 443, while Trojan and SOCKS5 may not.
    if (usesTcp(protocol) && (candidate == sshPort || candidate == port)) {
        return false;
    }
    for (const auto &link : configurationLinks()) {
        if (excludingLinkId && link.linkId() == *excludingLinkId) {
            continue;
        }
        const qint64 effective = link.port == 0 ? port : link.port;
        if (effective != candidate) {
            continue;
        }
        if (link.protocol == protocol && !newUsesLocalNetwork && link.egressDeviceId.isEmpty()) {
            continue; // the two share one listener
        }
        // Separate listeners clash only within one transport: SOCKS5 on 1080 blocks Hysteria2 on
        // 1080 because both use UDP, while Trojan on 8443 leaves 8443 free for WireGuard.
        const bool bothTcp = usesTcp(link.protocol) && usesTcp(protocol);
        const bool bothUdp = usesUdp(link.protocol) && usesUdp(protocol);
        if (bothTcp || bothUdp) {
            return false;
        }
    }
    return true;
}

// ---- stored list ----

QString serversToStoredText(const std::vector<DeploymentServer> &servers)
{
    Json list = Json::array();
    for (const auto &server : servers) {
        list.push_back(server.toJson());
    }
    return fromUtf8(list.dump());
}

std::vector<DeploymentServer> serversFromStoredText(const QString &text)
{
    // The message never quotes the text: it holds every server's credentials.
    const Json list = Json::parse(toUtf8(text), nullptr, false);
    // Exceptions are switched off in parse(), so malformed input arrives as a discarded value and
    // no parser message can carry part of the text.
    if (list.is_discarded()) {
        throw FormatError(QStringLiteral("Stored deployments are not valid JSON"));
    }
    if (!list.is_array()) {
        throw FormatError(QStringLiteral("Stored deployments are not a list"));
    }
    // All or nothing: one record that cannot be read throws, and no partial list is returned.
    std::vector<DeploymentServer> servers;
    for (const auto &item : list) {
        servers.push_back(DeploymentServer::fromJson(item));
    }
    return servers;
}

// ---- validation ----

bool isDeploymentDomain(const QString &text)
{
    if (text.isEmpty() || text.size() > 253) {
        return false;
    }
    static const QRegularExpression kLabel(QStringLiteral("^[a-zA-Z0-9](?:[a-zA-Z0-9-]*[a-zA-Z0-9])?$"));
    const auto labels = text.split(QLatin1Char('.'));
    for (const auto &label : labels) {
        // The pattern sets no length, hence the separate limit of 63. An empty label does not
        // match, which refuses "a..b" and a trailing dot.
        if (label.size() > 63 || !kLabel.match(label).hasMatch()) {
            return false;
        }
    }
    return true;
}

// Gives equal hosts one spelling: " Example.COM. " becomes "example.com" and "[2001:DB8::1]"
// becomes "2001:db8::1". Addresses are tested first, since an IPv4 address would also pass as a
// domain.
QString normalizeDeploymentHost(const QString &input)
{
    QString host = input.trimmed();
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')) && host.size() >= 2) {
        host = host.mid(1, host.size() - 2);
    }
    if (isIpLiteral(host)) {
        return QHostAddress(host).toString();
    }
    if (host.endsWith(QLatin1Char('.'))) {
        host.chop(1);
    }
    if (isDeploymentDomain(host)) {
        return host.toLower();
    }
    throw formatError("Enter a valid IP or hostname", "请输入有效的 IP 或域名");
}

void validateDeploymentServer(const DeploymentServer &server)
{
    // Called only for its exception: the record is not changed, so storing the normalised host is
    // left to the caller.
    normalizeDeploymentHost(server.host);
    const QString user = server.username.trimmed();
    // The null and line break tests look at the raw user name, because trimmed() would hide a
    // break at its end.
    if (server.name.trimmed().isEmpty() || user.isEmpty() || server.username.contains(QChar(0))
        || server.username.contains(QLatin1Char('\r')) || server.username.contains(QLatin1Char('\n'))) {
        throw formatError("Name and SSH username are required", "请填写名称和 SSH 用户名");
    }
    if (server.authMethod == DeploymentAuthMethod::password && server.password.isEmpty()) {
        throw formatError("SSH password is required", "请填写 SSH 密码");
    }
    // The limit counts UTF-8 bytes, not characters.
    if (server.authMethod == DeploymentAuthMethod::privateKey
        && (server.sshPrivateKey.trimmed().isEmpty() || server.sshPrivateKey.toUtf8().size() > 65536)) {
        throw formatError("SSH private key is required (maximum 64 KiB)", "请填写 SSH 私钥，大小不能超过 64 KiB");
    }
    auto inRange = [](qint64 value) { return value >= 1 && value <= 65535; };
    if (!inRange(server.sshPort) || !inRange(server.port) || server.sshPort == server.port) {
        throw formatError("Invalid or conflicting ports", "端口须为 1–65535，且 SSH 与节点端口不能相同");
    }
    if (!isDeploymentDomain(server.sni) || isIpLiteral(server.sni)) {
        throw formatError("Reality SNI must be a hostname", "Reality SNI 必须是有效域名");
    }
}

} // namespace vesk::deployment
