/*
 * Tests the network guard in two halves. The first checks the planner, which turns a set of inputs
 * into an ordered list of filters for the IPv4 and IPv6 connect layers; the lists are compared as
 * short text lines, and a second test checks the condition values by position. The second half
 * drives TunUdpGuard against a fake backend that records each request and counts the filter sets
 * alive. It shows that a replacement set is installed before the old one goes, and that a failed
 * install leaves both the old set and its settings in place.
 */
#include "runner/native/tun_guard_plan.h"
#include "runner/native/tun_udp_guard.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vesk::runner::native {
namespace {

// A filter written in the short form "<layer> <field> <action> <weight>", e.g. "v4 app permit 13".
std::string describe(const PlannedFilter &filter)
{
    // Anything other than ConnectV4 is written as v6, so the text relies on there being just these
    // two layers.
    std::string text = filter.layer == GuardLayer::ConnectV4 ? "v4 " : "v6 ";
    // There is no default case: a field not listed here would leave its word out of the line, and
    // the comparison would then fail.
    switch (filter.field) {
    case GuardField::None:
        text += "any";
        break;
    case GuardField::AppId:
        text += "app";
        break;
    case GuardField::InterfaceIndex:
        text += "interface";
        break;
    case GuardField::LocalAddress:
        text += "local";
        break;
    case GuardField::RemoteAddress:
        text += "remote";
        break;
    case GuardField::Protocol:
        text += "protocol";
        break;
    }
    text += filter.action == GuardAction::Permit ? " permit " : " block ";
    // The weight belongs in the text because the Windows Filtering Platform looks at heavier
    // filters in a sublayer first. The permits at 13, 12 and 11 are therefore met before the block
    // at 1.
    text += std::to_string(filter.weight);
    return text;
}

std::vector<std::string> describeAll(const std::vector<PlannedFilter> &filters)
{
    std::vector<std::string> lines;
    for (const PlannedFilter &filter : filters) {
        // The planner's order is kept, so comparing the lists also checks the order of the filters
        // and not just which ones exist.
        lines.push_back(describe(filter));
    }
    return lines;
}

std::vector<std::string> repeat(const std::string &line, int count)
{
    // Parentheses choose the constructor that fills the vector with count copies. The count must
    // not be negative, since the cast would turn it into a huge size.
    return std::vector<std::string>(static_cast<std::size_t>(count), line);
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// Builds an address from its leading bytes and its last byte, with zeros in between: head FD 00
// and last 1 give fd00::1, and an empty head with last 1 gives ::1. The head may hold at most 16
// bytes, and a sixteenth would be overwritten by last.
Ipv6Address ipv6(std::initializer_list<std::uint8_t> head, std::uint8_t last)
{
    Ipv6Address address {};
    std::copy(head.begin(), head.end(), address.begin());
    address[15] = last;
    return address;
}

struct PlanCase {
    const char *name;
    GuardPlanInput input;
    std::vector<std::string> expected;
};

TEST(GuardPlan, FilterListsPerLayerFollowTheInputs)
{
    const AppId core { 1, 2, 3 };
    const AppId sharing { 9 };
    // With no adapter there are no interface or local-address permits, which leaves 1 + 7 + 1 = 9
    // filters for IPv4 and 1 + 4 + 1 = 6 for IPv6.
    GuardPlanInput blockAllNoDevice;
    blockAllNoDevice.coreAppId = core;
    blockAllNoDevice.blockAll = true;

    GuardPlanInput tunTwoV4OneV6;
    tunTwoV4OneV6.coreAppId = core;
    tunTwoV4OneV6.tunInterfaceIndex = 23;
    // IPv4 addresses are numbers in host order: 0xC6120001 is 198.18.0.1. Each address gets its
    // own local permit, so this input gives 1 + 1 + 2 + 7 + 1 = 12 filters for IPv4 and 1 + 1 + 1
    // + 4 + 1 = 8 for IPv6.
    tunTwoV4OneV6.tunIpv4Addresses = { 0xC6120001, 0xC6120002 };
    tunTwoV4OneV6.tunIpv6Addresses = { ipv6({ 0xfd, 0 }, 1) };

    GuardPlanInput withSharing = tunTwoV4OneV6;
    // The extra program adds one more app permit to each layer, straight after the core's, and
    // changes nothing else.
    withSharing.extraAppId = sharing;

    GuardPlanInput noIpv6 = tunTwoV4OneV6;
    // Without IPv6 addresses only the local permit goes; the IPv6 layer keeps its interface permit
    // and its block, so that traffic is still covered.
    noIpv6.tunIpv6Addresses.clear();

    GuardPlanInput blockAllWithTun = tunTwoV4OneV6;
    // blockAll changes just the last filter of each layer: the block has no condition at all
    // instead of a protocol condition.
    blockAllWithTun.blockAll = true;
    blockAllWithTun.extraAppId = sharing;

    const PlanCase cases[] = {
        { "block-all without a TUN adapter", blockAllNoDevice,
            join({ { "v4 app permit 13" }, repeat("v4 remote permit 11", 7), { "v4 any block 1" },
                { "v6 app permit 13" }, repeat("v6 remote permit 11", 4), { "v6 any block 1" } }) },
        { "TUN with two IPv4 and one IPv6 address", tunTwoV4OneV6,
            join({ { "v4 app permit 13", "v4 interface permit 12" }, repeat("v4 local permit 12", 2),
                repeat("v4 remote permit 11", 7), { "v4 protocol block 1" },
                { "v6 app permit 13", "v6 interface permit 12", "v6 local permit 12" },
                repeat("v6 remote permit 11", 4), { "v6 protocol block 1" } }) },
        { "sharing core exempt too", withSharing,
            join({ { "v4 app permit 13", "v4 app permit 13", "v4 interface permit 12" },
                repeat("v4 local permit 12", 2), repeat("v4 remote permit 11", 7), { "v4 protocol block 1" },
                { "v6 app permit 13", "v6 app permit 13", "v6 interface permit 12", "v6 local permit 12" },
                repeat("v6 remote permit 11", 4), { "v6 protocol block 1" } }) },
        { "TUN without IPv6 addresses", noIpv6,
            join({ { "v4 app permit 13", "v4 interface permit 12" }, repeat("v4 local permit 12", 2),
                repeat("v4 remote permit 11", 7), { "v4 protocol block 1" },
                { "v6 app permit 13", "v6 interface permit 12" }, repeat("v6 remote permit 11", 4),
                { "v6 protocol block 1" } }) },
        { "block-all with TUN and sharing", blockAllWithTun,
            join({ { "v4 app permit 13", "v4 app permit 13", "v4 interface permit 12" },
                repeat("v4 local permit 12", 2), repeat("v4 remote permit 11", 7), { "v4 any block 1" },
                { "v6 app permit 13", "v6 app permit 13", "v6 interface permit 12", "v6 local permit 12" },
                repeat("v6 remote permit 11", 4), { "v6 any block 1" } }) },
    };
    for (const PlanCase &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // The whole list is compared at once, so a missing, extra or misplaced filter in either
        // layer fails the case named in the trace.
        EXPECT_EQ(describeAll(planGuardFilters(testCase.input)), testCase.expected);
    }
}

TEST(GuardPlan, ConditionValuesCarryTheProgramsAddressesAndRanges)
{
    // This input fixes the positions used below. IPv4 takes 0 to 11: two programs, the interface,
    // one local address, seven ranges and the protocol. IPv6 starts at 12 in the same order.
    // Adding an address or program here shifts each index after it.
    GuardPlanInput input;
    input.coreAppId = { 1, 2, 3 };
    input.extraAppId = AppId { 9 };
    input.tunInterfaceIndex = 23;
    input.tunIpv4Addresses = { 0xC6120001 };
    input.tunIpv6Addresses = { ipv6({ 0xfd, 0 }, 1) };
    const std::vector<PlannedFilter> plan = planGuardFilters(input);

    EXPECT_EQ(plan[0].value, GuardValue(AppId { 1, 2, 3 }));
    EXPECT_EQ(plan[1].value, GuardValue(AppId { 9 }));
    EXPECT_EQ(plan[2].value, GuardValue(std::uint32_t { 23 }));
    EXPECT_EQ(plan[3].value, GuardValue(std::uint32_t { 0xC6120001 }));
    // 0.0.0.0/8, 10/8, 127/8, 169.254/16, 172.16/12, 192.168/16, 224.0.0.0 with mask 224.0.0.0 (host order).
    const std::vector<Ipv4Range> ipv4 = {
        { 0x00000000, 0xFF000000 },
        { 0x0A000000, 0xFF000000 },
        { 0x7F000000, 0xFF000000 },
        { 0xA9FE0000, 0xFFFF0000 },
        { 0xAC100000, 0xFFF00000 },
        { 0xC0A80000, 0xFFFF0000 },
        { 0xE0000000, 0xE0000000 },
    };
    for (std::size_t i = 0; i < ipv4.size(); ++i) {
        EXPECT_EQ(plan[4 + i].value, GuardValue(ipv4[i])) << i;
    }
    // Protocol 17 is UDP, so without blockAll the final block leaves other protocols alone.
    EXPECT_EQ(plan[11].value, GuardValue(std::uint8_t { 17 }));

    const std::size_t v6 = 12;
    EXPECT_EQ(plan[v6 + 3].value, GuardValue(ipv6({ 0xfd, 0 }, 1)));
    // Here the second value is a prefix length in bits: ::1/128, fc00::/7, fe80::/10 and ff00::/8.
    // A prefix of 7 leaves the last bit of the first byte open, so it takes in both FC and FD.
    const std::vector<Ipv6Range> ipv6Ranges = {
        { ipv6({}, 1), 128 },
        { ipv6({ 0xfc }, 0), 7 },
        { ipv6({ 0xfe, 0x80 }, 0), 10 },
        { ipv6({ 0xff }, 0), 8 },
    };
    for (std::size_t i = 0; i < ipv6Ranges.size(); ++i) {
        EXPECT_EQ(plan[v6 + 4 + i].value, GuardValue(ipv6Ranges[i])) << i;
        EXPECT_EQ(plan[v6 + 4 + i].layer, GuardLayer::ConnectV6);
    }
}

// A backend whose sets are counted alive, with scripted failures.
class FakeGuardBackend : public GuardBackend {
public:
    // Shared by the test, the backend and each session, because the backend disappears into the
    // guard and the test still has to read the counts.
    struct State {
        std::vector<GuardRequest> installs;
        int liveSets = 0;
        int maxLiveSets = 0;
        // The error stays until a test sets it back; it is not used up by one install.
        NativeError nextError = kSuccess;
        bool ready = false;
    };

    explicit FakeGuardBackend(std::shared_ptr<State> state)
        : m_state(std::move(state))
    { }

    GuardInstallResult install(const GuardRequest &request) override
    {
        // The request is recorded before the error is looked at, so installs also counts failed
        // attempts, and an empty list proves the backend was never called.
        m_state->installs.push_back(request);
        if (m_state->nextError != kSuccess) {
            return { m_state->nextError, nullptr };
        }
        return { kSuccess, std::make_unique<Session>(m_state) };
    }
    bool isTunReady(const std::u16string &) override { return m_state->ready; }

private:
    class Session : public GuardSession {
    public:
        explicit Session(std::shared_ptr<State> state)
            : m_state(std::move(state))
        {
            // The live count rises first and the new value is then compared with the maximum, so a
            // moment with two sets is remembered after one of them is gone.
            m_state->maxLiveSets = std::max(m_state->maxLiveSets, ++m_state->liveSets);
        }
        // Destroying the session stands for removing its filters, so liveSets drops exactly when
        // the guard lets go of a set.
        ~Session() override { --m_state->liveSets; }

    private:
        std::shared_ptr<State> m_state;
    };

    std::shared_ptr<State> m_state;
};

class TunUdpGuardTest : public ::testing::Test {
protected:
    // Must be declared before the guard: members are initialised in order, and the guard's backend
    // takes a copy of this pointer.
    std::shared_ptr<FakeGuardBackend::State> m_state = std::make_shared<FakeGuardBackend::State>();
    TunUdpGuard m_guard { std::make_unique<FakeGuardBackend>(m_state) };
};

TEST_F(TunUdpGuardTest, EnablingAgainReplacesTheSetAfterTheNewOneIsIn)
{
    EXPECT_EQ(m_guard.enable(u"C:\\mihomo.exe", u"Vesk TUN", false), kSuccess);
    EXPECT_EQ(m_guard.enable(u"C:\\mihomo.exe", u"Vesk TUN", false), kSuccess);
    EXPECT_TRUE(m_guard.active());
    EXPECT_EQ(m_state->liveSets, 1);
    // The live count went 1, 2, 1. Removing the old set first would have gone 1, 0, 1 and left the
    // maximum at 1.
    EXPECT_EQ(m_state->maxLiveSets, 2); // both existed for a moment: no gap without protection
    m_guard.disable();
    EXPECT_FALSE(m_guard.active());
    EXPECT_EQ(m_state->liveSets, 0);
    m_guard.disable(); // nothing installed: still fine
}

TEST_F(TunUdpGuardTest, FailedEnableKeepsThePreviousSet)
{
    ASSERT_EQ(m_guard.enable(u"C:\\mihomo.exe", u"Vesk TUN", false), kSuccess);
    m_state->nextError = 0x80320009;
    EXPECT_EQ(m_guard.enable(u"C:\\other.exe", u"Other", true), 0x80320009u);
    EXPECT_TRUE(m_guard.active());
    EXPECT_EQ(m_state->liveSets, 1);
    // The stored values are still those of the set that is installed.
    m_state->nextError = kSuccess;
    // Changing the extra program makes the guard install again from its stored values, which
    // brings them into the recorded request. Had the failed call stored its own, the request would
    // show the other path and device with blockAll on.
    EXPECT_EQ(m_guard.setExtraProgram(u"C:\\vesk-share.exe"), kSuccess);
    EXPECT_EQ(m_state->installs.back().corePath, u"C:\\mihomo.exe");
    EXPECT_EQ(m_state->installs.back().device, u"Vesk TUN");
    EXPECT_FALSE(m_state->installs.back().blockAll);
}

TEST_F(TunUdpGuardTest, EmptyDeviceNeedsBlockAll)
{
    EXPECT_EQ(m_guard.enable(u"C:\\mihomo.exe", u"", false), kErrorInvalidParameter);
    // The bad combination is refused before the backend is asked.
    EXPECT_TRUE(m_state->installs.empty());
    EXPECT_EQ(m_guard.enable(u"C:\\mihomo.exe", u"", true), kSuccess);
}

TEST_F(TunUdpGuardTest, ExtraProgramRebuildsOnlyWhenActiveAndChanged)
{
    EXPECT_EQ(m_guard.setExtraProgram(u"C:\\vesk-share.exe"), kSuccess);
    EXPECT_TRUE(m_state->installs.empty()); // off: only stored
    ASSERT_EQ(m_guard.enable(u"C:\\mihomo.exe", u"Vesk TUN", false), kSuccess);
    EXPECT_EQ(m_state->installs.back().extraProgram, u"C:\\vesk-share.exe");

    EXPECT_EQ(m_guard.setExtraProgram(u"C:\\vesk-share.exe"), kSuccess);
    EXPECT_EQ(m_state->installs.size(), 1u); // unchanged: the filters are not touched

    // An empty path differs from the stored one, so it causes a rebuild, this time without an
    // extra program.
    EXPECT_EQ(m_guard.setExtraProgram(u""), kSuccess);
    EXPECT_EQ(m_state->installs.size(), 2u);
    EXPECT_EQ(m_state->installs.back().extraProgram, u"");
}

TEST_F(TunUdpGuardTest, FailedRebuildRestoresTheExtraProgram)
{
    ASSERT_EQ(m_guard.enable(u"C:\\mihomo.exe", u"Vesk TUN", false), kSuccess);
    m_state->nextError = 2;
    EXPECT_EQ(m_guard.setExtraProgram(u"C:\\missing\\vesk-share.exe"), 2u);
    // The new path was not kept, so the stored value still matches the filters that remain
    // installed.
    EXPECT_EQ(m_guard.extraProgram(), u"");
    EXPECT_TRUE(m_guard.active());
}

} // namespace
} // namespace vesk::runner::native
