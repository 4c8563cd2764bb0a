/*
 * Checks a proxy entry against what the core requires and returns the first problem as a bilingual
 * text, or none. coreEntryProblem gathers the common members in one walk, then tests type, server,
 * port and transport before handing over to the checks of the particular type.
 * coreTransportProblem runs the transport test alone. The helpers share one convention: an empty
 * optional means nothing was found, so callers return at the first filled one, and the order of
 * the calls decides which problem is reported. Nothing is changed in the entry, and the views and
 * pointers used here refer into it.
 */
#include "client/features/policy/services/core_entry_check.h"
#include "client/features/policy/services/link_forms.h"
#include "client/features/policy/services/link_rules.h"

#include "client/features/nodes/models/base64_text.h"
#include "client/shared/json_text.h"
#include "client/shared/uri.h"

#include <array>
#include <string_view>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

const QString kRequired = u"Required / 必填"_s;

QString problem(std::string_view key, const QString &message)
{
    // The size is passed along because a string_view need not end in a null byte. The result reads
    // like "uuid: Required / 必填".
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())) + u": "_s + message;
}

const Json *member(const Json &entry, std::string_view key)
{
    return memberOf(entry, key);
}

// The text of a member that is a text; none for an absent or non-text one.
std::optional<std::string_view> textIn(const Json *value)
{
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    // The view points into the string held by the JSON value and is valid only while that value
    // lives unchanged.
    return std::string_view(value->get_ref<const std::string &>());
}

// The text of a present text member; none for an absent or non-text one.
std::optional<std::string_view> textOf(const Json &entry, std::string_view key)
{
    return textIn(member(entry, key));
}

// The members every entry is checked for, found in one walk over the entry instead of one walk each.
struct CommonMembers {
    // Null means the member is absent. A member that is present with the wrong JSON type still
    // gives a pointer, which lets the port check tell a wrong port from a missing one.
    const Json *type = nullptr;
    const Json *server = nullptr;
    const Json *port = nullptr;
    const Json *portRange = nullptr;
    const Json *network = nullptr;
};

CommonMembers commonMembers(const Json &entry)
{
    CommonMembers found;
    // The entry must already be known to be an object, since the reference to its members cannot
    // be taken from another JSON type.
    for (const auto &[name, value] : entry.get_ref<const Json::object_t &>()) {
        const Json **slot = nullptr;
        // Sorting by length first avoids comparing names that cannot match; "type" and "port"
        // share length 4 and need two comparisons.
        switch (name.size()) {
        case 4:
            slot = isKey(name, "type") ? &found.type : isKey(name, "port") ? &found.port : nullptr;
            break;
        case 6:
            slot = isKey(name, "server") ? &found.server : nullptr;
            break;
        case 7:
            slot = isKey(name, "network") ? &found.network : nullptr;
            break;
        case 10:
            slot = isKey(name, "port-range") ? &found.portRange : nullptr;
            break;
        default:
            break;
        }
        // The first member of a name, as member() finds it.
        if (slot && !*slot) {
            *slot = &value;
        }
    }
    return found;
}

// A number does not count as text, so a password stored as 1234 is reported as required, just like
// a missing or empty one.
bool hasText(const Json &entry, std::string_view key)
{
    const auto text = textOf(entry, key);
    return text && !text->empty();
}

bool isAsciiDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The cast to unsigned matters where char is signed: bytes from 0x80 up would be negative there
// and fail the comparison.
bool isHostLabelByte(char c)
{
    // Bytes of non-ASCII (internationalised) names pass; the core resolves the name as given.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isAsciiDigit(c) || c == '-' || c == '_'
        || static_cast<unsigned char>(c) >= 0x80;
}

// A DNS name (labels of 1–63 bytes, 253 in all, no label beginning or ending with "-") or an address literal.
bool isHostOrAddress(std::string_view server)
{
    // A colon cannot occur in a host name, so such a text is either an IPv6 literal or refused
    // outright.
    if (server.find(':') != std::string_view::npos) {
        return isIpv6Literal(server);
    }
    if (isIpv4Literal(server)) {
        return true;
    }
    // One closing dot marks a fully qualified name. It is removed before the length is measured
    // and the labels are split, as it would otherwise leave an empty last label. "example.com.."
    // still fails for that reason.
    if (server.ends_with('.')) {
        server.remove_suffix(1);
    }
    if (server.empty() || server.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    std::string_view last;
    while (true) {
        const std::size_t dot = server.find('.', start);
        // Without a further dot the length passed is npos, which makes substr run to the end of
        // the text.
        const std::string_view label = server.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // The empty test has to come first, because front() and back() need at least one
        // character. "a..b" fails here on its middle label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!isHostLabelByte(c)) {
                return false;
            }
        }
        // Kept for the test after the loop, which looks at the final label alone.
        last = label;
        if (dot == std::string_view::npos) {
            break;
        }
        start = dot + 1;
    }
    // Digits and dots that are no IPv4 address ("1.2.3", "999.1.1.1") are no name either.
    for (const char c : last) {
        // One non-digit in the last label is enough: "1.2.3.x4" passes as a name, while "1.2.3"
        // ends in "3" and is refused.
        if (!isAsciiDigit(c)) {
            return true;
        }
    }
    return false;
}

// Strips plain spaces only; tabs and line breaks stay and are left for the following check to
// judge.
std::string_view trimmedAscii(std::string_view text)
{
    while (!text.empty() && text.front() == ' ') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
        text.remove_suffix(1);
    }
    return text;
}

// "a" or "a-b" (a ≤ b), each a port.
bool isPortOrRange(std::string_view item, bool rangeRequired)
{
    item = trimmedAscii(item);
    const std::size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
        // A single port is acceptable in a list such as hysteria2's "ports", but not where the
        // caller demands a range.
        return !rangeRequired && decimalPort(item).has_value();
    }
    // Both ends are trimmed on their own, so "2000 - 3000" is accepted. Equal ends are allowed,
    // and "3000-2000" is refused by the comparison below.
    const auto low = decimalPort(trimmedAscii(item.substr(0, dash)));
    const auto high = decimalPort(trimmedAscii(item.substr(dash + 1)));
    return low && high && *low <= *high;
}

bool isPortList(std::string_view list)
{
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = list.find(',', start);
        // "443,5000-6000" is tested as "443" and then "5000-6000". A trailing comma produces one
        // more, empty item, which is tested like the others.
        if (!isPortOrRange(list.substr(start, comma == std::string_view::npos ? comma : comma - start), false)) {
            return false;
        }
        if (comma == std::string_view::npos) {
            return true;
        }
        start = comma + 1;
    }
}

enum class Family { v4, v6, either };

// An address of the family, optionally followed by "/" and a prefix length of that family.
bool isAddress(std::string_view text, Family family)
{
    const std::size_t slash = text.find('/');
    // Without a slash the count is npos, so the whole text is taken as the address.
    const std::string_view address = text.substr(0, slash);
    int maxPrefix = 0;
    if (family != Family::v6 && isIpv4Literal(address)) {
        maxPrefix = 32;
    } else if (family != Family::v4 && isIpv6Literal(address)) {
        maxPrefix = 128;
    } else {
        return false;
    }
    if (slash == std::string_view::npos) {
        return true;
    }
    const std::string_view prefix = text.substr(slash + 1);
    // Three digits are enough for 128 and keep the value at 999 or less, so the sum below cannot
    // overflow. A slash with nothing after it is refused.
    if (prefix.empty() || prefix.size() > 3) {
        return false;
    }
    int value = 0;
    for (const char c : prefix) {
        if (!isAsciiDigit(c)) {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return value <= maxPrefix;
}

// The number of bytes a base64 key decodes to (either alphabet, padding optional); none when it does not.
std::optional<std::size_t> keyBytes(std::string_view text)
{
    const auto bytes = decodeBase64(text, Base64Padding::exactOrMissing);
    return bytes ? std::optional<std::size_t>(bytes->size()) : std::nullopt;
}

std::optional<QString> requireTexts(const Json &entry, std::initializer_list<std::string_view> keys)
{
    // Keys are tested in the order listed, so the first missing one is the one named.
    for (const std::string_view key : keys) {
        if (!hasText(entry, key)) {
            return problem(key, kRequired);
        }
    }
    return std::nullopt;
}

std::optional<QString> key32(const Json &entry, std::string_view key, bool required)
{
    const auto text = textOf(entry, key);
    // An empty text counts as absent, which is acceptable for an optional key.
    if (!text || text->empty()) {
        return required ? std::optional<QString>(problem(key, kRequired)) : std::nullopt;
    }
    // The two canonical tests come first, and the text is decoded only if both fail. An
    // undecodable text has no size, and an empty optional differs from 32, so it is reported too.
    if (!isCanonicalKey32(*text, true) && !isCanonicalKey32(*text, false) && keyBytes(*text) != 32u) {
        return problem(key, u"Base64 of 32 bytes / 32 字节的 Base64"_s);
    }
    return std::nullopt;
}

// Unlike key32 this key is required in each case and may decode to any length except zero.
std::optional<QString> base64Key(const Json &entry, std::string_view key)
{
    const auto text = textOf(entry, key);
    if (!text || text->empty()) {
        return problem(key, kRequired);
    }
    const auto size = keyBytes(*text);
    if (!size || *size == 0) {
        return problem(key, u"Invalid base64 / 格式无效"_s);
    }
    return std::nullopt;
}

std::optional<QString> address(const Json &entry, std::string_view key, Family family)
{
    const auto text = textOf(entry, key);
    // An absent, empty or non-text address passes; callers that need one test for its presence
    // separately.
    if (text && !text->empty() && !isAddress(*text, family)) {
        return problem(key, family == Family::v4 ? u"Invalid ipv4 / 格式无效"_s : u"Invalid ipv6 / 格式无效"_s);
    }
    return std::nullopt;
}

std::optional<QString> realityProblem(const Json &entry)
{
    const Json *opts = member(entry, "reality-opts");
    // Without a map of options there is nothing to check, so an entry that does not use them
    // passes.
    if (!opts || !opts->is_object()) {
        return std::nullopt;
    }
    if (auto bad = key32(*opts, "public-key", true)) {
        // The prefix turns the inner message into a full path, such as "reality-opts.public-key:
        // ...".
        return u"reality-opts."_s + *bad;
    }
    if (const auto id = textOf(*opts, "short-id")) {
        // Two hex digits make one byte, so this allows up to 8 bytes. "a1b2" passes, "a1b" has an
        // odd length and fails, and an empty id passes.
        bool hex = id->size() % 2 == 0 && id->size() <= 16;
        for (const char c : *id) {
            hex = hex && (isAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
        }
        if (!hex) {
            return u"reality-opts.short-id: Invalid short-id / 格式无效"_s;
        }
    }
    return std::nullopt;
}

std::optional<QString> wireGuardProblem(const Json &entry)
{
    if (auto bad = key32(entry, "private-key", true)) {
        return bad;
    }
    // Peers carry their own keys; without them the entry is the one peer.
    if (!member(entry, "peers")) {
        if (auto bad = key32(entry, "public-key", true)) {
            return bad;
        }
    }
    // The pre-shared key is optional, but one that is given must have the same 32 bytes as the
    // others.
    if (auto bad = key32(entry, "pre-shared-key", false)) {
        return bad;
    }
    // One address of either family is enough here; the two checks that follow then judge the
    // format of whichever is given.
    if (!hasText(entry, "ip") && !hasText(entry, "ipv6")) {
        return problem("ip", u"A local IPv4 or IPv6 address is required / 需要本地 IPv4 或 IPv6 地址"_s);
    }
    if (auto bad = address(entry, "ip", Family::v4)) {
        return bad;
    }
    if (auto bad = address(entry, "ipv6", Family::v6)) {
        return bad;
    }
    if (const Json *allowed = member(entry, "allowed-ips"); allowed && allowed->is_array()) {
        for (const Json &item : *allowed) {
            // The type test must stay in front, because the reference to the string may only be
            // taken from a text value. Either family is allowed, with or without a prefix length.
            if (!item.is_string() || !isAddress(item.get_ref<const std::string &>(), Family::either)) {
                return problem("allowed-ips", u"Invalid cidr / 格式无效"_s);
            }
        }
    }
    return std::nullopt;
}

std::optional<QString> masqueProblem(const Json &entry)
{
    if (auto bad = base64Key(entry, "private-key")) {
        return bad;
    }
    if (auto bad = base64Key(entry, "public-key")) {
        return bad;
    }
    // In contrast to WireGuard, an IPv6 address alone does not suffice: "ip" is required and
    // "ipv6" is checked only when given.
    if (!hasText(entry, "ip")) {
        return problem("ip", u"The local IPv4 address is required / 需要本地 IPv4 地址"_s);
    }
    if (auto bad = address(entry, "ip", Family::v4)) {
        return bad;
    }
    return address(entry, "ipv6", Family::v6);
}

std::optional<QString> typeProblem(std::string_view type, const Json &entry)
{
    if (type == "vless" || type == "vmess") {
        if (auto bad = requireTexts(entry, { "uuid" })) {
            return bad;
        }
        return realityProblem(entry);
    }
    if (type == "trojan") {
        if (auto bad = requireTexts(entry, { "password" })) {
            return bad;
        }
        return realityProblem(entry);
    }
    if (type == "ss" || type == "ssr") {
        return requireTexts(entry, { "cipher" });
    }
    if (type == "hysteria2") {
        // "ports" is optional and adds to the ordinary port check, which has already run by the
        // time this function is called.
        const auto ports = textOf(entry, "ports");
        if (ports && !ports->empty() && !isPortList(*ports)) {
            return problem("ports", u"Invalid ports / 格式无效"_s);
        }
        return std::nullopt;
    }
    if (type == "tuic") {
        // A token replaces the other credentials, so "uuid" is demanded only when there is none.
        if (hasText(entry, "token")) {
            return std::nullopt;
        }
        return requireTexts(entry, { "uuid" });
    }
    if (type == "snell") {
        return requireTexts(entry, { "psk" });
    }
    if (type == "mieru") {
        return requireTexts(entry, { "username", "password" });
    }
    if (type == "sudoku") {
        return requireTexts(entry, { "key" });
    }
    if (type == "wireguard") {
        return wireGuardProblem(entry);
    }
    if (type == "masque") {
        return masqueProblem(entry);
    }
    // A type without a branch above has no further requirements here and passes with the common
    // checks alone.
    return std::nullopt;
}

struct Transports {
    std::string_view type;
    // Sized for the longest row; shorter rows are filled up with "".
    std::array<std::string_view, 7> networks;
};

// The transports the core builds for each type that carries one.
constexpr Transports kTransports[] = {
    { "vless", { "tcp", "ws", "grpc", "http", "h2", "xhttp", "httpupgrade" } },
    { "vmess", { "tcp", "ws", "grpc", "http", "h2", "httpupgrade", "" } },
    { "trojan", { "tcp", "ws", "grpc", "httpupgrade", "", "", "" } },
};

std::optional<QString> transportProblem(std::optional<std::string_view> type, std::optional<std::string_view> network)
{
    // An entry that names no transport has nothing to compare with the table.
    if (!type || !network) {
        return std::nullopt;
    }
    for (const Transports &known : kTransports) {
        if (known.type != *type) {
            continue;
        }
        for (const std::string_view name : known.networks) {
            // Skipping the filler keeps a network of "" from matching the unused slots of vmess
            // and trojan; such an entry is reported instead.
            if (!name.empty() && name == *network) {
                return std::nullopt;
            }
        }
        const QString typeText = fromUtf8(std::string(*type));
        const QString networkText = fromUtf8(std::string(*network));
        // Both texts go into a single arg call, which fills the markers in one pass, so a "%2"
        // inside the entry's own network name is not replaced in turn. A trojan entry with "h2"
        // ends up here.
        return u"network: The proxy core has no %1 transport for %2 / 代理核心没有适用于 %2 的 %1 传输"_s.arg(
            networkText, typeText);
    }
    // Types without a row in the table are not restricted in their transport.
    return std::nullopt;
}

} // namespace

std::optional<QString> coreTransportProblem(const Json &entry)
{
    if (!entry.is_object()) {
        // Silent here, as no transport can be read from something that is not a map;
        // coreEntryProblem reports that case itself.
        return std::nullopt;
    }
    return transportProblem(textOf(entry, "type"), textOf(entry, "network"));
}

std::optional<QString> coreEntryProblem(const Json &entry)
{
    if (!entry.is_object()) {
        return u"The proxy entry is no map / 代理条目不是映射"_s;
    }
    // This must come after the test for a map, which commonMembers relies on.
    const CommonMembers common = commonMembers(entry);
    const auto type = textIn(common.type);
    if (!type || type->empty()) {
        return problem("type", kRequired);
    }
    const auto server = textIn(common.server);
    if (!server || server->empty()) {
        return problem("server", kRequired);
    }
    if (!isHostOrAddress(*server)) {
        return problem("server", u"Not a host name or IP address / 不是主机名或 IP 地址"_s);
    }
    const Json *port = common.port;
    if (port) {
        // The integer test guards the reads after it, so the text "443" is refused rather than
        // converted. A port that is present but wrong is reported even if a usable "port-range"
        // stands beside it.
        if (!port->is_number_integer() || port->get<qint64>() < 1 || port->get<qint64>() > 65535) {
            return problem("port", u"Integer / 整数 1–65535"_s);
        }
    } else {
        // Only a mieru entry may give a port range instead.
        const auto range = textIn(common.portRange);
        if (*type != "mieru" || !range || !isPortOrRange(*range, true)) {
            return problem("port", kRequired);
        }
    }
    if (auto bad = transportProblem(type, textIn(common.network))) {
        return bad;
    }
    // Reached once type, server, port and transport have passed, so the type checks need not look
    // at them again.
    return typeProblem(*type, entry);
}

} // namespace vesk
