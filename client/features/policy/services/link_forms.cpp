/*
 * Turns share links that a URI reader would split in the wrong place into equivalent plain URI
 * links. plainLinkForm is the entry point: a first-letter table passes links with other initials
 * straight through, then the scheme picks one of three rewriters, for base64 bodies, for raw
 * slashes in a key and for port lists. A rewriter cuts the link into views and either joins them
 * into a new string or hands back the default result, which tells the caller to read the link as
 * written. Nothing is kept between calls.
 */
#include "client/features/policy/services/link_forms.h"

#include "client/features/nodes/models/base64_text.h"
#include "client/shared/uri.h"

#include <array>
#include <optional>

namespace vesk {
namespace {

constexpr std::array<std::string_view, 4> kBase64BodySchemes = { "socks://", "socks5://", "sudoku://", "mieru://" };
constexpr std::array<std::string_view, 3> kKeyInUserInfoSchemes = { "wireguard://", "wg://", "masque://" };
constexpr std::array<std::string_view, 2> kPortListSchemes = { "hysteria2://", "hy2://" };

// The first letters of those schemes: the links of the other schemes (vless, vmess, trojan ..., the commonest)
// stand as written after one look instead of a comparison with each scheme.
constexpr std::array<bool, 256> kFirstLetters = [] {
    std::array<bool, 256> letters {};
    for (const std::string_view scheme : kBase64BodySchemes) {
        letters[static_cast<unsigned char>(scheme.front())] = true;
    }
    for (const std::string_view scheme : kKeyInUserInfoSchemes) {
        letters[static_cast<unsigned char>(scheme.front())] = true;
    }
    for (const std::string_view scheme : kPortListSchemes) {
        letters[static_cast<unsigned char>(scheme.front())] = true;
    }
    return letters;
}();

// The link must not be empty, because front() is read without a check; plainLinkForm sees to that.
std::optional<std::string_view> schemeOf(std::string_view link, auto const &schemes)
{
    for (const std::string_view scheme : schemes) {
        // The first letter first: most schemes differ in it, and a whole comparison is a call.
        if (link.front() == scheme.front() && link.starts_with(scheme)) {
            return scheme;
        }
    }
    return std::nullopt;
}

// Takes the standard and the URL alphabet and the padding sign, but no white space.
bool isBase64Char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'
        || c == '=' || c == '-' || c == '_';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}


// User info as the URI readers take it: what may stand raw stays, every other byte is percent-encoded (":"
// stays raw, it separates user and password).
std::string encodedUserInfo(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that byte >> 4 stays within 0–15 as an index of kHex for bytes from 0x80
        // up. "%" is not among the raw characters: "50%" becomes "50%25" and reads back as the
        // same text.
        const auto byte = static_cast<unsigned char>(c);
        const bool raw = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c)
            || std::string_view("-._~!$&'()*+,;=:").find(c) != std::string_view::npos;
        if (raw) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 15]);
        }
    }
    return out;
}

// A host of a decoded "host:port": an address literal, or a name without URI delimiters or white space.
bool isPlainHost(std::string_view host)
{
    if (host.empty()) {
        return false;
    }
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass, so a name in UTF-8 counts as plain.
        if (byte <= ' ' || byte == 0x7F || std::string_view("/?#@[]%:\\\"<>^`{|}").find(c) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// Works in two stages. Until the decoded text shows a ":", every doubt returns the link as
// written; from then on the text is taken for an address, and a part that does not parse makes the
// link malformed.
PlainLinkForm base64Body(std::string_view link, std::string_view scheme)
{
    const std::string_view rest = link.substr(scheme.size());
    // npos is the largest size, so the minimum is the first delimiter present; with neither,
    // substr takes the whole rest.
    const std::size_t bodyEnd = std::min(rest.find('?'), rest.find('#'));
    std::string_view body = rest.substr(0, bodyEnd);
    const std::string_view tail = bodyEnd == std::string_view::npos ? std::string_view() : rest.substr(bodyEnd);
    // Some writers escape the padding ("%3D").
    std::string unescaped;
    if (body.find('%') != std::string_view::npos) {
        auto decoded = percentDecode(body);
        if (!decoded.text) {
            return {};
        }
        // body is only a view, so the unescaped text has to live outside this block.
        unescaped = std::move(*decoded.text);
        body = unescaped;
    }
    if (body.empty()) {
        return {};
    }
    // A body written in plain, such as "user:pass@host:1080", leaves here, as ":" and "@" are
    // outside the alphabet.
    for (const char c : body) {
        if (!isBase64Char(c)) {
            return {};
        }
    }
    auto decoded = decodeBase64(body, Base64Padding::completed);
    if (!decoded || !isValidUtf8(*decoded)) {
        return {};
    }
    std::string_view text = *decoded;
    // decimalPort takes digits only, so a line break encoded along with the text would spoil the
    // port.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    // A plain host that happens to decode as base64 gives no "host:port": it is read as it stands.
    if (text.find(':') == std::string_view::npos) {
        return {};
    }
    const PlainLinkForm malformed { PlainLinkForm::Kind::malformed, {} };
    // The last "@" separates, so a password may hold one: "u:p@ss@h:1080" gives the user info
    // "u:p@ss", written as "u:p%40ss".
    const std::size_t at = text.rfind('@');
    const std::string_view userInfo = at == std::string_view::npos ? std::string_view() : text.substr(0, at);
    const std::string_view address = at == std::string_view::npos ? text : text.substr(at + 1);
    std::string host;
    std::optional<int> port;
    if (address.starts_with('[')) {
        const std::size_t close = address.find(']');
        if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
            return malformed;
        }
        const std::string_view literal = address.substr(1, close - 1);
        if (!isIpv6Literal(literal)) {
            return malformed;
        }
        host = "[" + std::string(literal) + "]";
        port = decimalPort(address.substr(close + 2));
    } else {
        // The last colon separates the port, also for an IPv6 address without brackets:
        // "2001:db8::1:443" is host "2001:db8::1" and port 443, and the host gets its brackets
        // below.
        const std::size_t colon = address.rfind(':');
        const std::string_view name = address.substr(0, colon);
        port = decimalPort(address.substr(colon + 1));
        if (name.find(':') != std::string_view::npos) {
            if (!isIpv6Literal(name)) {
                return malformed;
            }
            host = "[" + std::string(name) + "]";
        } else if (isPlainHost(name)) {
            host = std::string(name);
        } else {
            return malformed;
        }
    }
    if (!port || (at != std::string_view::npos && userInfo.empty())) {
        return malformed;
    }
    std::string out(scheme);
    if (at != std::string_view::npos) {
        out += encodedUserInfo(userInfo);
        out += '@';
    }
    out += host;
    out += ':';
    // Written from the number, so leading zeros go: "0443" becomes "443".
    out += std::to_string(*port);
    out += tail;
    return { PlainLinkForm::Kind::rewritten, std::move(out) };
}

PlainLinkForm keyWithSlash(std::string_view link, std::string_view scheme)
{
    const std::string_view rest = link.substr(scheme.size());
    // A "/" does not end this region, because it is the very character looked for inside the key.
    const std::size_t regionEnd = std::min(rest.find('?'), rest.find('#'));
    const std::string_view region = rest.substr(0, regionEnd);
    const std::size_t at = region.rfind('@');
    if (at == std::string_view::npos || region.substr(0, at).find('/') == std::string_view::npos) {
        return {};
    }
    std::string out(scheme);
    for (const char c : region.substr(0, at)) {
        if (c == '/') {
            out += "%2F";
        } else {
            out.push_back(c);
        }
    }
    out += rest.substr(at);
    return { PlainLinkForm::Kind::rewritten, std::move(out) };
}

// "443", "443,8443-8500": every item a port or an ascending pair; the first port, or none.
std::optional<int> firstPortOfList(std::string_view list)
{
    // Kept from the first item while the loop goes on, because one bad item later refuses the
    // whole list.
    std::optional<int> first;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        const std::string_view item = list.substr(start, comma == std::string_view::npos ? comma : comma - start);
        const std::size_t dash = item.find('-');
        // An empty item has no port, so "443," and "-443" give none; so does "8500-8443", which
        // descends.
        const auto low = decimalPort(item.substr(0, dash));
        if (!low) {
            return std::nullopt;
        }
        if (dash != std::string_view::npos) {
            const auto high = decimalPort(item.substr(dash + 1));
            if (!high || *high < *low) {
                return std::nullopt;
            }
        }
        if (!first) {
            first = low;
        }
        if (comma == std::string_view::npos) {
            return first;
        }
        start = comma + 1;
    }
}

PlainLinkForm portList(std::string_view link, std::string_view scheme)
{
    const std::string_view rest = link.substr(scheme.size());
    const std::size_t authorityEnd = std::min({ rest.find('/'), rest.find('?'), rest.find('#') });
    const std::string_view authority = rest.substr(0, authorityEnd);
    const std::size_t at = authority.rfind('@');
    // Skips the user info, whose own ":" must not be taken for the one before the port.
    const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
    std::size_t colon = std::string_view::npos;
    if (authority.substr(hostStart).starts_with('[')) {
        const std::size_t close = authority.find(']', hostStart);
        if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
            colon = close + 1;
        }
    } else {
        colon = authority.find(':', hostStart);
    }
    if (colon == std::string_view::npos) {
        return {};
    }
    const std::string_view list = authority.substr(colon + 1);
    // A single port needs no rewriting.
    if (list.find_first_of(",-") == std::string_view::npos) {
        return {};
    }
    const auto first = firstPortOfList(list);
    // A list that does not parse is left to the reader of the link, not reported as malformed.
    if (!first) {
        return {};
    }
    const std::string_view remainder
        = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // The fragment is cut off first, so that a "?" inside it does not start a query.
    const std::size_t hash = remainder.find('#');
    const std::string_view beforeFragment = remainder.substr(0, hash);
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view() : remainder.substr(hash);
    const std::size_t question = beforeFragment.find('?');
    const std::string_view path = beforeFragment.substr(0, question);
    const std::string_view query
        = question == std::string_view::npos ? std::string_view() : beforeFragment.substr(question + 1);

    std::string out(scheme);
    out += authority.substr(0, colon + 1);
    out += std::to_string(*first);
    out += path;
    // First, so that an explicit "ports" parameter of the link (the last value of a name wins) stands.
    out += "?ports=";
    out += list;
    if (!query.empty()) {
        out += '&';
        out += query;
    }
    out += fragment;
    return { PlainLinkForm::Kind::rewritten, std::move(out) };
}

} // namespace

// The rewriters rely on the link starting with the scheme they are given, as they cut off its
// length unchecked.
PlainLinkForm plainLinkForm(std::string_view link)
{
    if (link.empty() || !kFirstLetters[static_cast<unsigned char>(link.front())]) {
        return {};
    }
    if (const auto scheme = schemeOf(link, kBase64BodySchemes)) {
        return base64Body(link, *scheme);
    }
    if (const auto scheme = schemeOf(link, kKeyInUserInfoSchemes)) {
        return keyWithSlash(link, *scheme);
    }
    if (const auto scheme = schemeOf(link, kPortListSchemes)) {
        return portList(link, *scheme);
    }
    return {};
}

std::optional<int> decimalPort(std::string_view text)
{
    // Five digits at most keep the value below 100000, far from overflow. "00443" reads as 443,
    // "000443" is refused for its length.
    if (text.empty() || text.size() > 5) {
        return std::nullopt;
    }
    int value = 0;
    for (const char c : text) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) {
        return std::nullopt;
    }
    return value;
}

} // namespace vesk
