// Share links of deployed servers: the export table and when a link may be exported or deleted.

#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/models/deployment_records.h"
#include "client/features/deployment/models/share_link_writer.h"

#include <QByteArray>
#include <QRegularExpression>

namespace vesk::deployment {

namespace {

// Takes bare lower-case hex only: upper-case digits or colon separators fail the match, so a
// fingerprint has to be stored in that form to count as a pin.
bool isPin(const QString &text)
{
    static const QRegularExpression kPin(QStringLiteral("^[a-f0-9]{64}$"));
    return kPin.match(text).hasMatch();
}

// The WireGuard client key becomes the user info of the exported URI, so a link without it has
// nothing to authenticate with.
bool exportable(const DeploymentLink &link)
{
    return !link.shareUnavailable
        && !(link.protocol == DeploymentProtocol::wireguard && link.clientPrivateKey.isEmpty());
}

// Compares by linkId() alone, so a copy of a link whose name or port differs still counts as held.
bool holds(const std::vector<DeploymentLink> &links, const QString &linkId)
{
    return std::any_of(links.begin(), links.end(), [&](const DeploymentLink &item) { return item.linkId() == linkId; });
}

// The link's view of the server: its own listener's port, SNI, keys or certificate written over the
// server's values.
DeploymentServer linkServer(const DeploymentServer &server, const DeploymentLink &link)
{
    // With no overrides the server is used as it is, without the round trip through JSON.
    if (!link.connection.is_object() || link.connection.empty()) {
        return server;
    }
    Json map = server.toJson();
    // Override keys must be the keys of the server's stored form. Each value replaces the old one
    // whole; nested values are not merged.
    for (const auto &[key, value] : link.connection.items()) {
        map[key] = value;
    }
    // An override of the wrong type makes this throw. linkFor lets the exception through, while
    // canShareLink turns it into false.
    return DeploymentServer::fromJson(map);
}

QString standardBase64FromUrlSafe(const QString &text)
{
    QString standard = text;
    standard.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    // Restores the padding that the URL-safe form may lack: 43 characters leave a remainder of 3,
    // so one "=" brings them to 44.
    while (standard.size() % 4 != 0) {
        standard += QLatin1Char('=');
    }
    return standard;
}

QString buildLink(const DeploymentServer &server, const DeploymentLink &link)
{
    // `server` is the view from linkServer, so the fallback sees the link's overrides. A link port
    // of 0 with a server port of 443 exports 443; a link port of 8443 is kept.
    const qint64 port = link.port == 0 ? server.port : link.port;
    const bool tls = protocolInfo(link.protocol).tls;
    // The short circuit matters: certificateMode() throws on an unknown mode name, which must not
    // stop the export of a protocol without TLS.
    const bool pin = tls && server.certificateMode() == DeploymentTLSMode::selfsigned;
    // Clients cannot check a self-signed certificate against a public authority, so the link is
    // refused unless it can carry the fingerprint. canShareLink tests the same condition; keep the
    // two in step.
    if (pin && !isPin(server.tlsFingerprint)) {
        throw StateError(AppI18n::pickCurrent(
            QStringLiteral("Deploy the TLS certificate first"), QStringLiteral("请先完成证书部署")));
    }
    // VMess links are a base64-encoded JSON object rather than a URI with a query, so they are
    // finished and returned here.
    if (link.protocol == DeploymentProtocol::vmess || link.protocol == DeploymentProtocol::vmessTls) {
        Json body {
            { "v", "2" },
            { "ps", toJson(link.name) },
            { "add", toJson(server.host) },
            { "port", std::to_string(port) },
            { "id", toJson(link.uuid) },
            { "aid", "0" },
            { "scy", "auto" },
            { "net", "tcp" },
            { "type", "none" },
            { "tls", tls ? "tls" : "" },
            { "sni", tls ? toJson(server.certificateName()) : Json("") },
        };
        if (pin) {
            body["pinSHA256"] = toJson(server.tlsFingerprint);
        }
        return QStringLiteral("vmess://") + QString::fromLatin1(QByteArray::fromStdString(body.dump()).toBase64());
    }

    detail::ShareUri uri;
    uri.host = server.host;
    uri.port = port;
    uri.fragment = link.name;
    // The default for protocols that authenticate by the account id alone; the ss, wireguard and
    // username cases below replace it.
    uri.userInfo = link.uuid;
    // Appends to the query, so a case that assigns uri.query must do so before calling this, or
    // the SNI and pin are lost.
    auto tlsQuery = [&] {
        uri.query.emplace_back(QStringLiteral("sni"), server.certificateName());
        if (pin) {
            uri.query.emplace_back(QStringLiteral("pinSHA256"), server.tlsFingerprint);
        }
    };
    auto credentials = [&] { uri.userInfo = link.username + QLatin1Char(':') + link.uuid; };
    switch (link.protocol) {
    case DeploymentProtocol::vless:
        uri.scheme = QStringLiteral("vless");
        // Reality presents the borrowed site's name, so this uses server.sni where the TLS
        // protocols use certificateName().
        uri.query = {
            { QStringLiteral("encryption"), QStringLiteral("none") },
            { QStringLiteral("type"), QStringLiteral("tcp") },
            { QStringLiteral("security"), QStringLiteral("reality") },
            { QStringLiteral("fp"), QStringLiteral("chrome") },
            { QStringLiteral("sni"), server.sni },
            { QStringLiteral("flow"), QStringLiteral("xtls-rprx-vision") },
            { QStringLiteral("pbk"), server.publicKey },
            { QStringLiteral("sid"), server.shortId },
        };
        break;
    case DeploymentProtocol::vlessTls:
        uri.scheme = QStringLiteral("vless");
        uri.query = {
            { QStringLiteral("encryption"), QStringLiteral("none") },
            { QStringLiteral("type"), QStringLiteral("tcp") },
            { QStringLiteral("security"), QStringLiteral("tls") },
            { QStringLiteral("fp"), QStringLiteral("chrome") },
        };
        tlsQuery();
        break;
    case DeploymentProtocol::trojan:
        uri.scheme = QStringLiteral("trojan");
        tlsQuery();
        break;
    case DeploymentProtocol::ss: {
        uri.scheme = QStringLiteral("ss");
        // Method and password are encoded together as user info. The URL-safe alphabet without
        // padding avoids "+", "/" and "=", which could need escaping there.
        const QByteArray method = (QStringLiteral("aes-128-gcm:") + link.uuid).toUtf8();
        uri.userInfo
            = QString::fromLatin1(method.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
        break;
    }
    case DeploymentProtocol::socks5:
        uri.scheme = QStringLiteral("socks5");
        credentials();
        break;
    case DeploymentProtocol::http:
        uri.scheme = QStringLiteral("http");
        credentials();
        break;
    case DeploymentProtocol::https:
        uri.scheme = QStringLiteral("https");
        credentials();
        tlsQuery();
        break;
    case DeploymentProtocol::hysteria2:
        uri.scheme = QStringLiteral("hysteria2");
        tlsQuery();
        break;
    case DeploymentProtocol::wireguard:
        uri.scheme = QStringLiteral("wireguard");
        // Standard base64 can contain "/", "+" and "=", so the key is percent-encoded before it
        // goes in front of the host.
        uri.userInfo = detail::encodeUriComponent(link.clientPrivateKey);
        uri.query = {
            { QStringLiteral("public-key"), standardBase64FromUrlSafe(server.publicKey) },
            { QStringLiteral("ip"), link.clientAddress },
            { QStringLiteral("mtu"), QStringLiteral("1420") },
            { QStringLiteral("allowed-ips"), QStringLiteral("0.0.0.0/0") },
            { QStringLiteral("udp"), QStringLiteral("1") },
        };
        break;
    case DeploymentProtocol::vmess:
    case DeploymentProtocol::vmessTls:
        break; // written above
    }
    return detail::writeShareUri(uri);
}

} // namespace

QString DeploymentServer::linkFor(const DeploymentLink &link) const
{
    // Only the link's own data is checked here; server status, membership in `links` and pending
    // deletion are left to canShareLink.
    if (!exportable(link)) {
        throw StateError(QStringLiteral("This remote account does not contain enough information to export a link"));
    }
    return buildLink(linkServer(*this, link), link);
}

bool DeploymentServer::canShareLink(const DeploymentLink &link) const
{
    if (!isReady() && status != QLatin1String("unverified")) {
        return false;
    }
    // A link being deleted is not shared, nor is one that is not in `links`, such as a pending
    // link that has not been added yet.
    if (link.linkId() == pendingDeletionId || !exportable(link) || !holds(links, link.linkId())) {
        return false;
    }
    if (!protocolInfo(link.protocol).tls) {
        return true;
    }
    // Builds the same view as linkFor, so a fingerprint or certificate mode overridden by the link
    // decides, not the server's own. certificateMode() may throw as well.
    try {
        const DeploymentServer view = linkServer(*this, link);
        return view.certificateMode() != DeploymentTLSMode::selfsigned || isPin(view.tlsFingerprint);
    } catch (const std::exception &) {
        return false; // a view that does not read cannot be exported either
    }
}

bool DeploymentServer::canDeleteLink(const DeploymentLink &link) const
{
    // One change at a time: a pending link blocks deletion, and a started deletion may only be
    // repeated for the same link. With "a" pending deletion, "a" passes this test and "b" does
    // not.
    return (isReady() || status == QLatin1String("unverified")) && !pendingLink
        && (pendingDeletionId.isEmpty() || pendingDeletionId == link.linkId()) && holds(links, link.linkId());
}

} // namespace vesk::deployment
