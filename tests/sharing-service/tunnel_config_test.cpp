/*
 * Builds client configurations with clientConfig from a fixed tunnel and checks the resulting
 * JSON, without starting any process. The first test covers the whole document for an IPv4 network
 * with a LAN; the other two change the address families and drop the LAN, and look only at what
 * that alters. Many checks go by array position, so moving an entry in the generator fails them
 * even if its content is unchanged.
 */
#include "sharing-service/tunnel_config.h"

#include <gtest/gtest.h>

namespace vesk::sharing {
namespace {

TunnelSpec tunnel()
{
    TunnelSpec spec;
    spec.id = "srv";
    spec.host = "vps.example.com";
    spec.port = 8443;
    spec.uuid = "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c";
    spec.probeUuid = "9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f";
    spec.publicKey = "Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e";
    spec.shortId = "6ba8";
    spec.sni = "www.example.com";
    spec.healthDomain = "dev.health.vesk.invalid";
    return spec;
}

// Finds an outbound by tag and returns a pointer into the given document, so the document must
// outlive it. An unknown tag gives null; the first test compares the full tag list before it
// dereferences a result.
const nlohmann::json *outbound(const nlohmann::json &config, const std::string &tag)
{
    for (const auto &entry : config["outbounds"]) {
        if (entry["tag"] == tag) {
            return &entry;
        }
    }
    return nullptr;
}

TEST(TunnelConfig, WiresProbeHealthAndChannels)
{
    // The two flags choose the DNS query strategy: true and false give UseIPv4 here, both true
    // give UseIP, and false with true gives UseIPv6 in the tests below.
    const Network network { "Ethernet 2", "sig", true, false };
    // The same subnet is passed twice on purpose: rules[4] must list it twice, because the
    // generator does not merge duplicates. Of the two ports, 40002 becomes the local probe inbound
    // and 40001 the target of the health redirect.
    const auto config = clientConfig(network, { "192.168.1.0/24", "192.168.1.0/24" }, tunnel(), 40001, 40002);

    const auto &inbound = config["inbounds"];
    ASSERT_EQ(inbound.size(), 1u);
    EXPECT_EQ(inbound[0], nlohmann::json::parse(R"({"tag":"probe-local","listen":"127.0.0.1","port":40002,
        "protocol":"dokodemo-door","settings":{"address":"dev.health.vesk.invalid","port":80,"network":"tcp"}})"));

    std::vector<std::string> tags;
    for (const auto &entry : config["outbounds"]) {
        tags.push_back(entry["tag"]);
    }
    EXPECT_EQ(
        tags, (std::vector<std::string> { "block", "physical", "dns-out", "health", "channel", "probe-channel" }));
    EXPECT_EQ((*outbound(config, "health"))["settings"]["redirect"], "127.0.0.1:40001");
    EXPECT_EQ((*outbound(config, "physical"))["streamSettings"]["sockopt"]["interface"], "Ethernet 2");

    const auto &channel = *outbound(config, "channel");
    EXPECT_EQ(channel["settings"], nlohmann::json::parse(R"({"address":"vps.example.com","port":8443,
        "id":"3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c","encryption":"none","flow":"xtls-rprx-vision",
        "reverse":{"tag":"share-in"}})"));
    EXPECT_EQ(channel["streamSettings"]["realitySettings"], nlohmann::json::parse(R"({"serverName":"www.example.com",
        "fingerprint":"chrome","publicKey":"Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e","shortId":"6ba8"})"));
    auto probe = *outbound(config, "probe-channel");
    EXPECT_EQ(probe["settings"]["id"], "9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f");
    EXPECT_FALSE(probe["settings"].contains("reverse"));
    // The probe is a copy, so patching it leaves the configuration alone. Once the three intended
    // differences are overwritten, one comparison covers every other field.
    probe["settings"]["id"] = channel["settings"]["id"];
    probe["settings"]["reverse"] = channel["settings"]["reverse"];
    probe["tag"] = "channel";
    EXPECT_EQ(probe, channel) << "the probe channel differs only in tag, id and the missing reverse";

    const auto &rules = config["routing"]["rules"];
    EXPECT_EQ(config["routing"]["domainStrategy"], "IPOnDemand");
    // Routing uses the first rule that matches, so positions matter: health at 2, the LAN at 4 and
    // the catch-all last at 6.
    ASSERT_EQ(rules.size(), 7u);
    EXPECT_EQ(rules[2], nlohmann::json::parse(R"({"type":"field","inboundTag":["share-in"],"network":"tcp","port":"80",
        "domain":["full:dev.health.vesk.invalid"],"outboundTag":"health"})"));
    EXPECT_EQ(rules[4]["ip"], nlohmann::json::parse(R"(["192.168.1.0/24","192.168.1.0/24"])"));
    EXPECT_EQ(rules[4]["outboundTag"], "physical");
    EXPECT_EQ(rules[5]["ip"].size(), 14u);
    EXPECT_EQ(
        rules[6], nlohmann::json::parse(R"({"type":"field","inboundTag":["share-in"],"outboundTag":"physical"})"));
    EXPECT_EQ(config["dns"]["queryStrategy"], "UseIPv4");
    EXPECT_EQ(config["dns"]["servers"].size(), 2u);

    // Members in ascending key order, as written.
    const std::string text = config.dump();
    // rfind with start position 0 can only match at the beginning, which makes it a prefix test.
    EXPECT_EQ(text.rfind("{\"dns\":", 0), 0u) << text.substr(0, 40);
}

TEST(TunnelConfig, EmptyLanLeavesOutTheLanRule)
{
    const auto config = clientConfig({ "eth0", "s", true, true }, {}, tunnel(), 1, 2);
    // One fewer than the seven rules above, as an empty LAN list produces no rule rather than one
    // with an empty address list.
    EXPECT_EQ(config["routing"]["rules"].size(), 6u);
    EXPECT_EQ(config["dns"]["queryStrategy"], "UseIP");
}

TEST(TunnelConfig, Ipv6OnlyUsesTheIpv6Resolver)
{
    const auto config = clientConfig({ "eth0", "s", false, true }, {}, tunnel(), 1, 2);
    EXPECT_EQ(config["dns"]["queryStrategy"], "UseIPv6");
    ASSERT_EQ(config["dns"]["servers"].size(), 1u);
    // The bracket after the scheme shows that the resolver is addressed by a literal IPv6 address,
    // which needs no lookup first.
    EXPECT_NE(config["dns"]["servers"][0].get<std::string>().find("https://["), std::string::npos);
}

} // namespace
} // namespace vesk::sharing
