#pragma once

#include "runner/native/physical_network.h"
#include "runner/native/tun_guard_plan.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::runner::native::linux_impl {

// One usable route of the kernel's route listing.
struct LinuxRoute {
    std::string interfaceName;
    bool ipv4 = true;
    std::uint8_t prefixLength = 0;
    std::string nextHop; // "0.0.0.0" or "::" when on-link
    std::uint32_t metric = 0;

    friend bool operator==(const LinuxRoute &, const LinuxRoute &) = default;
};

// Rows of /proc/net/route and /proc/net/ipv6_route that are up and not reject routes; malformed lines are skipped.
std::vector<LinuxRoute> parseIpv4Routes(std::string_view text);
std::vector<LinuxRoute> parseIpv6Routes(std::string_view text);

// The interfaces with their state from getifaddrs and /sys/class/net, ordered by interface index (the id).
// Ethernet is type 6, Wi-Fi 71 and everything else 0; "hardware" means the interface has a device behind it.
std::vector<AdapterInfo> readAdapters();
// The physical network from the live tables; nullopt when none qualifies or they cannot be read.
std::optional<PhysicalNetwork> readLinuxPhysicalNetwork();

// The addresses of one interface, by family (IPv4 in host byte order).
struct InterfaceAddresses {
    std::vector<std::uint32_t> ipv4;
    std::vector<Ipv6Address> ipv6;
};
InterfaceAddresses interfaceAddresses(unsigned interfaceIndex);

// The index of the interface that the kernel would send a packet to `destination` through (the routing decision,
// policy rules included; nothing is sent). nullopt when there is no route or the kernel cannot be asked.
std::optional<unsigned> routeInterfaceFor(const std::array<std::uint8_t, 4> &destination);

// The interface is up and running and carries the route to 8.8.8.8 or, failing that, to 1.0.0.1.
bool isInterfaceTunReady(const std::string &interfaceName);

} // namespace vesk::runner::native::linux_impl
