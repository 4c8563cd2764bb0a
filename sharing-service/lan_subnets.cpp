/*
 * Turns a free-form list of address prefixes into checked private subnets, and can write a subnet
 * back in canonical form. Text flows one way: it is split into distinct pieces, each piece is cut
 * at its slash, the address bytes and length are read by strict hand-written parsers, and the
 * result is tested against the private ranges. The first piece that fails decides the error and
 * empties the result. Host bits are accepted and kept while parsing; they are cleared only when
 * the canonical text is made. The functions share no mutable state.
 */
#include "sharing-service/lan_subnets.h"

#include <algorithm>
#include <charconv>

namespace vesk::sharing {

namespace {

// A fixed ASCII set, so the split does not depend on the locale as std::isspace would, and bytes
// above 127 simply stay part of a piece.
bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ',' || c == ';';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// Returns -1 for a non-hex character, which parseIpv6 takes as a refusal; this also rejects a zone
// such as "%eth0".
int hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decimal without sign or leading zero ("0" itself allowed), at most `maximum`.
bool parseDecimal(std::string_view text, int maximum, int &out)
{
    // The limit of three digits keeps the value at 999 or less, so from_chars cannot overflow and
    // its result needs no check.
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), isDigit)) {
        return false;
    }
    if (text.size() > 1 && text.front() == '0') {
        return false;
    }
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value > maximum) {
        return false;
    }
    out = value;
    return true;
}

// `out` must have room for four bytes, and may be partly written when false is returned.
bool parseIpv4(std::string_view text, std::uint8_t *out)
{
    for (int field = 0; field < 4; ++field) {
        const auto dot = text.find('.');
        const bool last = field == 3;
        // The first three fields need a dot after them and the fourth must have none, so "10.0.0"
        // and "10.0.0.0.1" both fail here.
        if (last != (dot == std::string_view::npos)) {
            return false;
        }
        const auto part = last ? text : text.substr(0, dot);
        int value = 0;
        if (!parseDecimal(part, 255, value)) {
            return false;
        }
        out[field] = static_cast<std::uint8_t>(value);
        text = last ? std::string_view() : text.substr(dot + 1);
    }
    return true;
}

// Groups of one to four hex digits split by ":", "::" once for one or more zero groups, optionally ending in a
// dotted IPv4 that stands for the last two groups.
bool parseIpv6(std::string_view text, std::array<std::uint8_t, 16> &out)
{
    // Groups before "::" go to `head` and those after it to `tail`, since the size of the gap is
    // known only once everything is read.
    std::vector<std::uint16_t> head;
    std::vector<std::uint16_t> tail;
    bool compressed = false;
    if (text.substr(0, 2) == "::") {
        compressed = true;
        text.remove_prefix(2);
    } else if (text.empty() || text.front() == ':') {
        return false;
    }
    auto *groups = compressed ? &tail : &head;
    bool ipv4Tail = false;
    while (!text.empty()) {
        auto end = text.find(':');
        auto part = text.substr(0, end);
        if (part.find('.') != std::string_view::npos) {
            // A dotted part is accepted only at the very end of the text.
            if (end != std::string_view::npos) {
                return false;
            }
            std::uint8_t bytes[4];
            if (!parseIpv4(part, bytes)) {
                return false;
            }
            groups->push_back(static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]));
            groups->push_back(static_cast<std::uint16_t>(bytes[2] << 8 | bytes[3]));
            ipv4Tail = true;
            text = {};
            break;
        }
        if (part.empty() || part.size() > 4) {
            return false;
        }
        std::uint16_t value = 0;
        for (char c : part) {
            const int digit = hexValue(c);
            if (digit < 0) {
                return false;
            }
            // With at most four digits, the shifts never push a digit out of the 16 bits.
            value = static_cast<std::uint16_t>(value << 4 | digit);
        }
        groups->push_back(value);
        if (end == std::string_view::npos) {
            text = {};
            break;
        }
        text.remove_prefix(end + 1);
        // The colon ending the group is already removed, so another one here means "::". A second
        // "::" is refused because the split between the gaps would be ambiguous.
        if (!text.empty() && text.front() == ':') {
            if (compressed) {
                return false;
            }
            compressed = true;
            groups = &tail;
            text.remove_prefix(1);
        } else if (text.empty()) {
            return false; // a trailing single ":"
        }
    }
    (void)ipv4Tail;
    const std::size_t count = head.size() + tail.size();
    // "::" must stand for at least one group, so at most seven may be written beside it; without
    // it all eight are required.
    if (compressed ? count > 7 : count != 8) {
        return false;
    }
    std::array<std::uint16_t, 8> all {};
    std::copy(head.begin(), head.end(), all.begin());
    // The tail is aligned to the end and the gap stays zero: "fd00::1" puts fd00 in group 0 and 1
    // in group 7.
    std::copy(tail.begin(), tail.end(), all.end() - static_cast<std::ptrdiff_t>(tail.size()));
    for (int i = 0; i < 8; ++i) {
        out[2 * i] = static_cast<std::uint8_t>(all[i] >> 8);
        out[2 * i + 1] = static_cast<std::uint8_t>(all[i] & 0xff);
    }
    return true;
}

} // namespace

std::vector<std::string> splitLanText(std::string_view text)
{
    std::vector<std::string> pieces;
    std::size_t index = 0;
    while (index < text.size()) {
        while (index < text.size() && isSeparator(text[index])) {
            ++index;
        }
        const std::size_t start = index;
        while (index < text.size() && !isSeparator(text[index])) {
            ++index;
        }
        if (index > start) {
            std::string piece(text.substr(start, index - start));
            if (std::find(pieces.begin(), pieces.end(), piece) == pieces.end()) {
                pieces.push_back(std::move(piece));
            }
        }
    }
    return pieces;
}

bool parseAddressPrefix(std::string_view entry, LanSubnet &out)
{
    const auto slash = entry.find('/');
    if (slash == std::string_view::npos || entry.find('/', slash + 1) != std::string_view::npos) {
        return false;
    }
    const auto address = entry.substr(0, slash);
    LanSubnet subnet;
    subnet.written = std::string(entry);
    // A colon decides the family. An IPv4 address fills the first four bytes and the rest stay
    // zero.
    if (address.find(':') != std::string_view::npos) {
        subnet.ipv6 = true;
        if (!parseIpv6(address, subnet.address)) {
            return false;
        }
    } else if (!parseIpv4(address, subnet.address.data())) {
        return false;
    }
    if (!parseDecimal(entry.substr(slash + 1), subnet.ipv6 ? 128 : 32, subnet.prefixLength)) {
        return false;
    }
    // Assigned only after every check, so `out` is unchanged on failure.
    out = std::move(subnet);
    return true;
}

bool isPrivateSubnet(const LanSubnet &subnet)
{
    const auto &a = subnet.address;
    if (subnet.ipv6) {
        return (a[0] & 0xfe) == 0xfc && subnet.prefixLength >= 7;
    }
    return (a[0] == 10 && subnet.prefixLength >= 8) || (a[0] == 172 && (a[1] & 0xf0) == 16 && subnet.prefixLength >= 12)
        || (a[0] == 192 && a[1] == 168 && subnet.prefixLength >= 16);
}

std::string LanSubnet::canonicalText() const
{
    std::array<std::uint8_t, 16> masked = address;
    const int width = ipv6 ? 16 : 4;
    for (int i = 0; i < width; ++i) {
        const int keep = std::clamp(prefixLength - 8 * i, 0, 8);
        masked[i] = static_cast<std::uint8_t>(masked[i] & (0xff00 >> keep));
    }
    std::string text;
    if (!ipv6) {
        for (int i = 0; i < 4; ++i) {
            text += (i ? "." : "") + std::to_string(masked[i]);
        }
    } else {
        std::array<unsigned, 8> groups {};
        for (int i = 0; i < 8; ++i) {
            groups[i] = static_cast<unsigned>(masked[2 * i] << 8 | masked[2 * i + 1]);
        }
        // The longest run of two or more zero groups becomes "::" (the first on a tie).
        int bestStart = -1;
        int bestLength = 1;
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
        static constexpr char kHex[] = "0123456789abcdef";
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                text += "::";
                // Together with the loop's own ++i this lands on the group after the run.
                i += bestLength - 1;
                continue;
            }
            // No colon is added after "::", which already ends in one.
            if (!text.empty() && text.back() != ':') {
                text += ':';
            }
            std::string group;
            unsigned value = groups[i];
            // The body runs once even for zero, so a zero group outside the run is written as "0".
            do {
                group.insert(group.begin(), kHex[value & 0xf]);
                value >>= 4;
            } while (value != 0);
            text += group;
        }
    }
    return text + "/" + std::to_string(prefixLength);
}

LanSubnetParse parseLanSubnets(std::string_view text)
{
    LanSubnetParse result;
    // Checked before splitting, which also bounds the duplicate search, whose cost grows with the
    // square of the number of pieces.
    if (text.size() > kMaxLanTextBytes) {
        result.error = LanSubnetError::Count;
        return result;
    }
    const auto pieces = splitLanText(text);
    // Repeated entries are already dropped and do not count towards the limit; text made only of
    // separators gives no pieces and is refused here.
    if (pieces.empty() || pieces.size() > kMaxLanSubnets) {
        result.error = LanSubnetError::Count;
        return result;
    }
    for (const auto &piece : pieces) {
        LanSubnet subnet;
        if (!parseAddressPrefix(piece, subnet)) {
            result.error = LanSubnetError::Invalid;
            // Subnets read before the bad entry are dropped, so a caller never gets a partial list
            // with an error.
            result.subnets.clear();
            return result;
        }
        if (!isPrivateSubnet(subnet)) {
            result.error = LanSubnetError::NotPrivate;
            result.subnets.clear();
            return result;
        }
        result.subnets.push_back(std::move(subnet));
    }
    return result;
}

} // namespace vesk::sharing
