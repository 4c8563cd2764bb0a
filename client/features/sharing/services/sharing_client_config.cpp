/*
 * Turns a deployment record and the chosen adapter into JSON for the tunnel core, with one builder
 * for the sharing tunnel and one for the SSH control forward. Both draw on the same helpers for
 * DNS servers, socket options and the direct exit, so they leave through the adapter in the same
 * way. The sections refer to one another by tag strings, so a tag renamed in one place must be
 * renamed in the routing rules too. In the sharing tunnel, requests from remote devices appear
 * under the tag share-in, and the order of the rules decides what they reach.
 */
#include "client/features/sharing/services/sharing_client_config.h"

namespace vesk::network_sharing {

namespace {

// DNS-over-HTTPS resolvers addressed by literal, so resolving never depends on a resolver of the system.
constexpr const char *kResolverIpv4First = "https://1.1.1.1/dns-query";
constexpr const char *kResolverIpv4Second = "https://8.8.8.8/dns-query";
constexpr const char *kResolverIpv6 = "https://[2606:4700:4700::1111]/dns-query";

// Loopback, private, link-local, shared, multicast and reserved ranges of both families. Remote
// devices reach an address in them only when an earlier rule lets it through.
const char *const kBlockedRanges[]
    = { "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
          "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8" };

// IPv4 wins when the adapter has both families. The IPv6 resolver serves every other case, even
// when neither flag is set.
Json resolvers(const SharingNetwork &network)
{
    Json servers = Json::array();
    if (network.ipv4) {
        servers.push_back(kResolverIpv4First);
        servers.push_back(kResolverIpv4Second);
    } else {
        servers.push_back(kResolverIpv6);
    }
    return servers;
}

// Binding by interface name makes the socket leave through this adapter whatever the system's
// default route is.
Json socketOptions(const SharingNetwork &network)
{
    Json sockopt = Json::object();
    sockopt["interface"] = toUtf8(network.name);
    sockopt["domainStrategy"] = "UseIP";
    return sockopt;
}

Json physicalOutbound(const SharingNetwork &network)
{
    Json outbound = Json::object();
    outbound["tag"] = "physical";
    outbound["protocol"] = "freedom";
    outbound["settings"] = Json { { "domainStrategy", "UseIP" } };
    outbound["streamSettings"] = Json { { "sockopt", socketOptions(network) } };
    return outbound;
}

// Traffic from the inbound tag goes to the outbound tag when every extra condition holds; without
// conditions the rule matches everything from that inbound. The outbound is written last, so a
// condition can't replace it.
Json rule(const char *inbound, const char *outbound, const Json &conditions = Json::object())
{
    Json value = Json::object();
    value["type"] = "field";
    value["inboundTag"] = Json::array({ inbound });
    for (const auto &[key, condition] : conditions.items()) {
        value[key] = condition;
    }
    value["outboundTag"] = outbound;
    return value;
}

Json logSection()
{
    return Json { { "loglevel", "warning" } };
}

} // namespace

Json buildSharingClientConfig(const deployment::DeploymentServer &server,
    const deployment::DeploymentNetworkShare &share, const SharingNetwork &network, const QStringList &lan,
    quint16 healthPort, quint16 localProbePort)
{
    // Used by both the probe inbound and the health rule. The two must carry the same name, or a
    // probe would not be routed to the health server.
    const std::string healthDomain = toUtf8(share.healthDomain());

    Json dns = Json::object();
    dns["tag"] = "sharing-dns";
    dns["queryStrategy"] = network.ipv4 ? (network.ipv6 ? "UseIP" : "UseIPv4") : "UseIPv6";
    dns["servers"] = resolvers(network);

    // Whatever connects here is forwarded as a request for the health domain on port 80. It leaves
    // through the probe account, and the health rule catches it when the server sends it back down
    // the reverse channel.
    Json probeInbound = Json::object();
    probeInbound["tag"] = "probe-local";
    probeInbound["listen"] = "127.0.0.1";
    probeInbound["port"] = localProbePort;
    probeInbound["protocol"] = "dokodemo-door";
    probeInbound["settings"] = Json { { "address", healthDomain }, { "port", 80 }, { "network", "tcp" } };

    Json channelSettings = Json::object();
    channelSettings["address"] = toUtf8(server.host);
    channelSettings["port"] = share.port;
    channelSettings["id"] = toUtf8(share.uuid);
    channelSettings["encryption"] = "none";
    channelSettings["flow"] = "xtls-rprx-vision";
    // Makes this outbound the near end of a reverse connection: requests sent back by the server
    // surface under share-in as if it were an inbound.
    channelSettings["reverse"] = Json { { "tag", "share-in" } };
    Json transport = Json::object();
    transport["network"] = "tcp";
    transport["security"] = "reality";
    transport["realitySettings"] = Json { { "serverName", toUtf8(share.sni) }, { "fingerprint", "chrome" },
        { "publicKey", toUtf8(share.publicKey) }, { "shortId", toUtf8(share.shortId) } };
    transport["sockopt"] = socketOptions(network);

    Json channel = Json::object();
    channel["tag"] = "channel";
    channel["protocol"] = "vless";
    channel["settings"] = channelSettings;
    channel["streamSettings"] = transport;
    // The probe account rides the same server and transport, without the reverse part.
    Json probeChannel = channel;
    probeChannel["tag"] = "probe-channel";
    probeChannel["settings"]["id"] = toUtf8(share.probeUuid());
    probeChannel["settings"].erase("reverse");

    Json outbounds = Json::array();
    // The core sends traffic that matches no rule to the first outbound, so block has to stay
    // first for unmatched traffic to be dropped.
    outbounds.push_back(Json { { "tag", "block" }, { "protocol", "blackhole" } });
    outbounds.push_back(physicalOutbound(network));
    outbounds.push_back(Json { { "tag", "dns-out" }, { "protocol", "dns" } });
    outbounds.push_back(Json { { "tag", "health" }, { "protocol", "freedom" },
        { "settings", Json { { "redirect", "127.0.0.1:" + std::to_string(healthPort) } } } });
    outbounds.push_back(channel);
    outbounds.push_back(probeChannel);

    Json rules = Json::array();
    rules.push_back(rule("probe-local", "probe-channel"));
    rules.push_back(rule("sharing-dns", "physical"));
    rules.push_back(rule("share-in", "health",
        Json { { "network", "tcp" }, { "port", "80" }, { "domain", Json::array({ "full:" + healthDomain }) } }));
    rules.push_back(rule("share-in", "dns-out", Json { { "port", "53" } }));
    // With no subnets there is no rule at all, and private destinations fall through to the block
    // rule.
    if (!lan.isEmpty()) {
        Json subnets = Json::array();
        for (const QString &subnet : lan) {
            subnets.push_back(toUtf8(subnet));
        }
        rules.push_back(rule("share-in", "physical", Json { { "ip", subnets } }));
    }
    Json blocked = Json::array();
    for (const char *range : kBlockedRanges) {
        blocked.push_back(range);
    }
    rules.push_back(rule("share-in", "block", Json { { "ip", blocked } }));
    // What is left after the block rule goes out through the adapter.
    rules.push_back(rule("share-in", "physical"));

    Json config = Json::object();
    config["log"] = logSection();
    config["dns"] = dns;
    config["inbounds"] = Json::array({ probeInbound });
    config["outbounds"] = outbounds;
    config["routing"] = Json { { "domainStrategy", "IPOnDemand" }, { "rules", rules } };
    return config;
}

Json buildSharingControlConfig(const deployment::DeploymentServer &server, const SharingNetwork &network, quint16 port)
{
    Json dns = Json::object();
    dns["tag"] = "control-dns";
    // Here an adapter with both families asks for IPv4 addresses only, unlike the sharing tunnel,
    // which asks for both.
    dns["queryStrategy"] = network.ipv4 ? "UseIPv4" : "UseIPv6";
    dns["servers"] = resolvers(network);

    Json inbound = Json::object();
    inbound["listen"] = "127.0.0.1";
    inbound["port"] = port;
    inbound["tag"] = "control";
    inbound["protocol"] = "dokodemo-door";
    inbound["settings"] = Json { { "address", toUtf8(server.host) }, { "port", server.sshPort }, { "network", "tcp" } };

    Json config = Json::object();
    config["log"] = logSection();
    config["dns"] = dns;
    config["inbounds"] = Json::array({ inbound });
    config["outbounds"] = Json::array({ physicalOutbound(network) });
    return config;
}

} // namespace vesk::network_sharing
