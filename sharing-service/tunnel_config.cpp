/*
 * Builds the JSON document that tells the tunnel core which connections to open and where to send
 * what arrives. Two VLESS outbounds share one transport: the channel, whose reverse entry brings
 * in traffic tagged share-in, and the probe channel, which carries what enters on the loopback
 * probe port. Routing rules then sort share-in traffic, in this order, into health check, DNS,
 * LAN, blocked ranges and the physical adapter.
 */
#include "sharing-service/tunnel_config.h"

namespace vesk::sharing {

namespace {

// DNS-over-HTTPS resolvers reached through the physical adapter: two by IPv4 literal, one by IPv6 literal.
constexpr const char *kResolverIpv4First = "https://1.1.1.1/dns-query";
constexpr const char *kResolverIpv4Second = "https://8.8.8.8/dns-query";
constexpr const char *kResolverIpv6 = "https://[2606:4700:4700::1111]/dns-query";

const char *const kBlockedRanges[]
    = { "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12", "192.168.0.0/16",
          "224.0.0.0/4", "240.0.0.0/4", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8" };

nlohmann::json rule(const char *inbound, const char *outbound)
{
    return { { "type", "field" }, { "inboundTag", { inbound } }, { "outboundTag", outbound } };
}

} // namespace

nlohmann::json clientConfig(const Network &network, const std::vector<std::string> &lan, const TunnelSpec &tunnel,
    std::uint16_t healthPort, std::uint16_t probePort)
{
    using nlohmann::json;
    // Binds the core's own sockets to the named adapter instead of leaving the choice to the
    // system's routes.
    const json sockopt { { "interface", network.name }, { "domainStrategy", "UseIP" } };
    json dns { { "tag", "sharing-dns" } };
    // A network with neither family flag set ends up with the IPv6 settings, here and in the
    // server list.
    dns["queryStrategy"] = network.ipv4 && network.ipv6 ? "UseIP" : (network.ipv4 ? "UseIPv4" : "UseIPv6");
    dns["servers"] = network.ipv4 ? json { kResolverIpv4First, kResolverIpv4Second } : json { kResolverIpv6 };

    const json transport { { "network", "tcp" }, { "security", "reality" },
        { "realitySettings",
            { { "serverName", tunnel.sni }, { "fingerprint", "chrome" }, { "publicKey", tunnel.publicKey },
                { "shortId", tunnel.shortId } } },
        { "sockopt", sockopt } };
    json channelSettings { { "address", tunnel.host }, { "port", tunnel.port }, { "id", tunnel.uuid },
        { "encryption", "none" }, { "flow", "xtls-rprx-vision" }, { "reverse", { { "tag", "share-in" } } } };
    // The probe logs in under its own id and without the reverse entry, so it does not become a
    // second source of share-in traffic.
    json probeSettings = channelSettings;
    probeSettings.erase("reverse");
    probeSettings["id"] = tunnel.probeUuid;

    json outbounds = json::array();
    // The core sends traffic that matches no rule to the first outbound, so block has to stay
    // first.
    outbounds.push_back({ { "tag", "block" }, { "protocol", "blackhole" } });
    outbounds.push_back({ { "tag", "physical" }, { "protocol", "freedom" },
        { "settings", { { "domainStrategy", "UseIP" } } }, { "streamSettings", { { "sockopt", sockopt } } } });
    outbounds.push_back({ { "tag", "dns-out" }, { "protocol", "dns" } });
    // The redirect replaces the requested destination, so a request for the health domain ends at
    // the local health server.
    outbounds.push_back({ { "tag", "health" }, { "protocol", "freedom" },
        { "settings", { { "redirect", "127.0.0.1:" + std::to_string(healthPort) } } } });
    outbounds.push_back({ { "tag", "channel" }, { "protocol", "vless" }, { "settings", channelSettings },
        { "streamSettings", transport } });
    outbounds.push_back({ { "tag", "probe-channel" }, { "protocol", "vless" }, { "settings", probeSettings },
        { "streamSettings", transport } });

    // The first matching rule wins, so narrow rules must stay above the catch-all for share-in at
    // the end.
    json rules = json::array();
    rules.push_back(rule("probe-local", "probe-channel"));
    rules.push_back(rule("sharing-dns", "physical"));
    json health = rule("share-in", "health");
    health["network"] = "tcp";
    health["port"] = "80";
    health["domain"] = { "full:" + tunnel.healthDomain };
    rules.push_back(health);
    json dnsRule = rule("share-in", "dns-out");
    dnsRule["port"] = "53";
    rules.push_back(dnsRule);
    if (!lan.empty()) {
        json lanRule = rule("share-in", "physical");
        lanRule["ip"] = lan;
        rules.push_back(lanRule);
    }
    json blocked = rule("share-in", "block");
    blocked["ip"] = std::vector<std::string>(std::begin(kBlockedRanges), std::end(kBlockedRanges));
    rules.push_back(blocked);
    rules.push_back(rule("share-in", "physical"));

    return json { { "log", { { "loglevel", "warning" } } }, { "dns", dns },
        { "inbounds",
            { { { "tag", "probe-local" }, { "listen", "127.0.0.1" }, { "port", probePort },
                { "protocol", "dokodemo-door" },
                { "settings", { { "address", tunnel.healthDomain }, { "port", 80 }, { "network", "tcp" } } } } } },
        { "outbounds", outbounds }, { "routing", { { "domainStrategy", "IPOnDemand" }, { "rules", rules } } } };
}

} // namespace vesk::sharing
