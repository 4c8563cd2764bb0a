#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::runner::native {

// The filter set of the TUN UDP guard, computed without touching the system so that every platform can build,
// record and check it. The Windows half installs it with the filtering platform.

// Display name of the session, the sublayer and every filter.
inline constexpr std::u16string_view kGuardDisplayName = u"Vesk TUN UDP protection";

// Filter weights: the highest matching weight decides.
inline constexpr std::uint8_t kWeightProgram = 13;
inline constexpr std::uint8_t kWeightTunInterface = 12;
inline constexpr std::uint8_t kWeightLocalRange = 11;
inline constexpr std::uint8_t kWeightBlock = 1;
inline constexpr std::uint8_t kProtocolUdp = 17;

enum class GuardLayer { ConnectV4, ConnectV6 };
enum class GuardAction { Permit, Block };
enum class GuardField { None, AppId, InterfaceIndex, LocalAddress, RemoteAddress, Protocol };

// IPv4 range: address and mask, both as 32-bit numbers in host byte order.
struct Ipv4Range {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    friend bool operator==(const Ipv4Range &, const Ipv4Range &) = default;
};

using Ipv6Address = std::array<std::uint8_t, 16>;

struct Ipv6Range {
    Ipv6Address address {};
    std::uint8_t prefixLength = 0;
    friend bool operator==(const Ipv6Range &, const Ipv6Range &) = default;
};

using AppId = std::vector<std::uint8_t>;

// The one condition of a filter (equality match) or none:
// AppId -> AppId; InterfaceIndex -> uint32; LocalAddress -> uint32 (IPv4, host order) or Ipv6Address;
// RemoteAddress -> Ipv4Range or Ipv6Range; Protocol -> uint8.
using GuardValue = std::variant<std::monostate, AppId, std::uint32_t, Ipv6Address, Ipv4Range, Ipv6Range, std::uint8_t>;

struct PlannedFilter {
    GuardLayer layer = GuardLayer::ConnectV4;
    GuardField field = GuardField::None;
    GuardValue value;
    std::uint8_t weight = 0;
    GuardAction action = GuardAction::Block;

    friend bool operator==(const PlannedFilter &, const PlannedFilter &) = default;
};

struct GuardPlanInput {
    AppId coreAppId;
    std::optional<AppId> extraAppId; // the sharing core while sharing runs in the app
    std::uint32_t tunInterfaceIndex = 0; // 0 when the adapter is unknown
    std::vector<std::uint32_t> tunIpv4Addresses; // host order
    std::vector<Ipv6Address> tunIpv6Addresses;
    bool blockAll = false;
};

// Private and local destinations that always pass, in the order they are added.
const std::vector<Ipv4Range> &guardIpv4Ranges();
const std::vector<Ipv6Range> &guardIpv6Ranges();

// The filters in the order of adding: the list for the IPv4 connect layer, then the same list for IPv6.
// Per layer: core permit, extra permit (when set), TUN interface permit and one permit per TUN address of the
// layer's family (when the index is known), one permit per private range, then the UDP block (or, with
// block-all, an unconditional block).
std::vector<PlannedFilter> planGuardFilters(const GuardPlanInput &input);

} // namespace vesk::runner::native
