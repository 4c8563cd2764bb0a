/*
 * Writes, edits and reads the JSON configuration of an Xray server that Vesk deploys to. A fresh
 * build turns the server's links into one REALITY listener plus one listener for each further pair
 * of protocol and port. Adding or removing a link instead edits the configuration text it is
 * given, so that listeners and accounts made elsewhere survive. These paths take text or records
 * and return new text, and they report refusals by throwing. They also bring the sharing routes
 * and Vesk's own metadata block in line with the links, and the inbound readers and key
 * conversions below support them.
 */
#include "client/features/deployment/config/deployment_config.h"

#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/config/network_share_config.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <memory>

namespace vesk::deployment {

using detail::memberOf;
using detail::objectOf;
using detail::textOf;

namespace detail {

// Anything but an object becomes an empty one, so callers can look up and assign members without
// checking the type first.
Json objectOf(const Json &value)
{
    return value.is_object() ? value : Json::object();
}

// Returns a copy, and null for a missing key, a null value or a parent that is not an object.
// Nested calls can therefore walk a path of which any part may be absent.
Json memberOf(const Json &object, const char *key)
{
    if (!object.is_object()) {
        return nullptr;
    }
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

QString textOf(const Json &value)
{
    return value.is_null() ? QString() : jsonText(value);
}

// A missing value reads as empty text, which does not convert, so it gives no port just as other
// non-numeric text does.
std::optional<qint64> portOf(const Json &value)
{
    bool ok = false;
    const qint64 port = textOf(value).toLongLong(&ok);
    return ok ? std::optional<qint64>(port) : std::nullopt;
}

} // namespace detail

namespace {

// Port 0 in a link stands for the server's port: with the server on 443, a link with 0 uses 443
// and one with 8443 keeps 8443. Grouping and matching must compare this value, not link.port, or
// the same listener would look like two.
qint64 effectivePort(const DeploymentServer &server, const DeploymentLink &link)
{
    return link.port == 0 ? server.port : link.port;
}

// The transport half of a listener that serves the server's own certificate. Hysteria2 and HTTPS
// announce one fixed ALPN each; for the other protocols the key is left out.
Json certificateStream(DeploymentProtocol kind)
{
    Json stream = Json::object();
    if (kind == DeploymentProtocol::hysteria2) {
        stream["network"] = "hysteria";
        stream["hysteriaSettings"] = Json { { "version", 2 } };
    } else {
        stream["network"] = "tcp";
    }
    stream["security"] = "tls";
    Json tls = Json::object();
    if (kind == DeploymentProtocol::hysteria2) {
        tls["alpn"] = Json::array({ "h3" });
    } else if (kind == DeploymentProtocol::https) {
        tls["alpn"] = Json::array({ "http/1.1" });
    }
    tls["certificates"]
        = Json::array({ Json { { "certificateFile", kServerCertificateFile }, { "keyFile", kServerKeyFile } } });
    stream["tlsSettings"] = tls;
    return stream;
}

// Several kinds share a name, such as vless and vlessTls. The stream's security tells them apart
// again in deploymentInboundProtocol.
const char *xrayProtocolName(DeploymentProtocol kind)
{
    switch (kind) {
    case DeploymentProtocol::vless:
    case DeploymentProtocol::vlessTls:
        return "vless";
    case DeploymentProtocol::vmess:
    case DeploymentProtocol::vmessTls:
        return "vmess";
    case DeploymentProtocol::trojan:
        return "trojan";
    case DeploymentProtocol::ss:
        return "shadowsocks";
    case DeploymentProtocol::socks5:
        return "socks";
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
        return "http";
    case DeploymentProtocol::hysteria2:
        return "hysteria";
    case DeploymentProtocol::wireguard:
        return "wireguard";
    }
    return "";
}

// One account of a link, as its listener's settings hold it.
Json accountOf(const DeploymentLink &link)
{
    // The link's uuid serves as id, password or auth depending on the protocol. WireGuard is the
    // exception, where the client's public key identifies the account. The field names here must
    // agree with those deploymentAccountCredential reads and removeDeploymentLinkFromConfig
    // compares.
    switch (link.protocol) {
    case DeploymentProtocol::vless:
        return Json { { "id", vesk::toJson(link.uuid) }, { "email", vesk::toJson(QStringLiteral("vesk-") + link.uuid) },
            { "flow", "xtls-rprx-vision" } };
    case DeploymentProtocol::vlessTls:
    case DeploymentProtocol::vmess:
    case DeploymentProtocol::vmessTls:
        return Json { { "id", vesk::toJson(link.uuid) } };
    case DeploymentProtocol::trojan:
        return Json { { "password", vesk::toJson(link.uuid) } };
    case DeploymentProtocol::ss:
        return Json { { "method", "aes-128-gcm" }, { "password", vesk::toJson(link.uuid) } };
    case DeploymentProtocol::socks5:
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
        return Json { { "user", vesk::toJson(link.username) }, { "pass", vesk::toJson(link.uuid) } };
    case DeploymentProtocol::hysteria2:
        return Json { { "auth", vesk::toJson(link.uuid) } };
    case DeploymentProtocol::wireguard:
        return Json { { "publicKey", vesk::toJson(link.clientPublicKey) },
            { "allowedIPs", Json::array({ vesk::toJson(link.clientAddress + QStringLiteral("/32")) }) } };
    }
    return Json::object();
}

// Makes one listener for a group of links. The group must not be empty and its links must share
// protocol and effective port, because tag, port and stream are taken from the first link alone.
Json extraInbound(
    const DeploymentServer &server, const std::vector<DeploymentLink> &group, const DeploymentBuildKeys &keys)
{
    const DeploymentLink &first = group.front();
    const DeploymentProtocol kind = first.protocol;
    Json accounts = Json::array();
    for (const auto &link : group) {
        accounts.push_back(accountOf(link));
    }
    Json settings = Json::object();
    switch (kind) {
    case DeploymentProtocol::vlessTls:
        settings["clients"] = accounts;
        settings["decryption"] = "none";
        break;
    case DeploymentProtocol::vmess:
    case DeploymentProtocol::vmessTls:
    case DeploymentProtocol::trojan:
        settings["clients"] = accounts;
        break;
    case DeploymentProtocol::ss:
        // The first link's uuid is both the listener's own password and the password of the first
        // client. Removing that link later has to clear both places.
        settings["method"] = "aes-128-gcm";
        settings["password"] = vesk::toJson(first.uuid);
        settings["network"] = "tcp,udp";
        settings["clients"] = accounts;
        break;
    case DeploymentProtocol::socks5:
        settings["accounts"] = accounts;
        settings["auth"] = "password";
        settings["udp"] = true;
        break;
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
        settings["accounts"] = accounts;
        break;
    case DeploymentProtocol::hysteria2:
        settings["version"] = 2;
        settings["clients"] = accounts;
        break;
    case DeploymentProtocol::wireguard:
        // Checked here, since a server without WireGuard links does not need this key.
        if (keys.wireGuardSecretKey.isEmpty()) {
            throw StateError(
                AppI18n::pickCurrent("WireGuard server key has not been generated", "WireGuard 服务端密钥尚未生成"));
        }
        // The key is held in base64url, while WireGuard settings take standard, padded base64.
        settings["secretKey"] = vesk::toJson(base64UrlToStandard(keys.wireGuardSecretKey));
        settings["peers"] = accounts;
        settings["mtu"] = 1420;
        break;
    // REALITY links belong to the main listener; buildInbounds keeps them out of the groups.
    case DeploymentProtocol::vless:
        break;
    }
    Json inbound = Json::object();
    inbound["tag"] = vesk::toJson(QStringLiteral("vesk-") + first.uuid);
    inbound["listen"] = "::";
    inbound["port"] = effectivePort(server, first);
    inbound["protocol"] = xrayProtocolName(kind);
    inbound["settings"] = settings;
    if (protocolInfo(kind).tls) {
        inbound["streamSettings"] = certificateStream(kind);
    }
    return inbound;
}

// The REALITY listener for the plain vless links; links of other kinds in the list are passed
// over. It is made even when there are none, with an empty client list, and sits on the server's
// port.
Json mainInbound(const DeploymentServer &server, const std::vector<DeploymentLink> &links)
{
    Json clients = Json::array();
    for (const auto &link : links) {
        if (link.protocol == DeploymentProtocol::vless) {
            clients.push_back(accountOf(link));
        }
    }
    return Json {
        { "tag", kMainInboundTag },
        { "listen", "::" },
        { "port", server.port },
        { "protocol", "vless" },
        { "settings", Json { { "clients", clients }, { "decryption", "none" } } },
        { "streamSettings",
            Json { { "network", "tcp" }, { "security", "reality" },
                { "realitySettings",
                    Json { { "show", false }, { "dest", vesk::toJson(server.sni + QStringLiteral(":443")) },
                        { "xver", 0 }, { "serverNames", Json::array({ vesk::toJson(server.sni) }) },
                        { "privateKey", vesk::toJson(server.privateKey) },
                        { "shortIds", Json::array({ vesk::toJson(server.shortId) }) } } } } },
        { "sniffing", Json { { "enabled", true }, { "destOverride", Json::array({ "http", "tls", "quic" }) } } },
    };
}

void requireRealityKeys(const DeploymentServer &server)
{
    if (server.privateKey.isEmpty() || server.shortId.isEmpty()) {
        throw StateError(QStringLiteral("Reality keys have not been generated"));
    }
}

// The main listener comes first, then one listener per group in the order in which the groups
// first appear. Two trojan links on 8443 and a third on 9443 make two listeners, the first with
// two accounts.
Json buildInbounds(
    const DeploymentServer &server, const std::vector<DeploymentLink> &links, const DeploymentBuildKeys &keys)
{
    Json inbounds = Json::array({ mainInbound(server, links) });
    std::vector<std::vector<DeploymentLink>> groups;
    for (const auto &link : links) {
        if (link.protocol == DeploymentProtocol::vless) {
            continue;
        }
        // A listener can serve one protocol on its port, so links share one exactly when both
        // agree. Comparing with the group's first link is enough, as all its members passed this
        // same test.
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto &candidate) {
            return candidate.front().protocol == link.protocol
                && effectivePort(server, candidate.front()) == effectivePort(server, link);
        });
        if (group == groups.end()) {
            groups.push_back({ link });
        } else {
            group->push_back(link);
        }
    }
    for (const auto &group : groups) {
        inbounds.push_back(extraInbound(server, group, keys));
    }
    return inbounds;
}

Json credentialJson(const Json &account, const char *key)
{
    return memberOf(account, key);
}

} // namespace

Json buildDeploymentInbounds(const DeploymentServer &server, const DeploymentBuildKeys &keys)
{
    requireRealityKeys(server);
    return buildInbounds(server, server.links, keys);
}

// Builds the whole configuration from the server's record, without regard to what the server runs
// now. The REALITY keys are required even if no link uses them, because the main listener is part
// of every build.
QString buildDeploymentConfig(const DeploymentServer &server, const DeploymentBuildKeys &keys)
{
    requireRealityKeys(server);
    Json config = Json::object();
    config["log"] = Json { { "loglevel", "warning" } };
    config["inbounds"] = buildInbounds(server, server.links, keys);
    // Xray sends traffic that no routing rule matches to the first outbound, so "direct" has to
    // stay ahead of "block".
    config["outbounds"] = Json::array({ Json { { "tag", "direct" }, { "protocol", "freedom" } },
        Json { { "tag", "block" }, { "protocol", "blackhole" } } });
    synchronizeSharingRoutes(config, server.links);
    writeDeploymentMetadata(config, server, server.links);
    return encodeDeploymentConfig(config);
}

// Adds one account to an existing configuration: to the listener that already serves this protocol
// and port, or in a new listener when there is none. The text passed in stays as it is; the
// changed one is returned, and a throw leaves nothing half done.
QString addDeploymentLinkToConfig(const QString &configText, const DeploymentServer &server, const DeploymentLink &link,
    const DeploymentBuildKeys &keys)
{
    Json config = decodeDeploymentConfig(configText);
    const qint64 port = effectivePort(server, link);
    const QString portText = QString::number(port);
    // A reference into config, so what is appended or changed below lands in the result.
    // `candidate` points into the same array and would dangle after a push_back, which is why the
    // array grows only when no candidate was found.
    Json &inbounds = config["inbounds"];
    Json *candidate = nullptr;
    int candidates = 0;
    for (auto &inbound : inbounds) {
        if (deploymentInboundProtocol(inbound) == link.protocol && textOf(memberOf(inbound, "port")) == portText) {
            candidate = &inbound;
            ++candidates;
        }
    }
    // With two matching listeners there is no telling which one should receive the account, so the
    // call refuses instead of picking one.
    if (candidates > 1) {
        throw StateError(QStringLiteral("Multiple listeners use this protocol and port"));
    }

    // The inbound a fresh build would make for this link alone; its one account is the new account.
    DeploymentServer alone = server;
    alone.links = { link };
    Json fresh;
    if (link.protocol == DeploymentProtocol::vless) {
        requireRealityKeys(server);
        fresh = mainInbound(alone, alone.links);
        // mainInbound writes the server's port, but the link may have one of its own.
        fresh["port"] = port;
    } else if (candidate == nullptr) {
        fresh = extraInbound(server, { link }, keys);
    } else {
        // The account alone: an existing listener keeps its own keys.
        DeploymentBuildKeys placeholder { QStringLiteral("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA") };
        // The key passed here gets by the check for a missing WireGuard key. Just the account is
        // read out of this inbound, so its secretKey does not reach the configuration.
        fresh = extraInbound(server, { link }, placeholder);
    }

    if (candidate == nullptr) {
        inbounds.push_back(fresh);
    } else {
        // Checked before anything is changed: an account added to a listener with another
        // transport or cipher would give a link that cannot connect.
        if (!deploymentInboundSupported(*candidate, link.protocol)) {
            throw StateError(QStringLiteral("This listener cannot be managed by Vesk"));
        }
        // `fresh` was built from a single link, so there is exactly one account to take.
        const Json newAccount = deploymentInboundAccounts(fresh, link.protocol).front();
        Json settings = objectOf(memberOf(*candidate, "settings"));
        // A listener that already calls its list "users" keeps that name. Otherwise the protocol
        // decides: peers for WireGuard, accounts for HTTP and SOCKS, clients for the rest.
        const std::string listKey = settings.contains("users")
            ? std::string("users")
            : std::string(link.protocol == DeploymentProtocol::wireguard ? "peers"
                    : (link.protocol == DeploymentProtocol::http || link.protocol == DeploymentProtocol::https
                          || link.protocol == DeploymentProtocol::socks5)
                    ? "accounts"
                    : "clients");
        const auto existing = deploymentInboundAccounts(*candidate, link.protocol);
        const QString credential = deploymentAccountCredential(newAccount, link.protocol);
        const QString user = textOf(memberOf(newAccount, "user"));
        // The same credential with the same user name means the account is already there, and the
        // text comes back unchanged, metadata included. A repeated call therefore adds no second
        // entry. The name matters for HTTP and SOCKS, where two users can have equal passwords.
        for (const auto &account : existing) {
            if (deploymentAccountCredential(account, link.protocol) == credential
                && textOf(memberOf(account, "user")) == user) {
                return configText;
            }
        }
        Json list = Json::array();
        const Json current = memberOf(settings, listKey.c_str());
        // For such a listener deploymentInboundAccounts returns the whole settings object as the
        // account, so copying `existing` would nest all settings in the list. Just the method and
        // the password are taken over.
        if (link.protocol == DeploymentProtocol::ss && !current.is_array()) {
            // A single-user listener becomes a multi-user one; its old password stays the first client.
            list.push_back(
                Json { { "method", memberOf(settings, "method") }, { "password", memberOf(settings, "password") } });
        } else {
            for (const auto &account : existing) {
                list.push_back(account);
            }
        }
        list.push_back(newAccount);
        settings[listKey] = list;
        (*candidate)["settings"] = settings;
    }

    std::vector<DeploymentLink> linkSet;
    // A stored link with the same id gives way to the new one: A, B with a new A becomes B, A.
    // Without this step the metadata would list the link twice.
    for (const auto &existing : server.links) {
        if (existing.linkId() != link.linkId()) {
            linkSet.push_back(existing);
        }
    }
    linkSet.push_back(link);
    synchronizeSharingRoutes(config, linkSet);
    writeDeploymentMetadata(config, server, linkSet);
    return encodeDeploymentConfig(config);
}

// Takes one account out of the listeners that match the link's protocol, port and, if known, tag.
// Listeners that do not match are copied as they are, and a listener that loses its last account
// goes with it. Links that are already gone from the listeners cause no error, except with an HTTP
// or SOCKS listener that has no accounts at all.
QString removeDeploymentLinkFromConfig(
    const QString &configText, const DeploymentServer &server, const DeploymentLink &link)
{
    Json config;
    try {
        config = Json::parse(toUtf8(configText));
    } catch (const Json::parse_error &error) {
        throw FormatError(QStringLiteral("%1 (offset %2)").arg(QString::fromUtf8(error.what())).arg(error.byte));
    }
    // Unlike decodeDeploymentConfig this accepts an object without "inbounds", so the routes and
    // metadata can still be cleaned up.
    if (!config.is_object()) {
        throw FormatError(QStringLiteral("Unable to read the remote Xray configuration"));
    }
    const QString protocolName = QString::fromLatin1(xrayProtocolName(link.protocol));
    const QString portText = QString::number(effectivePort(server, link));
    Json kept = Json::array();
    const Json inbounds = memberOf(config, "inbounds");
    for (const auto &inbound : inbounds.is_array() ? inbounds : Json::array()) {
        // An empty inboundTag places no condition on the tag. The protocol is compared by Xray's
        // name, so vless and vlessTls count as the same here, and the port and tag have to tell
        // them apart.
        const bool targeted = textOf(memberOf(inbound, "protocol")) == protocolName
            && (link.inboundTag.isEmpty() || textOf(memberOf(inbound, "tag")) == link.inboundTag)
            && textOf(memberOf(inbound, "port")) == portText;
        if (!targeted) {
            kept.push_back(inbound);
            continue;
        }
        Json settings = objectOf(memberOf(inbound, "settings"));
        // A single-user Shadowsocks listener has no list, just its own password. If that password
        // is the link's, the whole listener is dropped; otherwise it stays.
        if (protocolName == QLatin1String("shadowsocks") && !settings.contains("clients")
            && !settings.contains("users")) {
            if (textOf(memberOf(settings, "password")) != link.uuid) {
                kept.push_back(inbound);
            }
            continue;
        }
        std::string listKey;
        if (protocolName == QLatin1String("http") || protocolName == QLatin1String("socks")) {
            listKey = "accounts";
        } else if (protocolName == QLatin1String("wireguard")) {
            listKey = "peers";
        } else {
            listKey = settings.contains("clients") ? "clients" : "users";
        }
        const Json list = memberOf(settings, listKey.c_str());
        Json others = Json::array();
        int matched = 0;
        int total = 0;
        // Splits the list into the link's account and the others, counting both, since the two
        // counts decide below whether the listener is kept, shortened or dropped.
        for (const auto &account : list.is_array() ? list : Json::array()) {
            ++total;
            bool match = false;
            if (protocolName == QLatin1String("http") || protocolName == QLatin1String("socks")) {
                // HTTP and SOCKS accounts need name and password to match; with the password
                // alone, another user who has the same one would be removed too.
                match = textOf(memberOf(account, "user")) == link.username
                    && textOf(memberOf(account, "pass")) == link.uuid;
            } else if (protocolName == QLatin1String("wireguard")) {
                match = textOf(memberOf(account, "publicKey")) == link.clientPublicKey;
            } else if (protocolName == QLatin1String("hysteria")) {
                match = textOf(memberOf(account, "auth")) == link.uuid;
            } else if (protocolName == QLatin1String("trojan") || protocolName == QLatin1String("shadowsocks")) {
                match = textOf(memberOf(account, "password")) == link.uuid;
            } else {
                match = textOf(memberOf(account, "id")) == link.uuid;
            }
            if (match) {
                ++matched;
            } else {
                others.push_back(account);
            }
        }
        if (matched == 0) {
            // Without accounts such a listener lets everyone in, so there is nothing to revoke.
            // Throwing keeps the caller from believing that access has ended.
            if (total == 0 && (protocolName == QLatin1String("http") || protocolName == QLatin1String("socks"))) {
                throw FormatError(QStringLiteral("Cannot revoke an account from an unauthenticated listener"));
            }
            kept.push_back(inbound);
            continue;
        }
        // The link's account was the last one. Leaving the listener with an empty list would, for
        // HTTP and SOCKS, turn it into one without a login, so it is left out of `kept`.
        if (matched == total) {
            continue;
        }
        settings[listKey] = others;
        // extraInbound also writes the first link's uuid as the listener's password. It has to go
        // together with the client entry, or the revoked credential would remain in the settings.
        if (protocolName == QLatin1String("shadowsocks") && textOf(memberOf(settings, "password")) == link.uuid) {
            settings.erase("password");
        }
        Json changed = inbound;
        changed["settings"] = settings;
        kept.push_back(changed);
    }
    // A configuration that had no "inbounds" does not gain an empty one.
    if (config.contains("inbounds")) {
        config["inbounds"] = kept;
    }

    std::vector<DeploymentLink> remaining;
    for (const auto &existing : server.links) {
        if (existing.linkId() != link.linkId()) {
            remaining.push_back(existing);
        }
    }
    synchronizeSharingRoutes(config, remaining);

    // The stored list is filtered in place instead of being rewritten from server.links, so
    // entries this server record does not know are kept. Each kept entry is copied as it was read,
    // with any fields that DeploymentLink does not parse.
    auto metadata = config.find(kMetadataKey);
    if (metadata != config.end() && metadata->is_object() && metadata->contains("links")
        && (*metadata)["links"].is_array()) {
        Json links = Json::array();
        for (const auto &entry : (*metadata)["links"]) {
            DeploymentLink stored = DeploymentLink::fromJson(entry.is_null() ? Json::object() : entry);
            if (stored.linkId() != link.linkId()) {
                links.push_back(entry);
            }
        }
        (*metadata)["links"] = links;
    }
    return encodeDeploymentConfig(config);
}

// Replaces the version, the TLS data and the link list in Vesk's metadata block, and keeps its
// other members. The list is written exactly as given, so callers must pass the complete set and
// not just the link that changed.
void writeDeploymentMetadata(Json &config, const DeploymentServer &server, const std::vector<DeploymentLink> &links)
{
    Json metadata = Json::object();
    // A null block counts as absent. Any other value that is not an object stops the call, so that
    // it is not overwritten.
    if (auto it = config.find(kMetadataKey); it != config.end() && !it->is_null()) {
        if (!it->is_object()) {
            throw TypeError(QStringLiteral("The configuration's metadata is not an object"));
        }
        metadata = *it;
    }
    metadata["version"] = 1;
    QString modeName;
    try {
        modeName = tlsModeName(server.certificateMode());
    } catch (const DeploymentArgumentError &) {
        // A mode the program cannot interpret is written back as its raw text, so it is not lost
        // when the metadata is saved.
        modeName = server.tlsMode;
    }
    metadata["tls"] = Json { { "name", vesk::toJson(server.certificateName()) }, { "mode", vesk::toJson(modeName) },
        { "email", vesk::toJson(server.tlsEmail) }, { "fingerprint", vesk::toJson(server.tlsFingerprint) } };
    Json list = Json::array();
    for (const auto &link : links) {
        // Complete, WireGuard client keys included: another device, or this one after a reinstall, reads
        // its links back from here and can export them. The file is private to the core's account.
        list.push_back(link.toJson());
    }
    metadata["links"] = list;
    // Existing shares stay untouched; an empty list is added just where there is none.
    if (!metadata.contains("networkShares")) {
        metadata["networkShares"] = Json::array();
    }
    config[kMetadataKey] = metadata;
}

// Parses without exceptions, so malformed text and JSON of the wrong shape end in the same
// FormatError. Callers can rely on "inbounds" being an array afterwards.
Json decodeDeploymentConfig(const QString &text)
{
    Json config = Json::parse(toUtf8(text), nullptr, false);
    // The order counts: operator[] on this non-const value would insert a missing "inbounds", so
    // contains() has to come before it.
    if (config.is_discarded() || !config.is_object() || !config.contains("inbounds")
        || !config["inbounds"].is_array()) {
        throw FormatError(QStringLiteral("Unable to read the remote Xray configuration"));
    }
    return config;
}

// Also accepts an object with neither listeners nor metadata, such as {}, and gives it an empty
// list. If the metadata is there but "inbounds" is missing, the strict decoder gets the text and
// throws, since a configuration Vesk has written to should have its listeners. Empty text is not
// JSON and throws as well.
Json decodeDeploymentConfigOrEmpty(const QString &text)
{
    Json config = Json::parse(toUtf8(text), nullptr, false);
    if (!config.is_discarded() && config.is_object() && !config.contains("inbounds")
        && !config.contains(kMetadataKey)) {
        config["inbounds"] = Json::array();
        return config;
    }
    return decodeDeploymentConfig(text);
}

// Compact output on one line. Invalid UTF-8 within a string is replaced by the substitution
// character, where the default handler would throw.
QString encodeDeploymentConfig(const Json &config)
{
    return fromUtf8(config.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Swaps the two characters in which the alphabets differ, then sets the padding afresh, so input
// with or without "=" gives the same result. A 32-byte key has 43 characters and gets one "=" to
// reach 44.
QString base64UrlToStandard(const QString &value)
{
    QString result = value;
    result.replace(QLatin1Char('-'), QLatin1Char('+')).replace(QLatin1Char('_'), QLatin1Char('/'));
    while (result.endsWith(QLatin1Char('='))) {
        result.chop(1);
    }
    while (result.size() % 4 != 0) {
        result.append(QLatin1Char('='));
    }
    return result;
}

QString base64StandardToUrl(const QString &value)
{
    QString result = value;
    result.replace(QLatin1Char('+'), QLatin1Char('-')).replace(QLatin1Char('/'), QLatin1Char('_'));
    result.remove(QLatin1Char('='));
    return result;
}

// Computes the X25519 public key that belongs to a private key and returns it in base64url without
// padding. Every kind of bad input ends in the same FormatError, whose text does not reveal the
// key.
QString deploymentPublicKey(const QString &privateKey)
{
    const FormatError invalid(QStringLiteral("Invalid remote X25519 key"));
    // WireGuard's "secretKey" is written in standard base64, REALITY's key in base64url: read both.
    QString body = base64StandardToUrl(privateKey.trimmed());
    while (body.endsWith(QLatin1Char('='))) {
        body.chop(1);
    }
    for (const QChar c : body) {
        // isLetterOrNumber also accepts letters such as é, so the limit to codes below 128 is
        // needed to keep to the base64 alphabet.
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != QLatin1Char('-') && c != QLatin1Char('_')) {
            throw invalid;
        }
    }
    auto decoded = QByteArray::fromBase64Encoding(
        body.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // Text can be valid base64 and still not be a key: X25519 takes exactly 32 bytes, and the call
    // below is told to read that many.
    if (!decoded || decoded.decoded.size() != 32) {
        throw invalid;
    }
    // The smart pointer frees the key on the throwing path too.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(
            EVP_PKEY_X25519, nullptr, reinterpret_cast<const unsigned char *>(decoded.decoded.constData()), 32),
        &EVP_PKEY_free);
    unsigned char publicKey[32];
    size_t length = sizeof publicKey;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), publicKey, &length) != 1 || length != 32) {
        throw invalid;
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(publicKey), 32)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Finds the link kind a listener serves, the reverse of xrayProtocolName. vless needs REALITY or
// TLS; without either there is no matching kind and the result is empty. vmess and http fall back
// to their plain kinds, while for trojan, Shadowsocks and the others the security is not looked at
// here.
std::optional<DeploymentProtocol> deploymentInboundProtocol(const Json &inbound)
{
    const QString protocol = textOf(memberOf(inbound, "protocol"));
    const QString security = textOf(memberOf(memberOf(inbound, "streamSettings"), "security"));
    const bool tls = security == QLatin1String("tls");
    if (protocol == QLatin1String("vless")) {
        if (security == QLatin1String("reality")) {
            return DeploymentProtocol::vless;
        }
        return tls ? std::optional(DeploymentProtocol::vlessTls) : std::nullopt;
    }
    if (protocol == QLatin1String("vmess")) {
        return tls ? DeploymentProtocol::vmessTls : DeploymentProtocol::vmess;
    }
    if (protocol == QLatin1String("trojan")) {
        return DeploymentProtocol::trojan;
    }
    if (protocol == QLatin1String("shadowsocks")) {
        return DeploymentProtocol::ss;
    }
    if (protocol == QLatin1String("socks")) {
        return DeploymentProtocol::socks5;
    }
    if (protocol == QLatin1String("http")) {
        return tls ? DeploymentProtocol::https : DeploymentProtocol::http;
    }
    if (protocol == QLatin1String("hysteria")) {
        return DeploymentProtocol::hysteria2;
    }
    if (protocol == QLatin1String("wireguard")) {
        return DeploymentProtocol::wireguard;
    }
    return std::nullopt;
}

// Decides whether an account may be added to a listener that deploymentInboundProtocol has already
// assigned to `kind`. It checks what the links take for granted: the transport, TLS where the kind
// needs it, and the one Shadowsocks cipher in use.
bool deploymentInboundSupported(const Json &inbound, DeploymentProtocol kind)
{
    const Json stream = memberOf(inbound, "streamSettings");
    const Json network = memberOf(stream, "network");
    // Xray uses TCP when no network is named, so a missing entry passes the test below.
    const QString transport = network.is_null() ? QStringLiteral("tcp") : textOf(network);
    const Json settings = memberOf(inbound, "settings");
    if (kind == DeploymentProtocol::hysteria2) {
        return transport == QLatin1String("hysteria") && memberOf(settings, "version") == Json(2);
    }
    if (kind == DeploymentProtocol::wireguard) {
        return true;
    }
    // "raw" is Xray's newer name for the same TCP transport.
    if (transport != QLatin1String("tcp") && transport != QLatin1String("raw")) {
        return false;
    }
    if (protocolInfo(kind).tls && textOf(memberOf(stream, "security")) != QLatin1String("tls")) {
        return false;
    }
    if (kind == DeploymentProtocol::ss && textOf(memberOf(settings, "method")) != QLatin1String("aes-128-gcm")) {
        return false;
    }
    return true;
}

// Lists a listener's accounts as objects. "users" is read when the usual key is missing or null.
// Entries that are not objects become empty ones, so the number of accounts stays true. No list
// gives an empty result.
std::vector<Json> deploymentInboundAccounts(const Json &inbound, DeploymentProtocol kind)
{
    const Json settings = objectOf(memberOf(inbound, "settings"));
    const char *key = "clients";
    switch (kind) {
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
    case DeploymentProtocol::socks5:
        key = "accounts";
        break;
    case DeploymentProtocol::wireguard:
        key = "peers";
        break;
    default:
        break;
    }
    Json list = memberOf(settings, key);
    if (list.is_null()) {
        list = memberOf(settings, "users");
    }
    std::vector<Json> result;
    if (list.is_array()) {
        for (const auto &item : list) {
            result.push_back(objectOf(item));
        }
        return result;
    }
    if (kind == DeploymentProtocol::ss && memberOf(settings, "password").is_string()) {
        // In a single-user Shadowsocks listener the settings themselves hold the password, so they
        // can stand as the account: deploymentAccountCredential finds "password" there just as in
        // a client entry.
        result.push_back(settings);
    }
    return result;
}

// Returns the field by which two accounts of one kind are compared, or empty text when it is
// missing. For HTTP and SOCKS this is the password without the user name, so callers compare the
// name separately. The default covers the vless and vmess kinds, which use an id.
QString deploymentAccountCredential(const Json &account, DeploymentProtocol kind)
{
    switch (kind) {
    case DeploymentProtocol::http:
    case DeploymentProtocol::https:
    case DeploymentProtocol::socks5:
        return textOf(credentialJson(account, "pass"));
    case DeploymentProtocol::wireguard:
        return textOf(credentialJson(account, "publicKey"));
    case DeploymentProtocol::hysteria2:
        return textOf(credentialJson(account, "auth"));
    case DeploymentProtocol::ss:
    case DeploymentProtocol::trojan:
        return textOf(credentialJson(account, "password"));
    default:
        return textOf(credentialJson(account, "id"));
    }
}

// SHA-256 over the encoded certificate, as 64 lowercase hex digits. Text without a readable
// certificate gives an empty string, not an exception. Of several certificates in the text the
// first one counts.
QString certificateFingerprintOfPem(const QString &pem)
{
    const QByteArray bytes = pem.toUtf8();
    // The BIO reads from `bytes` without copying them. `bytes` is declared first and therefore
    // destroyed last, which keeps the memory valid for as long as the BIO exists.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.constData(), int(bytes.size())), &BIO_free);
    if (!bio) {
        return {};
    }
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!certificate) {
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) {
        return {};
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(digest), int(length)).toHex());
}

} // namespace vesk::deployment
