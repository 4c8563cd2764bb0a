/*
 * Common steps for turning the parameters of a share link into the JSON entry of a proxy.
 * baseEntry starts an entry from the link's address; param and its variants look parameters up as
 * text; the put functions, addTransport and addTlsOptions write them into the entry, mostly
 * leaving out what is missing or blank. Below these lie the text helpers for trimming, letter
 * case, numbers, base64 and keys. The functions share no state: whatever they change is the entry
 * passed in, and bad input either yields an empty result or throws FormatError, depending on the
 * helper.
 */
#include "client/features/policy/services/link_rules.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"

#include <QString>

#include <algorithm>
#include <limits>

using namespace Qt::StringLiterals;

namespace vesk::detail {
namespace {

// Only the spaces beyond ASCII; spaceAt asks isAsciiSpace for the others. All of them lie below
// U+10000, so two or three UTF-8 bytes hold each.
bool isUnicodeSpace(char32_t c)
{
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029
        || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isAsciiSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Length of the white space that starts at `pos`, 0 when there is none. Valid UTF-8 assumed.
std::size_t spaceAt(std::string_view text, std::size_t pos)
{
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
        return isAsciiSpace(c) ? 1 : 0;
    }
    char32_t code = 0;
    std::size_t length = 0;
    // The lead byte gives the length and the top bits. U+3000 is E3 80 80: 0x3 from the lead, then
    // twice six zero bits, which makes 0x3000. Four-byte characters and stray continuation bytes
    // count as no space.
    if ((c & 0xE0) == 0xC0) {
        code = c & 0x1F;
        length = 2;
    } else if ((c & 0xF0) == 0xE0) {
        code = c & 0x0F;
        length = 3;
    } else {
        return 0;
    }
    if (pos + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[pos + k]) & 0x3F);
    }
    return isUnicodeSpace(code) ? length : 0;
}

// Length of the white space that ends just before `end`, 0 when there is none.
std::size_t spaceBefore(std::string_view text, std::size_t end)
{
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. `end`
    // must be above 0, which the loop in trimmed ensures.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) {
        --start;
    }
    const std::size_t length = spaceAt(text, start);
    // The space has to reach exactly to `end`; otherwise the bytes there belong to something else.
    return start + length == end ? length : 0;
}

} // namespace

// Empties the children before clearing their container, so that clear() destroys only values
// without members of their own. The recursion goes as deep as the JSON nests. The value keeps its
// type: an object ends as {}, an array as [], and other values stay as they are.
void releaseMembers(Json &value)
{
    if (value.is_object()) {
        auto &members = value.get_ref<Json::object_t &>();
        for (auto &member : members) {
            releaseMembers(member.second);
        }
        members.clear();
    } else if (value.is_array()) {
        auto &items = value.get_ref<Json::array_t &>();
        for (Json &item : items) {
            releaseMembers(item);
        }
        items.clear();
    }
}

// The result is a view into `text` and lives no longer than its storage. When everything is white
// space, begin reaches the end, the second loop does not run and the view is empty.
std::string_view trimmed(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const std::size_t length = spaceAt(text, begin);
        if (length == 0) {
            break;
        }
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t length = spaceBefore(text, end);
        if (length == 0) {
            break;
        }
        end -= length;
    }
    return text.substr(begin, end - begin);
}

bool isBlank(std::string_view text)
{
    return trimmed(text).empty();
}

std::string lowerCased(std::string_view text)
{
    // Text beyond ASCII needs Unicode case rules and takes the detour through QString; ASCII is
    // changed byte by byte.
    if (!isAscii(text)) {
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toLower().toStdString();
    }
    std::string out(text);
    for (char &c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string upperCased(std::string_view text)
{
    if (!isAscii(text)) {
        return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).toUpper().toStdString();
    }
    std::string out(text);
    for (char &c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

// Takes an optional sign and then digits only. Spaces, a lone sign and values outside the 64-bit
// range give none.
std::optional<qint64> parseDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    const qint64 limit = std::numeric_limits<qint64>::min();
    qint64 value = 0; // accumulated negatively so that the minimum fits
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const int digit = c - '0';
        // Checked before multiplying, since signed overflow is undefined. With value at
        // -922337203685477580, the digit 8 still fits and gives exactly the minimum; for the digit
        // 9 the bound is -922337203685477579, and the number is refused.
        if (value < (limit + digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 - digit;
    }
    if (!negative) {
        // 9223372036854775808 without a minus has no positive counterpart in qint64, so negating
        // it would overflow.
        if (value == limit) {
            return std::nullopt;
        }
        value = -value;
    }
    return value;
}

std::string percentDecoded(std::string_view text)
{
    auto result = percentDecode(text, false);
    if (!result.text) {
        throw FormatError(QString::fromStdString(result.error));
    }
    return std::move(*result.text);
}

// "[::1]" gives "::1"; a host with only one of the brackets stays whole.
std::string_view withoutBrackets(std::string_view host)
{
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// For text that may or may not be base64: failure is an empty result here, while decodeBase64Text
// throws for the same input.
std::optional<std::string> tryDecodeBase64(std::string_view text)
{
    auto bytes = decodeBase64(text, Base64Padding::completed);
    if (!bytes || !isValidUtf8(*bytes)) {
        return std::nullopt;
    }
    return bytes;
}

std::string decodeBase64Text(std::string_view text)
{
    auto bytes = decodeBase64(text, Base64Padding::completed);
    if (!bytes) {
        throw FormatError(u"Invalid base64 text / Base64 文本无效"_s);
    }
    if (!isValidUtf8(*bytes)) {
        throw FormatError(u"Invalid UTF-8 in base64 text / Base64 文本中的 UTF-8 无效"_s);
    }
    return std::move(*bytes);
}

// A null member counts as missing. A string comes without quotes and any other value as its JSON
// text, 443 as "443" and true as "true", so callers handle one kind of value.
ParamText param(const Json &params, std::string_view name)
{
    const Json *value = memberOf(params, name);
    if (!value || value->is_null()) {
        return std::nullopt;
    }
    if (value->is_string()) {
        return std::string_view(value->get_ref<const std::string &>());
    }
    return value->dump();
}

// The alias counts only when `name` is missing or null: a present but empty `name` wins, unlike in
// firstOf.
ParamText paramOr(const Json &params, std::string_view name, std::string_view alias)
{
    auto value = param(params, name);
    return value ? value : param(params, alias);
}

// The order of the aliases is their priority. Empty values are passed over, so "a=&b=1" with the
// aliases a, b gives "1".
ParamText firstOf(const Json &params, std::initializer_list<std::string_view> aliases)
{
    for (const auto alias : aliases) {
        auto value = param(params, alias);
        if (value && !value->empty()) {
            return value;
        }
    }
    return std::nullopt;
}

bool isTruthy(const ParamText &value)
{
    if (!value) {
        return false;
    }
    const auto text = lowerCased(trimmed(*value));
    return text == "1" || text == "true" || text == "yes" || text == "on";
}

// Not the opposite of isTruthy: a missing value or an unknown word is neither.
bool isFalsey(const ParamText &value)
{
    if (!value) {
        return false;
    }
    const auto text = lowerCased(trimmed(*value));
    return text == "0" || text == "false" || text == "no" || text == "off";
}

// A new key goes to the end and holds null until the caller assigns it. Assign through the
// reference at once, as adding another member may move the storage.
Json &member(Json &entry, std::string_view key)
{
    if (Json *found = memberOf(entry, key)) {
        return *found;
    }
    return entry.get_ref<Json::object_t &>().emplace_back(std::string(key), nullptr).second;
}

// Skips the search that member makes, so the key must not be there yet. Q_ASSERT checks this only
// in builds that keep assertions.
Json &append(Json &entry, std::string_view key)
{
    auto &members = entry.get_ref<Json::object_t &>();
    Q_ASSERT(std::none_of(members.begin(), members.end(), [key](const auto &item) { return item.first == key; }));
    return members.emplace_back(std::string(key), nullptr).second;
}

// A missing or blank value leaves the entry untouched, including an earlier value of the key;
// other text replaces that value.
void put(Json &entry, const char *key, const ParamText &value)
{
    if (!value) {
        return;
    }
    if (const std::string_view text = trimmed(*value); !text.empty()) {
        member(entry, key) = std::string(text);
    }
}

// Items are trimmed and empty ones dropped: "h2, http/1.1,," gives "h2" and "http/1.1".
std::vector<std::string> splitList(std::string_view text)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (true) {
        const auto comma = text.find(',', start);
        const auto item
            = trimmed(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (!item.empty()) {
            items.emplace_back(item);
        }
        if (comma == std::string_view::npos) {
            return items;
        }
        start = comma + 1;
    }
}

void putList(Json &entry, const char *key, const ParamText &value)
{
    if (value && !isBlank(*value)) {
        member(entry, key) = splitList(*value);
    }
}

// Writes true or nothing: "0" or "false" neither adds the key nor resets one already there.
void putTrue(Json &entry, const char *key, const ParamText &value)
{
    if (isTruthy(value)) {
        member(entry, key) = true;
    }
}

// Each key is both the parameter's name and the member's. Text that parseDecimal refuses is
// skipped silently, and the rest is stored as a number, not as text.
void putIntegers(Json &entry, const Json &params, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const auto value = param(params, key);
        if (!value) {
            continue;
        }
        if (const auto number = parseDecimal(*value)) {
            member(entry, key) = *number;
        }
    }
}

std::string keyText(std::string_view text)
{
    // Spaces go back to "+" before trimming: a key that begins or ends with "+" keeps it.
    std::string out(text);
    for (char &c : out) {
        if (c == ' ') {
            c = '+';
        }
    }
    // No plain space is left at this point, so this takes off only other white space such as tabs
    // and line breaks.
    return std::string(trimmed(out));
}

// Callers may use the host without a check of their own, as a link without a URI or a host ends
// here with FormatError.
const UriView &requireHost(const LinkContext &context)
{
    if (!context.uri || context.uri->host.empty()) {
        throw FormatError(u"Not a valid node link / 节点链接格式无效"_s);
    }
    return *context.uri;
}

Json emptyEntry()
{
    // The entries of the links the tests and benchmarks read have up to 14 members.
    constexpr std::size_t kRoom = 16;
    Json entry = Json::object();
    entry.get_ref<Json::object_t &>().reserve(kRoom);
    return entry;
}

Json baseEntry(const LinkContext &context, const UriView &uri, const char *type, int defaultPort)
{
    Json entry = emptyEntry();
    // The entry is new: its first members need no search.
    auto &members = entry.get_ref<Json::object_t &>();
    // These four keys must stay distinct, as nothing looks for duplicates. For "[::1]" without a
    // port and a default of 443, the server is "::1" and the port 443.
    members.emplace_back("name", std::string(context.name));
    members.emplace_back("type", type);
    members.emplace_back("server", std::string(withoutBrackets(uri.host)));
    members.emplace_back("port", static_cast<qint64>(uri.port.value_or(defaultPort)));
    return entry;
}

std::string_view userInfoOf(const UriView &uri)
{
    return uri.userInfo.value_or(std::string_view());
}

// The first colon separates, so a password may contain more: "user:pa:ss" gives "user" and
// "pa:ss". "user:" has an empty second part, "user" has none.
UserInfoParts splitUserInfo(std::string_view userInfo)
{
    const auto colon = userInfo.find(':');
    if (colon == std::string_view::npos) {
        return { userInfo, std::nullopt };
    }
    return { userInfo.substr(0, colon), userInfo.substr(colon + 1) };
}

// The names are compared as views: std::string == const char * measures the literal and compares through a call.
std::string networkName(const ParamText &type)
{
    // A missing or empty type means tcp. Names without an alias below pass through in lower case,
    // known or not.
    std::string name = lowerCased(type ? *type : std::string_view("tcp"));
    const std::string_view view = name;
    if (view.empty() || view == "raw") {
        return "tcp";
    }
    if (view == "splithttp") {
        return "xhttp";
    }
    if (view == "http-upgrade") {
        return "httpupgrade";
    }
    return name;
}

std::string uriNetworkName(const Json &params)
{
    std::string network = networkName(param(params, "type"));
    const std::string_view view = network;
    // A link's "http" means HTTP/2 and must be renamed before the tcp case, because "http" as a
    // result stands for another transport, which addTransport writes as http-opts.
    if (view == "http") {
        return "h2";
    }
    if (view == "tcp" && std::string_view(lowerCased(*param(params, "headerType"))) == "http") {
        return "http";
    }
    return network;
}

namespace {

// The length decides as well as the alphabet: text that decodes to anything but 32 bytes is no
// key.
std::optional<std::string> key32Bytes(const std::string &key)
{
    auto bytes = decodeBase64(key, Base64Padding::exactOrMissing);
    if (!bytes || bytes->size() != 32) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace

// Brings a 32-byte key into one spelling. Text that is no such key comes back unchanged instead of
// raising an error.
std::string realityKeyText(const std::string &key)
{
    if (isCanonicalKey32(key, true)) {
        return key;
    }
    // A "+" of the standard alphabet that form decoding made a space is read back as well.
    const auto bytes = key32Bytes(keyText(key));
    return bytes ? encodeBase64(*bytes, true) : key;
}

// Like realityKeyText with the other alphabet, but the text is decoded as it stands: spaces are
// not turned back into "+".
std::string standardKeyText(const std::string &key)
{
    if (isCanonicalKey32(key, false)) {
        return key;
    }
    const auto bytes = key32Bytes(key);
    return bytes ? encodeBase64(*bytes, false) : key;
}

namespace {

// A present parameter of at least one character.
ParamText nonEmpty(const Json &params, std::string_view name)
{
    auto value = param(params, name);
    if (value && value->empty()) {
        return std::nullopt;
    }
    return value;
}

std::string pathOrRoot(const Json &params)
{
    // An empty "path=" counts as missing and gives "/" as well.
    return nonEmpty(params, "path").value_or("/");
}

} // namespace

// Expects a name as networkName or uriNetworkName returns it. Tcp and unknown names match no
// branch and add nothing. Options already in the entry under the same key are replaced as a whole.
void addTransport(Json &entry, const std::string &networkText, const Json &params)
{
    const std::string_view network = networkText;
    if (network == "ws") {
        Json opts = Json::object();
        append(opts, "path") = pathOrRoot(params);
        if (auto host = nonEmpty(params, "host")) {
            append(opts, "headers") = Json::object({ { "Host", std::string(*host) } });
        }
        member(entry, "ws-opts") = std::move(opts);
    } else if (network == "grpc") {
        Json opts = Json::object();
        // Written even when the link names no service, then as an empty string.
        append(opts, "grpc-service-name") = paramOr(params, "serviceName", "service-name").value_or(std::string());
        member(entry, "grpc-opts") = std::move(opts);
    } else if (network == "http") {
        Json opts = Json::object();
        // http-opts holds lists for the path and the Host header, where ws-opts holds plain
        // strings.
        append(opts, "path") = Json::array({ pathOrRoot(params) });
        if (auto host = nonEmpty(params, "host")) {
            append(opts, "headers") = Json::object({ { "Host", Json::array({ std::string(*host) }) } });
        }
        member(entry, "http-opts") = std::move(opts);
    } else if (network == "h2") {
        Json opts = Json::object();
        append(opts, "path") = pathOrRoot(params);
        // The sni steps in only when "host" is missing; an empty "host=" hides it, and no host is
        // written.
        const auto host = paramOr(params, "host", "sni");
        // The HTTP/2 transport takes several host names, written joined by ",".
        if (host && !host->empty()) {
            auto hosts = splitList(*host);
            // A host of commas alone splits into nothing and is then kept as the single name it
            // was written as.
            append(opts, "host") = hosts.empty() ? Json::array({ std::string(*host) }) : Json(std::move(hosts));
        }
        member(entry, "h2-opts") = std::move(opts);
    } else if (network == "xhttp") {
        Json opts = Json::object();
        append(opts, "path") = pathOrRoot(params);
        const auto host = paramOr(params, "host", "sni");
        if (host && !host->empty()) {
            // Written as one string; unlike for h2, commas do not split it.
            append(opts, "host") = *host;
        }
        if (auto mode = nonEmpty(params, "mode")) {
            append(opts, "mode") = *mode;
        }
        member(entry, "xhttp-opts") = std::move(opts);
    } else if (network == "httpupgrade") {
        Json opts = Json::object();
        append(opts, "path") = pathOrRoot(params);
        if (auto host = nonEmpty(params, "host")) {
            append(opts, "host") = *host;
        }
        member(entry, "http-upgrade-opts") = std::move(opts);
    }
}

void addTlsOptions(Json &entry, const Json &params)
{
    put(entry, "sni", param(params, "sni"));
    put(entry, "client-fingerprint", paramOr(params, "fp", "client-fingerprint"));
    putList(entry, "alpn", param(params, "alpn"));
    // The first alias with a value decides alone: "allowInsecure=0&insecure=1" stops at "0", and
    // nothing is written.
    putTrue(entry, "skip-cert-verify",
        firstOf(params, { "allowInsecure", "allow_insecure", "insecure", "skip-cert-verify" }));
}

} // namespace vesk::detail
