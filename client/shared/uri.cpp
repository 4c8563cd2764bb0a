#include "client/shared/uri.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace vesk {
namespace {

bool isAsciiAlpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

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

// What each byte is to the readers below: one table read per byte instead of a chain of comparisons, as these
// run over every byte of every link of a subscription.
enum ByteClass : unsigned char {
    kPercentByte = 1,
    kPlusByte = 2,
    kNonAsciiByte = 4,
    kHostByte = 8, // may stand in a registered name: unreserved, sub-delims, escapes, non-ASCII
};

constexpr std::array<unsigned char, 256> makeByteClasses()
{
    std::array<unsigned char, 256> classes {};
    for (int c = 0x80; c < 256; ++c) {
        // Non-ASCII bytes are let into host names (internationalised names are passed on as written).
        classes[std::size_t(c)] = kNonAsciiByte | kHostByte;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        classes[std::size_t(c)] |= kHostByte;
    }
    for (int c = 'A'; c <= 'Z'; ++c) {
        classes[std::size_t(c)] |= kHostByte;
    }
    for (int c = '0'; c <= '9'; ++c) {
        classes[std::size_t(c)] |= kHostByte;
    }
    // Unreserved, sub-delims and escapes.
    for (const char c : std::string_view("-._~!$&'()*+,;=%")) {
        classes[std::size_t(c)] |= kHostByte;
    }
    classes[std::size_t('%')] |= kPercentByte;
    classes[std::size_t('+')] |= kPlusByte;
    return classes;
}

constexpr std::array<unsigned char, 256> kByteClasses = makeByteClasses();

unsigned classOf(char c)
{
    return kByteClasses[static_cast<unsigned char>(c)];
}

// Eight bytes at a time: long runs of plain text (keys, identifiers, host names) are passed a word at a time.
constexpr std::uint64_t kEveryByte = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

std::uint64_t wordAt(std::string_view text, std::size_t at)
{
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return word;
}

// Whether one of the eight bytes of `word` is `byte`.
bool holdsByte(std::uint64_t word, char byte)
{
    const std::uint64_t x = word ^ (kEveryByte * static_cast<unsigned char>(byte));
    return ((x - kEveryByte) & ~x & kHighBits) != 0;
}

bool isValidScheme(std::string_view scheme)
{
    if (scheme.empty() || !isAsciiAlpha(scheme.front())) {
        return false;
    }
    for (const char c : scheme) {
        if (!isAsciiAlpha(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

void lowerAscii(std::string &text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
}

std::optional<int> parsePort(std::string_view text)
{
    if (text.size() > 5) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (!isAsciiDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value > 65535) {
        return std::nullopt;
    }
    return value;
}

// The decoding of `text` from `first`, the first byte to decode on (see decodedView).
template<typename Buffer>
std::optional<std::string_view> decodedFrom(
    std::string_view text, std::size_t first, bool plusAsSpace, Buffer &buffer, std::string &error);

// The decoding of `text` (see percentDecode): `text` itself when it holds nothing to decode, else what was
// appended to `buffer`; none, with the reason in `error` and `buffer` as it was, on a failure. The decoding is
// never longer than `text`: a buffer with that much room left does not move, so views into it stay valid.
// Links are read through views so that a name or value that needs no decoding is never copied. The look for
// something to decode is inline, the decoding out of line: most names and values are only looked at. `buffer`
// is a std::string or a QVarLengthArray<char>.
template<typename Buffer>
inline std::optional<std::string_view> decodedView(
    std::string_view text, bool plusAsSpace, Buffer &buffer, std::string &error)
{
    const unsigned special = kPercentByte | (plusAsSpace ? unsigned(kPlusByte) : 0u);
    std::size_t first = 0;
    std::uint64_t words = 0;
    while (first + 8 <= text.size()) {
        const std::uint64_t word = wordAt(text, first);
        if (holdsByte(word, '%') || (plusAsSpace && holdsByte(word, '+'))) {
            break;
        }
        words |= word;
        first += 8;
    }
    unsigned seen = (words & kHighBits) != 0 ? unsigned(kNonAsciiByte) : 0u;
    while (first < text.size() && (classOf(text[first]) & special) == 0) {
        seen |= classOf(text[first]);
        ++first;
    }
    if (first == text.size()) {
        // Nothing to decode: the text as it is, once it is UTF-8.
        if ((seen & kNonAsciiByte) != 0 && !isValidUtf8(text)) {
            error = "Invalid UTF-8 in percent-encoded text";
            return std::nullopt;
        }
        return text;
    }
    return decodedFrom(text, first, plusAsSpace, buffer, error);
}

template<typename Buffer>
std::optional<std::string_view> decodedFrom(
    std::string_view text, std::size_t first, bool plusAsSpace, Buffer &buffer, std::string &error)
{
    using Size = decltype(buffer.size());
    const auto append = [&buffer](std::string_view part) { buffer.append(part.data(), Size(part.size())); };
    const unsigned special = kPercentByte | (plusAsSpace ? unsigned(kPlusByte) : 0u);
    const auto start = std::size_t(buffer.size());
    buffer.reserve(Size(start + text.size()));
    // Runs without "%" (and "+" in form decoding) are copied whole.
    std::size_t run = 0;
    for (std::size_t i = first; i < text.size(); ++i) {
        if ((classOf(text[i]) & special) == 0) {
            continue;
        }
        append(text.substr(run, i - run));
        if (text[i] == '%') {
            const int high = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                error = "Invalid percent escape at offset " + std::to_string(i);
                buffer.resize(Size(start));
                return std::nullopt;
            }
            buffer.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        } else {
            buffer.push_back(' ');
        }
        run = i + 1;
    }
    append(text.substr(run));
    const std::string_view decoded(buffer.data() + start, std::size_t(buffer.size()) - start);
    if (!isValidUtf8(decoded)) {
        error = "Invalid UTF-8 in percent-encoded text";
        buffer.resize(Size(start));
        return std::nullopt;
    }
    return decoded;
}

// The owned form of a decoding of `text` that decodedView made with `buffer`. A copy of `text` is built rather
// than assigned: construction is the cheaper of the two for the short texts of links.
std::string ownedDecoding(std::string_view decoded, std::string_view text, std::string &buffer)
{
    return decoded.data() == text.data() ? std::string(text) : std::move(buffer);
}

// Fills host and port from the authority's text after its user info; returns an error or "".
std::string parseHostPort(std::string_view hostPort, UriView &uri)
{
    std::string_view hostText;
    std::optional<std::string_view> portText;
    if (!hostPort.empty() && hostPort.front() == '[') {
        const auto close = hostPort.find(']');
        if (close == std::string_view::npos) {
            return "Invalid URI: unterminated IPv6 address";
        }
        hostText = hostPort.substr(1, close - 1);
        if (!isIpv6Literal(hostText)) {
            return "Invalid URI: invalid IPv6 address";
        }
        const auto rest = hostPort.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return "Invalid URI: invalid character after IPv6 address";
            }
            portText = rest.substr(1);
        }
        uri.host = std::string(hostText);
        uri.hostIsIpLiteral = true;
    } else {
        const auto colon = hostPort.find(':');
        hostText = hostPort.substr(0, colon);
        if (colon != std::string_view::npos) {
            portText = hostPort.substr(colon + 1);
        }
        for (const char c : hostText) {
            if ((classOf(c) & kHostByte) == 0) {
                return "Invalid URI: invalid character in host";
            }
        }
        std::string buffer;
        std::string error;
        const auto decoded = decodedView(hostText, false, buffer, error);
        if (!decoded) {
            return "Invalid URI: invalid host (" + error + ")";
        }
        uri.host = ownedDecoding(*decoded, hostText, buffer);
    }
    lowerAscii(uri.host);
    if (portText && !portText->empty()) {
        uri.port = parsePort(*portText);
        if (!uri.port) {
            return "Invalid URI: invalid port";
        }
    }
    return {};
}

// Position of the first character of `text` from `from` on that is one of `Delimiters`, or the size.
template<char... Delimiters> std::size_t findAny(std::string_view text, std::size_t from)
{
    std::size_t i = from;
    while (i + 8 <= text.size()) {
        const std::uint64_t word = wordAt(text, i);
        if ((holdsByte(word, Delimiters) || ...)) {
            break;
        }
        i += 8;
    }
    while (i < text.size() && ((text[i] != Delimiters) && ...)) {
        ++i;
    }
    return i;
}

} // namespace

UriViewParseResult parseUriView(std::string_view text)
{
    UriViewParseResult result;
    // Built in place: the host is the one part with text of its own.
    UriView &uri = result.uri.emplace();
    std::size_t pos = 0;

    const auto firstDelimiter = findAny<':', '/', '?', '#'>(text, 0);
    if (firstDelimiter < text.size() && text[firstDelimiter] == ':') {
        const auto scheme = text.substr(0, firstDelimiter);
        if (!isValidScheme(scheme)) {
            result.uri.reset();
            result.error = "Invalid URI: invalid scheme";
            return result;
        }
        uri.scheme = scheme;
        pos = firstDelimiter + 1;
    }

    if (text.substr(pos).starts_with("//")) {
        pos += 2;
        const auto end = findAny<'/', '?', '#'>(text, pos);
        const auto authority = text.substr(pos, end - pos);
        uri.hasAuthority = true;
        // The last "@" ends the user info: passwords in share links often hold a raw "@".
        const auto at = authority.rfind('@');
        std::string_view hostPort = authority;
        if (at != std::string_view::npos) {
            uri.userInfo = authority.substr(0, at);
            hostPort = authority.substr(at + 1);
        }
        if (auto error = parseHostPort(hostPort, uri); !error.empty()) {
            result.uri.reset();
            result.error = std::move(error);
            return result;
        }
        pos = end;
    }

    const auto pathEnd = findAny<'?', '#'>(text, pos);
    uri.path = text.substr(pos, pathEnd - pos);
    pos = pathEnd;
    if (pos < text.size() && text[pos] == '?') {
        auto queryEnd = text.find('#', pos + 1);
        if (queryEnd == std::string_view::npos) {
            queryEnd = text.size();
        }
        uri.query = text.substr(pos + 1, queryEnd - pos - 1);
        pos = queryEnd;
    }
    if (pos < text.size() && text[pos] == '#') {
        uri.fragment = text.substr(pos + 1);
    }
    return result;
}

UriParseResult parseUri(std::string_view text)
{
    auto parsed = parseUriView(text);
    UriParseResult result;
    if (!parsed.uri) {
        result.error = std::move(parsed.error);
        return result;
    }
    UriView &view = *parsed.uri;
    const auto owned = [](const std::optional<std::string_view> &part) -> std::optional<std::string> {
        return part ? std::optional<std::string>(std::string(*part)) : std::nullopt;
    };
    Uri uri;
    uri.scheme = std::string(view.scheme);
    uri.hasAuthority = view.hasAuthority;
    uri.userInfo = owned(view.userInfo);
    uri.host = std::move(view.host);
    uri.hostIsIpLiteral = view.hostIsIpLiteral;
    uri.port = view.port;
    uri.path = std::string(view.path);
    uri.query = owned(view.query);
    uri.fragment = owned(view.fragment);
    result.uri = std::move(uri);
    return result;
}

TextDecodeResult percentDecode(std::string_view text, bool plusAsSpace)
{
    TextDecodeResult result;
    std::string buffer;
    if (const auto decoded = decodedView(text, plusAsSpace, buffer, result.error)) {
        result.text = ownedDecoding(*decoded, text, buffer);
    }
    return result;
}

QuerySplitView::QuerySplitView(std::string_view query)
{
    std::size_t pieces = 1;
    for (auto at = query.find('&'); at != std::string_view::npos; at = query.find('&', at + 1)) {
        ++pieces;
    }
    items.reserve(qsizetype(pieces));
    if (query.find('%') != std::string_view::npos || query.find('+') != std::string_view::npos) {
        // Room for all of the query's decoding at once: the views into it must not move.
        decoded.reserve(qsizetype(query.size()));
    }
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) {
            end = query.size();
        }
        const auto piece = query.substr(start, end - start);
        start = end + 1;
        if (piece.empty()) {
            continue;
        }
        const auto eq = piece.find('=');
        if (eq == 0) {
            continue;
        }
        const auto name = decodedView(piece.substr(0, eq), true, decoded, error);
        if (!name) {
            return;
        }
        std::string_view value;
        if (eq != std::string_view::npos) {
            const auto decodedValue = decodedView(piece.substr(eq + 1), true, decoded, error);
            if (!decodedValue) {
                return;
            }
            value = *decodedValue;
        }
        items.emplace_back(*name, value);
    }
}

QuerySplitResult splitQuery(std::string_view query)
{
    const QuerySplitView split(query);
    QuerySplitResult result;
    result.items.reserve(std::size_t(split.items.size()));
    for (const auto &[name, value] : split.items) {
        result.items.emplace_back(std::string(name), std::string(value));
    }
    result.error = split.error;
    return result;
}

bool isAscii(std::string_view bytes)
{
    // Eight bytes at a time: links and names are mostly ASCII, and long.
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        seen |= wordAt(bytes, i);
    }
    for (; i < bytes.size(); ++i) {
        seen |= static_cast<unsigned char>(bytes[i]);
    }
    return (seen & kHighBits) == 0;
}

bool isValidUtf8(std::string_view bytes)
{
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    // ASCII words pass eight bytes at a time.
    for (; i + 8 <= n; i += 8) {
        if ((wordAt(bytes, i) & kHighBits) != 0) {
            break;
        }
    }
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        int length = 0;
        std::uint32_t min = 0;
        std::uint32_t code = 0;
        if ((b0 & 0xE0) == 0xC0) {
            length = 2;
            min = 0x80;
            code = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3;
            min = 0x800;
            code = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4;
            min = 0x10000;
            code = b0 & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<std::size_t>(length) > n) {
            return false;
        }
        for (int k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(bytes[i + static_cast<std::size_t>(k)]);
            if ((b & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (b & 0x3F);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += static_cast<std::size_t>(length);
    }
    return true;
}

bool isIpv4Literal(std::string_view text)
{
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        auto end = text.find('.', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        const auto part = text.substr(start, end - start);
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part.front() == '0')) {
            return false;
        }
        int value = 0;
        for (const char c : part) {
            if (!isAsciiDigit(c)) {
                return false;
            }
            value = value * 10 + (c - '0');
        }
        if (value > 255) {
            return false;
        }
        ++parts;
        if (last) {
            break;
        }
        start = end + 1;
    }
    return parts == 4;
}

namespace {

// Counts the 16-bit groups of a run of ":"-separated pieces; -1 when a piece is invalid.
int countIpv6Groups(std::string_view run, bool allowIpv4Tail)
{
    if (run.empty()) {
        return 0;
    }
    int groups = 0;
    std::size_t start = 0;
    while (true) {
        auto end = run.find(':', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = run.size();
        }
        const auto piece = run.substr(start, end - start);
        if (last && allowIpv4Tail && piece.find('.') != std::string_view::npos) {
            if (!isIpv4Literal(piece)) {
                return -1;
            }
            groups += 2;
        } else {
            if (piece.empty() || piece.size() > 4) {
                return -1;
            }
            for (const char c : piece) {
                if (hexValue(c) < 0) {
                    return -1;
                }
            }
            groups += 1;
        }
        if (last) {
            break;
        }
        start = end + 1;
    }
    return groups;
}

} // namespace

bool isIpv6Literal(std::string_view text)
{
    if (text.size() < 2) {
        return false;
    }
    const auto gap = text.find("::");
    if (gap == std::string_view::npos) {
        return countIpv6Groups(text, true) == 8;
    }
    const auto head = text.substr(0, gap);
    const auto tail = text.substr(gap + 2);
    if (tail.find("::") != std::string_view::npos) {
        return false;
    }
    const int headGroups = countIpv6Groups(head, false);
    const int tailGroups = countIpv6Groups(tail, true);
    return headGroups >= 0 && tailGroups >= 0 && headGroups + tailGroups <= 7;
}

} // namespace vesk
