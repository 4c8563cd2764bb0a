/*
 * Picks the network adapter that carries the default route from lists of adapters and routes, and
 * turns raw address bytes into text. The choice depends on its two arguments alone, and the
 * signature it builds follows their order, so reordered routes or addresses give a different
 * signature. The two text functions take no part in the choice; the IPv6 one hands IPv4-mapped
 * addresses to the IPv4 one.
 */
#include "runner/native/physical_network.h"

#include <limits>

namespace vesk::runner::native {

std::optional<PhysicalNetwork> choosePhysicalNetwork(
    const std::vector<AdapterInfo> &adapters, const std::vector<RouteInfo> &routes)
{
    std::optional<PhysicalNetwork> result;
    std::uint64_t bestMetric = std::numeric_limits<std::uint64_t>::max();
    for (const AdapterInfo &adapter : adapters) {
        if (!adapter.operationalUp
            || (adapter.interfaceType != kInterfaceTypeEthernet && adapter.interfaceType != kInterfaceTypeWireless)) {
            continue;
        }
        if (!adapter.rowReadable || !adapter.hardware) {
            continue;
        }
        PhysicalNetwork candidate;
        candidate.name = adapter.friendlyName;
        candidate.signature = adapter.friendlyName;
        bool hasDefaultRoute = false;
        std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
        for (const RouteInfo &route : routes) {
            if (route.adapterId != adapter.id || route.prefixLength != 0) {
                continue;
            }
            hasDefaultRoute = true;
            (route.ipv4 ? candidate.ipv4 : candidate.ipv6) = true;
            candidate.signature += '|';
            candidate.signature += route.nextHop;
            const std::uint64_t interfaceMetric = route.ipv4 ? adapter.ipv4Metric : adapter.ipv6Metric;
            // The interface metric is already 64 bits wide, so two 32-bit metrics cannot wrap:
            // 4294967295 + 1 gives 4294967296, not 0.
            const std::uint64_t metric = interfaceMetric + route.metric;
            if (metric < smallest) {
                smallest = metric;
            }
        }
        // An equal total does not replace the earlier adapter: with totals 35, 25 and 25 the
        // second one stays.
        if (!hasDefaultRoute || smallest >= bestMetric) {
            continue;
        }
        for (const std::string &address : adapter.unicastAddresses) {
            candidate.signature += '|';
            candidate.signature += address;
        }
        result = std::move(candidate);
        bestMetric = smallest;
    }
    return result;
}

std::string ipv4Text(const std::array<std::uint8_t, 4> &address)
{
    return std::to_string(address[0]) + '.' + std::to_string(address[1]) + '.' + std::to_string(address[2]) + '.'
        + std::to_string(address[3]);
}

std::string ipv6Text(const std::array<std::uint8_t, 16> &address)
{
    std::array<std::uint16_t, 8> groups {};
    for (int i = 0; i < 8; ++i) {
        groups[i] = static_cast<std::uint16_t>((address[2 * i] << 8) | address[2 * i + 1]);
    }
    const bool mapped
        = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xFFFF;
    if (mapped) {
        return "::ffff:" + ipv4Text({ address[12], address[13], address[14], address[15] });
    }
    // The longest run of at least two zero groups (the first one on a tie) becomes "::".
    int bestStart = -1;
    int bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) {
            ++j;
        }
        if (j - i > bestLength) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    if (bestLength < 2) {
        // A lone zero group is written as "0"; -1 matches no index in the loop below.
        bestStart = -1;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            text += "::";
            // The loop's own ++i takes the last step: a run of 4 groups from index 2 sets i to 5,
            // and group 6 comes next.
            i += bestLength - 1;
            continue;
        }
        if (!text.empty() && text.back() != ':') {
            text += ':';
        }
        const std::uint16_t group = groups[i];
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            const int digit = (group >> shift) & 0xF;
            // Skips leading zeros but keeps the last digit: 0x0db8 gives "db8" and 0 gives "0".
            if (digit != 0 || started || shift == 0) {
                text += kHex[digit];
                started = true;
            }
        }
    }
    return text;
}

} // namespace vesk::runner::native
