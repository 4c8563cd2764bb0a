// The allowed-subnet rule as the app reads it, and the two tunnel core configurations.
#include "client/core/errors/app_exception.h"
#include "client/features/sharing/services/sharing_client_config.h"
#include "client/features/sharing/services/sharing_networks.h"
#include "tests/client/features/sharing/sharing_test_support.h"

#include <gtest/gtest.h>

namespace vesk::network_sharing {
namespace {

using test::kDeviceId;

// Gives the parser's message, or a marker for accepted text, so a subnet that slips through is
// reported as a mismatch. Only FormatError is expected here; another exception type fails the
// test.
QString failureOf(const QString &text)
{
    try {
        parseSharingNetworks(text);
    } catch (const FormatError &error) {
        return error.message();
    }
    return QStringLiteral("<accepted>");
}

TEST(SharingNetworks, TheSharedRuleDecides)
{
    EXPECT_EQ(parseSharingNetworks(QStringLiteral("192.168.1.7/24, 10.0.0.0/8;10.0.0.0/8")),
        (QStringList { QStringLiteral("192.168.1.7/24"), QStringLiteral("10.0.0.0/8") }));
    // A newline separates entries too, and blanks around the text are ignored.
    EXPECT_EQ(parseSharingNetworks(QStringLiteral(" fd00::/8\n172.16.4.0/22 ")),
        (QStringList { QStringLiteral("fd00::/8"), QStringLiteral("172.16.4.0/22") }));

    const QString enter = QStringLiteral("Enter the allowed LAN subnets, for example 192.168.8.0/24");
    QStringList many;
    for (int i = 0; i < 33; ++i) {
        many << QStringLiteral("10.0.%1.0/24").arg(i);
    }
    const struct {
        QString text;
        QString error;
    } refused[] = {
        { QStringLiteral("8.8.8.0/24"), QStringLiteral("Only private LAN subnets are allowed") },
        { QStringLiteral("10.0.0.0/7"), QStringLiteral("Only private LAN subnets are allowed") },
        { QStringLiteral("fe80::/10"), QStringLiteral("Only private LAN subnets are allowed") },
        { QStringLiteral("192.168.1.0"), QStringLiteral("Invalid LAN subnet") },
        { QStringLiteral("192.168.1.0/24/1"), QStringLiteral("Invalid LAN subnet") },
        { QStringLiteral("router.lan/24"), QStringLiteral("Invalid LAN subnet") },
        { QString(), enter },
        { QStringLiteral(" ,; "), enter },
        { many.join(QLatin1Char(',')), enter },
        { QStringLiteral("10.0.0.0/8,") + QString(2040, QLatin1Char(' ')), enter },
    };
    for (const auto &c : refused) {
        // Cuts the text shown on failure, since two of the rows are hundreds of characters long or
        // more.
        EXPECT_EQ(failureOf(c.text), c.error) << c.text.left(40).toStdString();
    }
}

// The SSH port is set to 2222 so that a configuration using the share's port 443 by mistake would
// be noticed.
deployment::DeploymentServer server()
{
    deployment::DeploymentServer record = test::sharedServer(QStringLiteral("srv-1"));
    record.sshPort = 2222;
    return record;
}

// Lists the keys in the order the object holds them, so comparing the result checks both the set
// of keys and their places.
std::vector<std::string> keysOf(const Json &object)
{
    std::vector<std::string> keys;
    for (const auto &[key, value] : object.items()) {
        keys.push_back(key);
    }
    return keys;
}

// Many checks compare dumped text, so key order and number formatting are part of the expectation,
// not just the values.
TEST(SharingClientConfig, TunnelConfiguration)
{
    const auto record = server();
    const auto share = record.networkShares.front();
    // The two flags stand for IPv4 and IPv6; with both set the configuration asks for either
    // family.
    const SharingNetwork dual { QStringLiteral("eth0"), QStringLiteral("sig"), true, true };
    // The two port numbers differ so that their places can be told apart: 40001 must turn up as
    // the health server's port and 40002 as the probe's entry port.
    const Json config
        = buildSharingClientConfig(record, share, dual, { QStringLiteral("192.168.8.7/24") }, 40001, 40002);

    EXPECT_EQ(keysOf(config), (std::vector<std::string> { "log", "dns", "inbounds", "outbounds", "routing" }));
    EXPECT_EQ(config["dns"]["queryStrategy"], "UseIP");
    EXPECT_EQ(config["dns"]["servers"].size(), 2u);
    ASSERT_EQ(config["inbounds"].size(), 1u);
    // A probe enters on loopback port 40002 and is addressed to a host name made from the device
    // id. The name lies under "invalid", a top-level domain reserved so that it does not exist in
    // public DNS; the third routing rule recognises it and hands the connection to the health
    // outbound.
    EXPECT_EQ(config["inbounds"][0].dump(),
        R"({"tag":"probe-local","listen":"127.0.0.1","port":40002,"protocol":"dokodemo-door","settings":)"
        R"({"address":")"
            + toUtf8(kDeviceId) + R"(.health.vesk.invalid","port":80,"network":"tcp"}})");

    // Later checks pick outbounds by position, so their order is compared first: 3 is health, 4 is
    // channel and 5 is probe-channel.
    const Json &outbounds = config["outbounds"];
    std::vector<std::string> tags;
    for (const Json &outbound : outbounds) {
        tags.push_back(outbound["tag"]);
    }
    EXPECT_EQ(
        tags, (std::vector<std::string> { "block", "physical", "dns-out", "health", "channel", "probe-channel" }));
    // Whatever host name the probe asked for, the health outbound sends it to the local health
    // server.
    EXPECT_EQ(outbounds[3]["settings"]["redirect"], "127.0.0.1:40001");
    const Json &channel = outbounds[4];
    EXPECT_EQ(channel["settings"].dump(),
        R"({"address":"203.0.113.7","port":443,"id":"3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c","encryption":"none",)"
        R"("flow":"xtls-rprx-vision","reverse":{"tag":"share-in"}})");
    EXPECT_EQ(channel["streamSettings"]["realitySettings"].dump(),
        R"({"serverName":"www.example.com","fingerprint":"chrome","publicKey":"Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e",)"
        R"("shortId":"6ba85179"})");
    // Ties the channel's own connection to the adapter named in the network argument.
    EXPECT_EQ(channel["streamSettings"]["sockopt"].dump(), R"({"interface":"eth0","domainStrategy":"UseIP"})");
    // The probe channel differs only in its tag, its account and the missing reverse part; keys keep their places.
    Json probe = outbounds[5];
    EXPECT_EQ(probe["settings"]["id"], toUtf8(share.probeUuid()));
    // The same list as the channel's settings, less the final "reverse".
    EXPECT_EQ(keysOf(probe["settings"]), (std::vector<std::string> { "address", "port", "id", "encryption", "flow" }));
    // Undoes the three allowed differences and then compares the whole objects, so a fourth
    // difference anywhere in the probe channel fails. The reverse part is added last, which is
    // also its place in the channel.
    probe["tag"] = "channel";
    probe["settings"]["id"] = channel["settings"]["id"];
    probe["settings"]["reverse"] = channel["settings"]["reverse"];
    EXPECT_EQ(probe, channel);

    const Json &rules = config["routing"]["rules"];
    // Stops the test on a wrong count, because the lines below index up to rule 6.
    ASSERT_EQ(rules.size(), 7u);
    EXPECT_EQ(config["routing"]["domainStrategy"], "IPOnDemand");
    EXPECT_EQ(rules[2].dump(),
        R"({"type":"field","inboundTag":["share-in"],"network":"tcp","port":"80","domain":["full:)" + toUtf8(kDeviceId)
            + R"(.health.vesk.invalid"],"outboundTag":"health"})");
    EXPECT_EQ(rules[4]["ip"].dump(), R"(["192.168.8.7/24"])");
    EXPECT_EQ(rules[5]["ip"].size(), 14u);
    EXPECT_EQ(rules[5]["outboundTag"], "block");
    // With no address condition, this rule takes whatever the earlier ones let pass, so it has to
    // stay last.
    EXPECT_EQ(rules[6].dump(), R"({"type":"field","inboundTag":["share-in"],"outboundTag":"physical"})");

    // Without LAN access the allowed-subnet rule is left out; without IPv4 one IPv6 resolver is used.
    const SharingNetwork v6 { QStringLiteral("wlan0"), QStringLiteral("sig"), false, true };
    // An empty subnet list stands for no LAN access and brings the rule count from 7 to 6.
    const Json plain = buildSharingClientConfig(record, share, v6, {}, 1, 2);
    EXPECT_EQ(plain["routing"]["rules"].size(), 6u);
    EXPECT_EQ(plain["dns"]["queryStrategy"], "UseIPv6");
    ASSERT_EQ(plain["dns"]["servers"].size(), 1u);
    // A square bracket after the scheme marks an IPv6 literal, so the resolver can be reached
    // without IPv4.
    EXPECT_NE(plain["dns"]["servers"][0].get<std::string>().find("https://["), std::string::npos);
    const SharingNetwork v4 { QStringLiteral("eth0"), QStringLiteral("sig"), true, false };
    EXPECT_EQ(buildSharingClientConfig(record, share, v4, {}, 1, 2)["dns"]["queryStrategy"], "UseIPv4");
}

// The control configuration has one loopback entry and one exit and carries the SSH connection
// apart from the sharing tunnel.
TEST(SharingClientConfig, ControlForward)
{
    const SharingNetwork dual { QStringLiteral("eth0"), QStringLiteral("sig"), true, true };
    const Json config = buildSharingControlConfig(server(), dual, 40100);
    EXPECT_EQ(keysOf(config), (std::vector<std::string> { "log", "dns", "inbounds", "outbounds" }));
    // Differs from the tunnel configuration, which uses UseIP for the same dual network.
    EXPECT_EQ(config["dns"]["queryStrategy"], "UseIPv4");
    EXPECT_EQ(config["dns"]["tag"], "control-dns");
    // Connections to loopback port 40100 go to the server's address and its SSH port 2222, not to
    // the share's port 443. There is no routing section, so the single outbound takes them.
    EXPECT_EQ(config["inbounds"].dump(),
        R"([{"listen":"127.0.0.1","port":40100,"tag":"control","protocol":"dokodemo-door","settings":)"
        R"({"address":"203.0.113.7","port":2222,"network":"tcp"}}])");
    EXPECT_EQ(config["outbounds"].dump(),
        R"([{"tag":"physical","protocol":"freedom","settings":{"domainStrategy":"UseIP"},"streamSettings":)"
        R"({"sockopt":{"interface":"eth0","domainStrategy":"UseIP"}}}])");
}

} // namespace
} // namespace vesk::network_sharing
