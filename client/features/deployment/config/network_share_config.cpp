/*
 * Edits a server's Xray configuration so that traffic can leave through a user's own device.
 * prepareNetworkShare enrols a device once: it picks or adds a VLESS entry, adds the device and
 * probe accounts, a loopback probe inbound and their rules, then records the share in the
 * metadata. synchronizeSharingRoutes rebuilds one routing rule for each link that uses a device's
 * network. The two meet in the outbound tag "vesk-share-out-" plus the device id, which both must
 * spell alike. Both put their rules ahead of the existing ones, because Xray applies the first
 * rule that matches.
 */
#include "client/features/deployment/config/network_share_config.h"

#include "client/features/deployment/config/deployment_config.h"

#include <QRegularExpression>
#include <QSet>

namespace vesk::deployment {

using detail::memberOf;
using detail::objectOf;
using detail::portOf;
using detail::textOf;

namespace {

// Adds only what is absent, so repeated calls change nothing further. Xray sends traffic that no
// rule matches to the first outbound, so "direct" has to go into an empty list before the
// blackhole; in the reverse order unmatched traffic would be dropped.
void ensureSharingOutbounds(Json &config)
{
    Json outbounds = memberOf(config, "outbounds");
    if (!outbounds.is_array()) {
        outbounds = Json::array();
    }
    if (outbounds.empty()) {
        outbounds.push_back(Json { { "tag", "direct" }, { "protocol", "freedom" } });
    }
    bool hasBlock = false;
    for (const auto &outbound : outbounds) {
        hasBlock = hasBlock || textOf(memberOf(outbound, "tag")) == QLatin1String(kSharingBlockTag);
    }
    if (!hasBlock) {
        outbounds.push_back(Json { { "tag", kSharingBlockTag }, { "protocol", "blackhole" } });
    }
    // The list was edited as a copy, so it takes effect only with this assignment.
    config["outbounds"] = outbounds;
}

// A copy of the rules; a missing or malformed "routing" or "rules" gives an empty array, so
// callers can loop without checks.
Json routingRules(const Json &config)
{
    const Json rules = memberOf(memberOf(config, "routing"), "rules");
    return rules.is_array() ? rules : Json::array();
}

} // namespace

// Drops the rules carrying the link prefix and builds them anew from the given links, so rules of
// deleted links vanish. The configuration is edited in place: a throw can leave account emails of
// earlier links already rewritten, so the caller must discard it then.
void synchronizeSharingRoutes(Json &config, const std::vector<DeploymentLink> &links)
{
    Json routing = objectOf(memberOf(config, "routing"));
    Json kept = Json::array();
    bool removed = false;
    for (const auto &rule : routingRules(config)) {
        if (rule.is_object() && textOf(memberOf(rule, "ruleTag")).startsWith(QLatin1String(kSharingLinkRulePrefix))) {
            removed = true;
        } else {
            kept.push_back(rule);
        }
    }
    Json linkRules = Json::array();
    Json &inbounds = config["inbounds"];
    for (const auto &link : links) {
        if (!link.usesLocalNetwork()) {
            continue;
        }
        Json *listener = nullptr;
        int matches = 0;
        for (auto &inbound : inbounds) {
            // The tag narrows the search only when the link has one; otherwise protocol and port
            // must identify the listener. An unreadable port compares unequal to any link port.
            if (deploymentInboundProtocol(inbound) == link.protocol && portOf(memberOf(inbound, "port")) == link.port
                && (link.inboundTag.isEmpty() || textOf(memberOf(inbound, "tag")) == link.inboundTag)) {
                listener = &inbound;
                ++matches;
            }
        }
        if (matches != 1) {
            throw StateError(QStringLiteral("Shared-network link listener is missing or ambiguous"));
        }
        Json rule = Json { { "type", "field" },
            { "ruleTag", vesk::toJson(QLatin1String(kSharingLinkRulePrefix) + link.uuid) } };
        if (link.protocol == DeploymentProtocol::vless) {
            Json *client = nullptr;
            int found = 0;
            Json &clients = (*listener)["settings"]["clients"];
            // A "clients" value that is not an array is replaced by an empty one, which leaves
            // nothing found and ends in the error below.
            for (auto &candidate : clients.is_array() ? clients : (clients = Json::array())) {
                if (textOf(memberOf(candidate, "id")) == link.uuid) {
                    client = &candidate;
                    ++found;
                }
            }
            if (found != 1) {
                throw StateError(QStringLiteral("Shared-network link listener is missing or ambiguous"));
            }
            (*client)["email"] = vesk::toJson(QStringLiteral("vesk-") + link.uuid);
            // Xray matches "user" against the account's email, so this text must equal the email
            // just written to the account.
            rule["user"] = Json::array({ vesk::toJson(QStringLiteral("vesk-") + link.uuid) });
        } else {
            // The rule for these protocols matches the whole inbound, so a second account on it
            // would be routed through the same device.
            if (deploymentInboundAccounts(*listener, link.protocol).size() != 1) {
                throw StateError(QStringLiteral("Shared-network links require a dedicated port"));
            }
            rule["inboundTag"] = Json::array({ memberOf(*listener, "tag") });
        }
        // A disabled link keeps a rule that leads to the blackhole. Without one its traffic would
        // fall through to later rules or the default outbound.
        rule["outboundTag"] = link.enabled ? vesk::toJson(QStringLiteral("vesk-share-out-") + link.egressDeviceId)
                                           : Json(kSharingBlockTag);
        linkRules.push_back(rule);
    }
    // With no link rules before or after, outbounds and routing stay exactly as they were.
    if (linkRules.empty() && !removed) {
        return;
    }
    ensureSharingOutbounds(config);
    for (const auto &rule : kept) {
        linkRules.push_back(rule);
    }
    routing["rules"] = linkRules;
    config["routing"] = routing;
}

// Returns the new configuration text and the share. For a device already enrolled with its account
// intact, it returns the input text itself and the stored share, ignoring the given name and uuid.
// Work is done on a decoded copy, so a throw leaves the caller's text valid.
std::pair<QString, DeploymentNetworkShare> prepareNetworkShare(const QString &configText,
    const DeploymentServer &server, const QString &deviceId, const QString &deviceName, const QString &uuid)
{
    static const QRegularExpression kDeviceId(QStringLiteral("^[a-zA-Z0-9-]{1,64}$"));
    if (!kDeviceId.match(deviceId).hasMatch()) {
        throw FormatError(QStringLiteral("Invalid sharing device identity"));
    }
    Json config = decodeDeploymentConfig(configText);
    Json metadata = objectOf(memberOf(config, kMetadataKey));
    std::vector<DeploymentNetworkShare> shares;
    const Json storedShares = memberOf(metadata, "networkShares");
    for (const auto &item : storedShares.is_array() ? storedShares : Json::array()) {
        shares.push_back(DeploymentNetworkShare::fromJson(item));
    }
    const QString outboundTag = QStringLiteral("vesk-share-out-") + deviceId;
    for (const auto &share : shares) {
        if (share.deviceId != deviceId) {
            continue;
        }
        for (const auto &inbound : config["inbounds"]) {
            const Json clients = memberOf(memberOf(inbound, "settings"), "clients");
            for (const auto &client : clients.is_array() ? clients : Json::array()) {
                if (textOf(memberOf(client, "id")) == share.uuid
                    && textOf(memberOf(memberOf(client, "reverse"), "tag")) == outboundTag) {
                    return { configText, share };
                }
            }
        }
        // The share is recorded but no account has both its uuid and its outbound tag; stopping
        // here avoids a second record for the same device.
        throw StateError(QStringLiteral("Remote sharing account was changed; reconnect this device"));
    }

    QSet<qint64> used { server.sshPort };
    for (const auto &inbound : config["inbounds"]) {
        const Json port = memberOf(inbound, "port");
        if (port.is_number_integer()) {
            used.insert(port.get<qint64>());
        }
    }
    // Marks each port it hands out as used, so the entry and the probe never share one. If 24443
    // is taken and 24444 is free, the result is 24444.
    auto freePort = [&](qint64 from) {
        for (qint64 port = from; port <= 65535; ++port) {
            if (!used.contains(port)) {
                used.insert(port);
                return port;
            }
        }
        throw StateError(QStringLiteral("No free sharing port"));
    };

    Json &inbounds = config["inbounds"];
    // The array size stands for "not found"; it is also the index the new entry gets when it is
    // appended below.
    std::size_t entryIndex = inbounds.size();
    for (std::size_t i = 0; i < inbounds.size(); ++i) {
        if (deploymentInboundProtocol(inbounds[i]) == DeploymentProtocol::vless
            && deploymentInboundSupported(inbounds[i], DeploymentProtocol::vless)) {
            entryIndex = i;
            break;
        }
    }
    if (entryIndex == inbounds.size()) {
        // Links are cleared in a copy so that the new entry is not built from existing links. Its
        // port and tag are then replaced to keep it apart from the main inbound.
        DeploymentServer bare = server;
        bare.links.clear();
        bare.pendingLink.reset();
        Json entry = buildDeploymentInbounds(bare).front();
        entry["port"] = freePort(24443);
        entry["tag"] = vesk::toJson(QStringLiteral("vesk-share-entry-") + deviceId);
        inbounds.push_back(entry);
    }
    const qint64 probePort = freePort(42000);

    // Read from the chosen inbound, not from the server record, so the share describes the
    // listener the device will connect to.
    const Json reality = memberOf(memberOf(inbounds[entryIndex], "streamSettings"), "realitySettings");
    const Json shortIds = memberOf(reality, "shortIds");
    const Json serverNames = memberOf(reality, "serverNames");
    DeploymentNetworkShare share;
    share.deviceId = deviceId;
    share.deviceName = deviceName;
    share.uuid = uuid;
    share.probePort = probePort;
    share.port = portOf(memberOf(inbounds[entryIndex], "port")).value_or(0);
    share.publicKey = deploymentPublicKey(textOf(memberOf(reality, "privateKey")));
    share.shortId = shortIds.is_array() && !shortIds.empty() ? textOf(shortIds[0]) : QString();
    share.sni = serverNames.is_array() && !serverNames.empty() ? textOf(serverNames[0]) : QString();

    Json &settings = inbounds[entryIndex]["settings"];
    if (!settings.is_object()) {
        settings = Json::object();
    }
    if (!settings["clients"].is_array()) {
        settings["clients"] = Json::array();
    }
    // Xray offers the device's reverse connection as an outbound under this tag, which is why the
    // rules can name it without an entry in "outbounds".
    settings["clients"].push_back(
        Json { { "id", vesk::toJson(uuid) }, { "email", vesk::toJson(QStringLiteral("vesk-share-device-") + deviceId) },
            { "flow", "xtls-rprx-vision" }, { "reverse", Json { { "tag", vesk::toJson(outboundTag) } } } });
    settings["clients"].push_back(Json { { "id", vesk::toJson(share.probeUuid()) },
        { "email", vesk::toJson(share.probeEmail()) }, { "flow", "xtls-rprx-vision" } });
    // Appending can reallocate the array and invalidate `settings`, which refers into one of its
    // elements, so both accounts are added first.
    inbounds.push_back(Json { { "tag", vesk::toJson(share.probeTag()) }, { "listen", "127.0.0.1" },
        { "port", probePort }, { "protocol", "dokodemo-door" },
        { "settings",
            Json { { "address", vesk::toJson(share.healthDomain()) }, { "port", 80 }, { "network", "tcp" } } } });
    ensureSharingOutbounds(config);

    // Order matters: the probe account may reach only the health domain on TCP port 80, and the
    // second rule blocks everything else it sends. With those two swapped the probe would always
    // be blocked.
    Json rules = Json::array({
        Json { { "type", "field" }, { "ruleTag", vesk::toJson(share.probeTag() + QStringLiteral("-client")) },
            { "user", Json::array({ vesk::toJson(share.probeEmail()) }) },
            { "domain", Json::array({ vesk::toJson(QStringLiteral("full:") + share.healthDomain()) }) },
            { "network", "tcp" }, { "port", "80" }, { "outboundTag", vesk::toJson(outboundTag) } },
        Json { { "type", "field" }, { "ruleTag", vesk::toJson(share.probeTag() + QStringLiteral("-deny")) },
            { "user", Json::array({ vesk::toJson(share.probeEmail()) }) }, { "outboundTag", kSharingBlockTag } },
        Json { { "type", "field" }, { "ruleTag", vesk::toJson(share.probeTag()) },
            { "inboundTag", Json::array({ vesk::toJson(share.probeTag()) }) },
            { "outboundTag", vesk::toJson(outboundTag) } },
    });
    for (const auto &rule : routingRules(config)) {
        rules.push_back(rule);
    }
    Json routing = objectOf(memberOf(config, "routing"));
    routing["rules"] = rules;
    config["routing"] = routing;

    Json shareList = Json::array();
    for (const auto &existing : shares) {
        shareList.push_back(existing.toJson());
    }
    shareList.push_back(share.toJson());
    metadata["networkShares"] = shareList;
    // `metadata` came from objectOf, so "vesk" is an object here, as writeDeploymentMetadata
    // requires.
    config[kMetadataKey] = metadata;
    writeDeploymentMetadata(config, server, server.links);
    return { encodeDeploymentConfig(config), share };
}

// True for versions above 26.3.26. The parts are packed into one number: 26.3.26 gives 260326 and
// fails, 26.3.27 gives 260327 and passes. The order holds while minor and patch stay below 100.
// Text without a version gives false.
bool supportsNetworkSharing(const QString &versionText)
{
    static const QRegularExpression kVersion(QStringLiteral("Xray (\\d+)\\.(\\d+)\\.(\\d+)"));
    const auto match = kVersion.match(versionText);
    if (!match.hasMatch()) {
        return false;
    }
    const qint64 value = match.captured(1).toLongLong() * 10000 + match.captured(2).toLongLong() * 100
        + match.captured(3).toLongLong();
    return value > 260326;
}

} // namespace vesk::deployment
