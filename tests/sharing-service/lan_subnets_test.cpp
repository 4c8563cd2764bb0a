/*
 * Checks how LAN subnet text is split, normalised and limited to private ranges. A table of cases
 * runs through allowedNetworks, and separate tests cover the limits on entries and bytes, the
 * switched-off case and the splitting alone. Error messages are compared exactly, since they tell
 * unreadable text from a readable subnet that is not private.
 */
#include "sharing-service/lan_subnets.h"
#include "sharing-service/records.h"

#include <gtest/gtest.h>

namespace vesk::sharing {
namespace {

// Turns LAN access on, because with it off the text is not read at all.
Settings lanSettings(std::string text)
{
    Settings settings;
    settings.deviceId = "device-1";
    settings.allowLan = true;
    settings.lanNetworks = std::move(text);
    return settings;
}

// One input with either its networks, in order, or its error; an empty error means that success is
// expected.
struct LanCase {
    std::string text;
    std::vector<std::string> networks; // expected on success
    std::string error; // expected message, or empty

    // GoogleTest finds this by argument lookup and prints the input text for a case instead of its
    // raw bytes.
    friend void PrintTo(const LanCase &c, std::ostream *out) { *out << '"' << c.text << '"'; }
};

class AllowedNetworks : public ::testing::TestWithParam<LanCase> { };

TEST_P(AllowedNetworks, ReadsTheTextByTheSharedRule)
{
    const auto &c = GetParam();
    const auto result = allowedNetworks(lanSettings(c.text));
    if (c.error.empty()) {
        // Has to be an ASSERT, so that a failed result is not dereferenced on the next line.
        ASSERT_TRUE(result.ok()) << result.error().message;
        EXPECT_EQ(*result, c.networks);
    } else {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().message, c.error);
    }
}

std::string subnets(int count)
{
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += "10." + std::to_string(i) + ".0.0/16 ";
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(Cases, AllowedNetworks,
    ::testing::Values(LanCase { "192.168.1.7/24,192.168.1.0/24", { "192.168.1.0/24", "192.168.1.0/24" }, "" },
        LanCase { "fd00:1::5/64", { "fd00:1::/64" }, "" }, LanCase { "10.1.2.3/24", { "10.1.2.0/24" }, "" },
        // Equal pieces collapse before counting, as the app reads them.
        LanCase { "10.0.0.0/8;10.0.0.0/8\n\t10.0.0.0/8", { "10.0.0.0/8" }, "" },
        LanCase { "fd00::/8 fc00::/7 172.31.255.255/32", { "fd00::/8", "fc00::/7", "172.31.255.255/32" }, "" },
        LanCase { "FD12:3456:789A:1::1/128", { "fd12:3456:789a:1::1/128" }, "" },
        LanCase { "fd00:0:0:1:0:0:0:0/64", { "fd00:0:0:1::/64" }, "" },
        LanCase { "fd00:0:0:1:2:0:0:0/128", { "fd00:0:0:1:2::/128" }, "" },
        LanCase { "fd00:1:0:0:2:0:0:3/128", { "fd00:1::2:0:0:3/128" }, "" }, LanCase { "", {}, "invalid LAN subnets" },
        LanCase { " ,;\r\n\t ", {}, "invalid LAN subnets" }, LanCase { "192.168.1.1", {}, "invalid LAN subnets" },
        LanCase { "192.168.1.0/24/1", {}, "invalid LAN subnets" },
        LanCase { "192.168.01.0/24", {}, "invalid LAN subnets" },
        LanCase { "192.168.1.0/024", {}, "invalid LAN subnets" },
        LanCase { "192.168.1.0/33", {}, "invalid LAN subnets" },
        LanCase { "fd00::1%eth0/64", {}, "invalid LAN subnets" }, LanCase { "fd00:::1/64", {}, "invalid LAN subnets" },
        LanCase { "172.16.0.0/8", {}, "only private LAN subnets are allowed" },
        LanCase { "fe80::/10", {}, "only private LAN subnets are allowed" },
        LanCase { "10.0.0.0/7", {}, "only private LAN subnets are allowed" },
        LanCase { "8.8.8.0/24", {}, "only private LAN subnets are allowed" },
        LanCase { "172.32.0.0/16", {}, "only private LAN subnets are allowed" },
        LanCase { "::ffff:10.0.0.1/128", {}, "only private LAN subnets are allowed" },
        // An earlier out-of-range entry wins over a later unreadable one, and the other way round.
        LanCase { "8.8.8.0/24 nonsense", {}, "only private LAN subnets are allowed" },
        LanCase { "nonsense 8.8.8.0/24", {}, "invalid LAN subnets" }));

TEST(AllowedNetworksLimits, CountsDistinctEntriesAndBytes)
{
    EXPECT_EQ(allowedNetworks(lanSettings(subnets(32)))->size(), 32u);
    EXPECT_EQ(allowedNetworks(lanSettings(subnets(33))).error().message, "invalid LAN subnets");
    // 33 entries of which two are equal are 32 distinct ones: accepted, as the app accepts them.
    EXPECT_TRUE(allowedNetworks(lanSettings(subnets(32) + " 10.0.0.0/16")).ok());

    // The prefix has 10 characters, so the padding brings the text to exactly 2048 bytes. One more
    // space is refused although it adds no entry, so the limit applies to the raw text.
    std::string padded = "10.0.0.0/8" + std::string(2048 - 10, ' ');
    EXPECT_TRUE(allowedNetworks(lanSettings(padded)).ok());
    EXPECT_EQ(allowedNetworks(lanSettings(padded + " ")).error().message, "invalid LAN subnets");
}

TEST(AllowedNetworksLimits, LanAccessOffIgnoresTheText)
{
    // This text would be refused if it were read, so success shows that it was skipped.
    auto settings = lanSettings("anything at all / 8.8.8.8");
    settings.allowLan = false;
    ASSERT_TRUE(allowedNetworks(settings).ok());
    EXPECT_TRUE(allowedNetworks(settings)->empty());
}

TEST(LanSubnetSplit, KeepsFirstOccurrencesInOrder)
{
    // Vertical tab and form feed separate as well, ";;" and the final comma yield no empty piece,
    // and the second "a" is dropped.
    EXPECT_EQ(splitLanText("b a\vb\fc;;a,"), (std::vector<std::string> { "b", "a", "c" }));
}

} // namespace
} // namespace vesk::sharing
