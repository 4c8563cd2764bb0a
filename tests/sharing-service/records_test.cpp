/*
 * Checks the settings, snapshot and request records as plain values, without a service or
 * connection. The validation table starts from settings that pass, lets each row edit its own copy
 * and compares the first error reported. The JSON tests then fix the key order, what strict and
 * lenient reading accept, and how empty or absent values are written and read back. The last test
 * covers host names and addresses on their own.
 */
#include "sharing-service/records.h"

#include <gtest/gtest.h>

#include <functional>

namespace vesk::sharing {
namespace {

// Every field passes validation, so a row that edits one of them fails for that edit alone. The
// caller has to use the same `id` in its server list.
TunnelSpec tunnel(const std::string &id)
{
    TunnelSpec spec;
    spec.id = id;
    spec.host = "203.0.113.7";
    spec.port = 443;
    spec.uuid = "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c";
    // Upper case on purpose: the unedited settings must pass, which shows that hex digits of
    // either case are accepted.
    spec.probeUuid = "9B2E4D6F-1A3C-5E7B-8D9F-0A1B2C3D4E5F";
    spec.publicKey = "Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e";
    // Sixteen hex digits. The "shortId18" row adds two more, still hex and even in number, so its
    // length alone gets it refused.
    spec.shortId = "6ba85179e30d4fc2";
    spec.sni = "www.example.com";
    // Tied to the device id in `validSettings`: changing one without the other makes the tunnel
    // invalid.
    spec.healthDomain = "device-1.health.vesk.invalid";
    return spec;
}

// The table's rows rely on this layout: two selected servers, each with a tunnel at the same
// index, and LAN access on so that the network text is checked.
Settings validSettings()
{
    Settings settings;
    settings.deviceId = "device-1";
    settings.enabled = true;
    settings.allowLan = true;
    settings.lanNetworks = "192.168.8.0/24";
    settings.servers = { "server-a", "server-b" };
    settings.tunnels = { tunnel("server-a"), tunnel("server-b") };
    return settings;
}

// One row of the table. `name` becomes part of the gtest name, so it must be unique and use only
// letters, digits and underscores.
struct ValidationCase {
    const char *name;
    std::function<void(Settings &)> change;
    const char *error; // nullptr: valid
};

class Validation : public ::testing::TestWithParam<ValidationCase> { };

TEST_P(Validation, FirstFailingRuleDecides)
{
    auto settings = validSettings();
    GetParam().change(settings);
    const auto result = settings.validate();
    if (!GetParam().error) {
        // gtest evaluates the streamed message only on failure, so `result` is not dereferenced
        // while it is empty.
        EXPECT_FALSE(result) << result->message;
    } else {
        // ASSERT ends the test here when there is no error, before the next line would read one
        // from an empty result.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->message, GetParam().error);
    }
}

// A selected server may lack a tunnel, but a tunnel must name a selected server, and only once.
// Keys use the URL-safe Base64 alphabet without padding, so both "+" and a trailing "=" are
// refused. The health domain is compared with case, although DNS names ignore it.
INSTANTIATE_TEST_SUITE_P(Cases, Validation,
    ::testing::Values(ValidationCase { "valid", [](Settings &) {}, nullptr },
        ValidationCase { "emptyLists",
            [](Settings &s) {
                // Selecting nothing is valid, but both lists have to go: a remaining tunnel would
                // name a server that is not selected.
                s.servers.clear();
                s.tunnels.clear();
            },
            nullptr },
        ValidationCase { "lanOffAnyText",
            [](Settings &s) {
                s.allowLan = false;
                // A public address without a prefix length, accepted because the text is not
                // checked while LAN access is off.
                s.lanNetworks = "8.8.8.8";
            },
            nullptr },
        ValidationCase { "serverWithoutTunnel", [](Settings &s) { s.tunnels.pop_back(); }, nullptr },
        ValidationCase { "ipv6Host", [](Settings &s) { s.tunnels[0].host = "2001:db8::1"; }, nullptr },
        ValidationCase { "hostName", [](Settings &s) { s.tunnels[0].host = "vps-1.example.net"; }, nullptr },
        ValidationCase { "emptyShortId", [](Settings &s) { s.tunnels[0].shortId = ""; }, nullptr },
        ValidationCase { "port65535", [](Settings &s) { s.tunnels[0].port = 65535; }, nullptr },
        ValidationCase {
            "deviceIdLong", [](Settings &s) { s.deviceId = std::string(129, 'a'); }, "invalid sharing settings" },
        ValidationCase { "deviceIdDot", [](Settings &s) { s.deviceId = "device.1"; }, "invalid sharing settings" },
        ValidationCase { "deviceIdEmpty", [](Settings &s) { s.deviceId = ""; }, "invalid sharing settings" },
        ValidationCase { "servers65",
            [](Settings &s) {
                // 2 existing servers plus 63 make 65. The new ids, "extra-0" to "extra-62", are
                // well formed and distinct, so only the count is wrong.
                for (int i = 0; i < 63; ++i) {
                    s.servers.push_back("extra-" + std::to_string(i));
                }
            },
            "invalid sharing settings" },
        ValidationCase { "lanBeforeServers",
            [](Settings &s) {
                // Two faults at once, a public network and a repeated server. The expected message
                // shows that the network rule comes first.
                s.lanNetworks = "1.1.1.0/24";
                s.servers.push_back("server-a");
            },
            "only private LAN subnets are allowed" },
        ValidationCase {
            "serverTwice", [](Settings &s) { s.servers.push_back("server-a"); }, "invalid server selection" },
        ValidationCase {
            "serverBadId", [](Settings &s) { s.servers.push_back("bad id"); }, "invalid server selection" },
        ValidationCase {
            "tunnelUnknownId", [](Settings &s) { s.tunnels[1].id = "server-c"; }, "invalid tunnel descriptor" },
        ValidationCase {
            "tunnelTwice", [](Settings &s) { s.tunnels[1].id = "server-a"; }, "invalid tunnel descriptor" },
        ValidationCase { "port0", [](Settings &s) { s.tunnels[0].port = 0; }, "invalid tunnel descriptor" },
        ValidationCase { "port65536", [](Settings &s) { s.tunnels[0].port = 65536; }, "invalid tunnel descriptor" },
        ValidationCase { "shortId17", [](Settings &s) { s.tunnels[0].shortId += "a"; }, "invalid tunnel descriptor" },
        ValidationCase { "shortId18", [](Settings &s) { s.tunnels[0].shortId += "ab"; }, "invalid tunnel descriptor" },
        ValidationCase {
            "shortIdNotHex", [](Settings &s) { s.tunnels[0].shortId = "zz"; }, "invalid tunnel descriptor" },
        ValidationCase { "keyPadded", [](Settings &s) { s.tunnels[0].publicKey += "="; }, "invalid tunnel descriptor" },
        ValidationCase {
            "keyStandardAlphabet", [](Settings &s) { s.tunnels[0].publicKey[0] = '+'; }, "invalid tunnel descriptor" },
        ValidationCase { "uuidShort", [](Settings &s) { s.tunnels[0].uuid.pop_back(); }, "invalid tunnel descriptor" },
        ValidationCase {
            "probeUuidBad", [](Settings &s) { s.tunnels[0].probeUuid[8] = 'x'; }, "invalid tunnel descriptor" },
        ValidationCase {
            "hostWithSpace", [](Settings &s) { s.tunnels[0].host = "bad host"; }, "invalid tunnel descriptor" },
        ValidationCase {
            "hostLeadingDash", [](Settings &s) { s.tunnels[0].host = "-vps.example"; }, "invalid tunnel descriptor" },
        ValidationCase { "sniEmpty", [](Settings &s) { s.tunnels[0].sni = ""; }, "invalid tunnel descriptor" },
        ValidationCase { "healthDomainCase",
            [](Settings &s) { s.tunnels[0].healthDomain = "Device-1.health.vesk.invalid"; },
            "invalid tunnel descriptor" }),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SettingsJson, RoundTripsAndWritesKeysInOrder)
{
    const auto settings = validSettings();
    const auto json = settings.toJson();
    std::vector<std::string> keys;
    // Iteration follows the order in which the keys were written, so the comparison below fixes
    // the order of the output as well as its content.
    for (const auto &item : json.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(
        keys, (std::vector<std::string> { "deviceId", "enabled", "allowLan", "lanNetworks", "servers", "tunnels" }));
    EXPECT_EQ(json["tunnels"][0].begin().key(), "id");
    const auto back = settingsFromJson(json, KeyPolicy::Strict);
    ASSERT_TRUE(back.ok()) << back.error().message;
    // Full equality also shows that text is kept as it was, for example the upper-case probe UUID.
    EXPECT_EQ(*back, settings);
}

TEST(SettingsJson, StrictReadingRefusesUnknownKeysAndWrongTypes)
{
    auto withKey = validSettings().toJson();
    // The same document is read twice: the extra key is an error under the strict policy and is
    // ignored under the lenient one.
    withKey["serviceMode"] = true;
    EXPECT_FALSE(settingsFromJson(withKey, KeyPolicy::Strict).ok());
    EXPECT_TRUE(settingsFromJson(withKey, KeyPolicy::Lenient).ok());

    auto tunnelKey = validSettings().toJson();
    // Strictness reaches into the nested tunnel objects too.
    tunnelKey["tunnels"][0]["extra"] = 1;
    EXPECT_FALSE(settingsFromJson(tunnelKey, KeyPolicy::Strict).ok());

    auto floatPort = validSettings().toJson();
    // A whole number written as 443.0 is still a floating-point value in JSON, and it is not
    // converted to a port.
    floatPort["tunnels"][0]["port"] = 443.0;
    EXPECT_FALSE(settingsFromJson(floatPort, KeyPolicy::Strict).ok());

    auto textFlag = validSettings().toJson();
    textFlag["enabled"] = "true";
    EXPECT_FALSE(settingsFromJson(textFlag, KeyPolicy::Strict).ok());

    EXPECT_FALSE(settingsFromJson(Json::array(), KeyPolicy::Strict).ok());

    // A null list reads as an empty one, and keys left out altogether, such as "enabled", are no
    // error even under the strict policy.
    auto nullLists = Json::parse(R"({"deviceId":"d","servers":null,"tunnels":null})");
    auto read = settingsFromJson(nullLists, KeyPolicy::Strict);
    ASSERT_TRUE(read.ok());
    EXPECT_TRUE(read->servers.empty());
}

TEST(SnapshotJson, EmptySnapshotHasNullListsAndNoError)
{
    // Empty lists are written as null rather than [], and the error key is left out when there is
    // no error. The text is compared whole, so key order counts too.
    EXPECT_EQ(compactJson(Snapshot {}.toJson()),
        R"({"installed":false,"configured":false,"deviceId":"","enabled":false,"allowLan":false,"lanNetworks":"","servers":null,"nodes":null,"interface":""})");
    Snapshot snapshot;
    snapshot.installed = true;
    snapshot.nodes = { { "a", true } };
    snapshot.error = "No physical network; retrying";
    const auto json = snapshot.toJson();
    EXPECT_EQ(json["nodes"], Json::parse(R"([{"id":"a","online":true}])"));
    EXPECT_EQ(json["error"], "No physical network; retrying");
    // `servers` is empty here and so written as null. The records are equal only if reading turns
    // that null back into an empty list.
    EXPECT_EQ(*snapshotFromJson(json), snapshot);
}

TEST(RequestJson, SettingsOnlyWhenPresent)
{
    // Absent settings leave the key out instead of writing null.
    EXPECT_EQ(compactJson(Request { "status", std::nullopt }.toJson()), R"({"command":"status"})");
    EXPECT_FALSE(requestFromJson(Json::parse(R"({"command":"status","x":1})")).ok());
    EXPECT_FALSE(requestFromJson(Json::parse(R"({"command":5})")).ok());
    // Null settings can be read and count as absent. Refusing a "configure" without settings is
    // left to the handling of the command, not to this reader.
    const auto nullSettings = requestFromJson(Json::parse(R"({"command":"configure","settings":null})"));
    ASSERT_TRUE(nullSettings.ok());
    EXPECT_FALSE(nullSettings->settings);
}

TEST(HostCheck, AddressesAndNames)
{
    // Among the accepted forms are an IPv6 address with a zone, a single letter, and a label with
    // two hyphens in a row, as encoded international names have.
    for (const char *good : { "1.2.3.4", "::1", "fe80::1%eth0", "a", "a.b-c.d", "xn--80ak6aa92e.com" }) {
        EXPECT_TRUE(validHost(good)) << good;
    }
    // A port, square brackets or an empty zone after "%" make an address invalid, and a name may
    // have neither empty labels nor underscores.
    for (const std::string bad : { "", "a..", ".a", "a_b", "1.2.3.4:80", "[::1]", "fe80::1%" }) {
        EXPECT_FALSE(validHost(bad)) << bad;
    }
    // The longest accepted name has 253 characters and one more is refused, tested here with a
    // name of a single label.
    EXPECT_TRUE(validHost(std::string(253, 'a')));
    EXPECT_FALSE(validHost(std::string(254, 'a')));
}

} // namespace
} // namespace vesk::sharing
