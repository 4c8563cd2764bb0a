#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The one rule for reading the allowed-LAN-subnet text, shared by the sharing service and the app, so that text
// the app accepts is never refused by the service. Plain C++; any thread.
namespace vesk::sharing {

// Why a text was refused. Count covers an empty text, more than kMaxLanSubnets distinct entries and a text longer
// than kMaxLanTextBytes.
enum class LanSubnetError { None, Count, Invalid, NotPrivate };

inline constexpr std::size_t kMaxLanSubnets = 32;
inline constexpr std::size_t kMaxLanTextBytes = 2048;

// One entry read as an address prefix.
struct LanSubnet {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> address {}; // IPv4 in the first four bytes
    int prefixLength = 0;
    std::string written; // the entry as it was written

    // The prefix with its host bits cleared, in canonical text: dotted IPv4, RFC 5952 IPv6, then "/" and the length.
    std::string canonicalText() const;
};

struct LanSubnetParse {
    std::vector<LanSubnet> subnets; // in the order written; empty on error
    LanSubnetError error = LanSubnetError::None;
};

// Splits at runs of ASCII white space (space, tab, line feed, vertical tab, form feed, carriage return), "," and ";",
// drops empty pieces and keeps the first occurrence of each distinct piece, in order.
std::vector<std::string> splitLanText(std::string_view text);

// Reads an entry "address/length": a strict dotted-quad IPv4 (no leading zeros) or a standard IPv6 text (optional
// trailing dotted IPv4, no zone), and a decimal length without sign or leading zero within the family's width.
bool parseAddressPrefix(std::string_view entry, LanSubnet &out);

// Inside 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 or fc00::/7, with a length at least that range's.
bool isPrivateSubnet(const LanSubnet &subnet);

// The whole rule: the length limit, then splitting and de-duplication with the count limit (1 to 32), then each
// entry in order (the first one that is unreadable or not private decides the error).
LanSubnetParse parseLanSubnets(std::string_view text);

} // namespace vesk::sharing
