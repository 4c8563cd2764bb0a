/*
 * Checks how one physical network is chosen from a list of adapters and a routing table, and how
 * raw address bytes become text. The fixture describes a machine with a wired and a wireless
 * adapter; a test alters one detail, passes both lists to choosePhysicalNetwork, and compares the
 * name, family flags or signature that come back. GoogleTest builds a new fixture for each test,
 * so edits to the lists don't leak between tests. The address tests stand apart and use no
 * fixture.
 */
#include "runner/native/physical_network.h"

#include <gtest/gtest.h>

namespace vesk::runner::native {
namespace {

// Builds an adapter that qualifies, with one metric for both IP families, so a test has to spoil
// only the property it is about.
AdapterInfo adapter(
    std::uint64_t id, std::string name, std::uint32_t type, std::uint32_t metric, std::vector<std::string> addresses)
{
    AdapterInfo info;
    info.id = id;
    info.friendlyName = std::move(name);
    info.operationalUp = true;
    info.interfaceType = type;
    info.hardware = true;
    info.ipv4Metric = metric;
    info.ipv6Metric = metric;
    info.unicastAddresses = std::move(addresses);
    return info;
}

// A prefix of 0 marks a default route. The metric defaults to 0, so the adapter's own metric
// decides unless a test says otherwise.
RouteInfo route(std::uint64_t id, bool ipv4, std::uint8_t prefix, std::string nextHop, std::uint32_t metric = 0)
{
    return { id, ipv4, prefix, std::move(nextHop), metric };
}

class PhysicalNetworkTest : public ::testing::Test {
protected:
    // Tests address these by position: index 0 is the wired adapter, index 1 the wireless one.
    std::vector<AdapterInfo> m_adapters {
        adapter(1, "Ethernet", kInterfaceTypeEthernet, 25, { "192.168.1.20", "fe80::1" }),
        adapter(2, "Wi-Fi", kInterfaceTypeWireless, 35, { "192.168.8.30" }),
    };
    std::vector<RouteInfo> m_routes {
        route(1, true, 0, "192.168.1.1"),
        route(1, true, 24, "0.0.0.0"),
        route(2, true, 0, "192.168.8.1"),
    };
};

TEST_F(PhysicalNetworkTest, WiredAdapterWithTheLowerMetricWins)
{
    const auto chosen = choosePhysicalNetwork(m_adapters, m_routes);
    ASSERT_TRUE(chosen);
    // Ethernet wins with 25 + 0 against 35 + 0. The IPv6 flag is false although fe80::1 is listed,
    // because the adapter has no IPv6 default route.
    EXPECT_EQ(*chosen, (PhysicalNetwork { "Ethernet", "Ethernet|192.168.1.1|192.168.1.20|fe80::1", true, false }));
}

TEST_F(PhysicalNetworkTest, UnpluggedCableLeavesTheWifi)
{
    // Ethernet's routes stay in the table, so the adapter's state alone must rule it out.
    m_adapters[0].operationalUp = false;
    const auto chosen = choosePhysicalNetwork(m_adapters, m_routes);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, (PhysicalNetwork { "Wi-Fi", "Wi-Fi|192.168.8.1|192.168.8.30", true, false }));
}

TEST_F(PhysicalNetworkTest, BothFamiliesListEveryNextHopBeforeTheAddresses)
{
    m_routes.push_back(route(1, false, 0, "fe80::ff"));
    const auto chosen = choosePhysicalNetwork(m_adapters, m_routes);
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->ipv4);
    EXPECT_TRUE(chosen->ipv6);
    EXPECT_EQ(chosen->signature, "Ethernet|192.168.1.1|fe80::ff|192.168.1.20|fe80::1");
}

TEST_F(PhysicalNetworkTest, AdaptersThatDoNotQualify)
{
    struct Case {
        const char *name;
        void (*spoil)(AdapterInfo &);
    };
    const Case cases[] = {
        { "virtual", [](AdapterInfo &a) { a.hardware = false; } },
        { "row unreadable", [](AdapterInfo &a) { a.rowReadable = false; } },
        { "tunnel type", [](AdapterInfo &a) { a.interfaceType = 131; } },
        { "loopback type", [](AdapterInfo &a) { a.interfaceType = 24; } },
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A copy for each case keeps one spoiled property from carrying over into the next.
        std::vector<AdapterInfo> adapters = m_adapters;
        testCase.spoil(adapters[0]);
        const auto chosen = choosePhysicalNetwork(adapters, m_routes);
        ASSERT_TRUE(chosen);
        EXPECT_EQ(chosen->name, "Wi-Fi");
    }
}

TEST_F(PhysicalNetworkTest, NoDefaultRouteIsNeverChosenHoweverLowItsMetric)
{
    // Placed first and given metric 1, this adapter would win by order and by metric; only its
    // lack of a /0 route excludes it.
    m_adapters.insert(m_adapters.begin(), adapter(3, "Spare", kInterfaceTypeEthernet, 1, { "10.0.0.5" }));
    m_routes.push_back(route(3, true, 8, "0.0.0.0"));
    EXPECT_EQ(choosePhysicalNetwork(m_adapters, m_routes)->name, "Ethernet");
    EXPECT_FALSE(choosePhysicalNetwork(m_adapters, {}).has_value());
    EXPECT_FALSE(choosePhysicalNetwork({}, m_routes).has_value());
}

TEST_F(PhysicalNetworkTest, TiesKeepTheFirstListedAndRouteMetricsCount)
{
    m_adapters[1].ipv4Metric = 25;
    EXPECT_EQ(choosePhysicalNetwork(m_adapters, m_routes)->name, "Ethernet");
    // Ethernet now totals 25 + 1 = 26 and loses to Wi-Fi's 25 + 0, although it is listed first.
    m_routes[0].metric = 1;
    EXPECT_EQ(choosePhysicalNetwork(m_adapters, m_routes)->name, "Wi-Fi");
}

TEST_F(PhysicalNetworkTest, SignatureIgnoresMetricsButFollowsNamesHopsAndAddresses)
{
    const std::string base = choosePhysicalNetwork(m_adapters, m_routes)->signature;
    auto metrics = m_adapters;
    // Lowering the metric keeps Ethernet the winner, so both signatures describe the same adapter.
    metrics[0].ipv4Metric = 5;
    EXPECT_EQ(choosePhysicalNetwork(metrics, m_routes)->signature, base);
    auto renamed = m_adapters;
    renamed[0].friendlyName = "LAN";
    EXPECT_NE(choosePhysicalNetwork(renamed, m_routes)->signature, base);
    auto hops = m_routes;
    hops[0].nextHop = "192.168.1.254";
    EXPECT_NE(choosePhysicalNetwork(m_adapters, hops)->signature, base);
    auto addresses = m_adapters;
    addresses[0].unicastAddresses[0] = "192.168.1.21";
    EXPECT_NE(choosePhysicalNetwork(addresses, m_routes)->signature, base);
}

TEST(AddressText, StandardForms)
{
    EXPECT_EQ(ipv4Text({ 192, 168, 0, 1 }), "192.168.0.1");
    EXPECT_EQ(ipv4Text({ 0, 0, 0, 0 }), "0.0.0.0");
    struct Case {
        std::array<std::uint8_t, 16> bytes;
        const char *text;
    };
    // The longest run of zero groups shrinks to "::", and the first run wins a tie:
    // 2001:db8:0:0:1:0:0:1 gives "2001:db8::1:0:0:1". A single zero group stays "0", leading zeros
    // are dropped, and an IPv4-mapped address ends in dotted decimal.
    const Case cases[] = {
        { {}, "::" },
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 }, "::1" },
        { { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 },
            "fe80::211:22ff:fe33:4455" },
        { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1 }, "2001:db8:0:1::1" },
        { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1 }, "2001:db8::1:0:0:1" },
        { { 0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1 }, "2001:db8:1:1:1:1:1:1" },
        { { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1 }, "2001:db8:0:1:1:1:1:1" },
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1 }, "::ffff:10.0.0.1" },
    };
    for (const Case &testCase : cases) {
        EXPECT_EQ(ipv6Text(testCase.bytes), testCase.text);
    }
}

} // namespace
} // namespace vesk::runner::native
