/*
 * Builds the ordered list of filters for the guard from plain input, without any system call.
 * planGuardFilters runs planLayer once for each connect layer, and planLayer appends the permits
 * for programs, the TUN interface and local ranges, then a single block. The permits win over the
 * block through their higher weights, not through their place in the list.
 */
#include "runner/native/tun_guard_plan.h"

namespace vesk::runner::native {

namespace {

constexpr std::uint32_t ipv4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16)
        | (static_cast<std::uint32_t>(c) << 8) | d;
}

// Bytes 2 to 14 stay zero, so only prefixes that fit in the first two bytes, or addresses like ::1
// that need just the last one, can be written this way.
Ipv6Range ipv6Prefix(std::uint8_t first, std::uint8_t second, std::uint8_t prefixLength, std::uint8_t last = 0)
{
    Ipv6Range range;
    range.address[0] = first;
    range.address[1] = second;
    range.address[15] = last;
    range.prefixLength = prefixLength;
    return range;
}

void planLayer(const GuardPlanInput &input, GuardLayer layer, std::vector<PlannedFilter> &out)
{
    // Stamps the current layer on each filter; the type stored in value must suit the field, which
    // nothing here checks.
    const auto add = [&](GuardField field, GuardValue value, std::uint8_t weight, GuardAction action) {
        out.push_back({ layer, field, std::move(value), weight, action });
    };
    add(GuardField::AppId, input.coreAppId, kWeightProgram, GuardAction::Permit);
    if (input.extraAppId) {
        add(GuardField::AppId, *input.extraAppId, kWeightProgram, GuardAction::Permit);
    }
    // An index of 0 drops the address permits too, even when addresses are given. With no extra
    // program either, the plan has 9 filters for IPv4 and 6 for IPv6.
    if (input.tunInterfaceIndex != 0) {
        add(GuardField::InterfaceIndex, input.tunInterfaceIndex, kWeightTunInterface, GuardAction::Permit);
        if (layer == GuardLayer::ConnectV4) {
            for (const std::uint32_t address : input.tunIpv4Addresses) {
                add(GuardField::LocalAddress, address, kWeightTunInterface, GuardAction::Permit);
            }
        } else {
            for (const Ipv6Address &address : input.tunIpv6Addresses) {
                add(GuardField::LocalAddress, address, kWeightTunInterface, GuardAction::Permit);
            }
        }
    }
    if (layer == GuardLayer::ConnectV4) {
        for (const Ipv4Range &range : guardIpv4Ranges()) {
            add(GuardField::RemoteAddress, range, kWeightLocalRange, GuardAction::Permit);
        }
    } else {
        for (const Ipv6Range &range : guardIpv6Ranges()) {
            add(GuardField::RemoteAddress, range, kWeightLocalRange, GuardAction::Permit);
        }
    }
    // Exactly one block closes each layer: without a condition it matches all traffic there,
    // otherwise only UDP.
    if (input.blockAll) {
        add(GuardField::None, std::monostate {}, kWeightBlock, GuardAction::Block);
    } else {
        add(GuardField::Protocol, kProtocolUdp, kWeightBlock, GuardAction::Block);
    }
}

} // namespace

const std::vector<Ipv4Range> &guardIpv4Ranges()
{
    static const std::vector<Ipv4Range> ranges = {
        { ipv4(0, 0, 0, 0), ipv4(255, 0, 0, 0) },
        { ipv4(10, 0, 0, 0), ipv4(255, 0, 0, 0) },
        { ipv4(127, 0, 0, 0), ipv4(255, 0, 0, 0) },
        { ipv4(169, 254, 0, 0), ipv4(255, 255, 0, 0) },
        { ipv4(172, 16, 0, 0), ipv4(255, 240, 0, 0) },
        { ipv4(192, 168, 0, 0), ipv4(255, 255, 0, 0) },
        // Multicast, the reserved class and the broadcast address.
        { ipv4(224, 0, 0, 0), ipv4(224, 0, 0, 0) },
    };
    return ranges;
}

const std::vector<Ipv6Range> &guardIpv6Ranges()
{
    static const std::vector<Ipv6Range> ranges = {
        ipv6Prefix(0, 0, 128, 1), // ::1/128
        ipv6Prefix(0xFC, 0, 7), // fc00::/7
        ipv6Prefix(0xFE, 0x80, 10), // fe80::/10
        ipv6Prefix(0xFF, 0, 8), // ff00::/8
    };
    return ranges;
}

std::vector<PlannedFilter> planGuardFilters(const GuardPlanInput &input)
{
    std::vector<PlannedFilter> filters;
    planLayer(input, GuardLayer::ConnectV4, filters);
    planLayer(input, GuardLayer::ConnectV6, filters);
    return filters;
}

} // namespace vesk::runner::native
