#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vesk::runner::native {

// The physical adapter that carries the computer's default route, as the app receives it.
struct PhysicalNetwork {
    std::string name; // friendly name, UTF-8
    std::string signature; // name, then "|" + each default-route next hop, then "|" + each unicast address
    bool ipv4 = false; // has an IPv4 default route
    bool ipv6 = false; // has a default route of the other family

    friend bool operator==(const PhysicalNetwork &, const PhysicalNetwork &) = default;
};

// Interface types that count as physical.
inline constexpr std::uint32_t kInterfaceTypeEthernet = 6;
inline constexpr std::uint32_t kInterfaceTypeWireless = 71;

// One adapter as the system lists it.
struct AdapterInfo {
    std::uint64_t id = 0; // the adapter's identity in the route table (LUID, or the interface index)
    std::string friendlyName;
    bool operationalUp = false;
    std::uint32_t interfaceType = 0;
    bool rowReadable = true; // its interface row could be read
    bool hardware = false; // the interface row marks it as a hardware interface
    std::uint32_t ipv4Metric = 0;
    std::uint32_t ipv6Metric = 0;
    std::vector<std::string> unicastAddresses; // address texts, both families, in the adapter's order
};

// One row of the route table.
struct RouteInfo {
    std::uint64_t adapterId = 0;
    bool ipv4 = true;
    std::uint8_t prefixLength = 0;
    std::string nextHop; // address text; "0.0.0.0" or "::" for on-link
    std::uint32_t metric = 0;
};

// The up, hardware Ethernet or Wi-Fi adapter with the lowest interface-plus-route metric over its default
// routes; on a tie the one listed first. nullopt when none qualifies.
std::optional<PhysicalNetwork> choosePhysicalNetwork(
    const std::vector<AdapterInfo> &adapters, const std::vector<RouteInfo> &routes);

// Address texts: dotted decimal for IPv4; the compressed standard form for IPv6 (longest run of two or more zero
// groups as "::", lower-case hex, "::ffff:a.b.c.d" for IPv4-mapped addresses), without a zone.
std::string ipv4Text(const std::array<std::uint8_t, 4> &address);
std::string ipv6Text(const std::array<std::uint8_t, 16> &address);

} // namespace vesk::runner::native
