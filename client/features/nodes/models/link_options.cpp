// Laying the option parameters of a share link over a core proxy entry, and checking its choice values.

#include "client/features/nodes/models/node_parameter_schema.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/shared/uri.h"

#include <QStringList>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// The text of a JSON string and the members of a JSON map, for values whose type is known: get_ref would test
// the type again and keep its error path in every caller, on the path of every link.
const std::string &textOf(const Json &value)
{
    return *value.get_ptr<const std::string *>();
}

std::string &textOf(Json &value)
{
    return *value.get_ptr<std::string *>();
}

const Json::object_t &membersOf(const Json &map)
{
    return *map.get_ptr<const Json::object_t *>();
}

Json::object_t &membersOf(Json &map)
{
    return *map.get_ptr<Json::object_t *>();
}

// The place of a key among a map's members, or the end: memberOf for a map that is written next.
Json::object_t::iterator placeOf(Json::object_t &object, std::string_view key)
{
    return std::find_if(object.begin(), object.end(), [key](const auto &member) { return isKey(member.first, key); });
}

// Texts looked up by their bytes, each with a number. They are kept by length, and a text is compared as two
// numbers made of its bytes (with memcmp only for what lies between its first and last eight bytes), so that
// a key meets only the texts of its own length and most comparisons are two instructions: cheaper than hashing
// every key of every link, or a call to memcmp for each text.
class TextIndex {
public:
    void add(std::string_view text, std::size_t number)
    {
        if (text.size() >= m_byLength.size()) {
            m_byLength.resize(text.size() + 1);
        }
        const Packed packed = packedOf(text);
        m_byLength[text.size()].push_back({ std::string(text), packed.head, packed.tail, number });
    }

    // Calls `visit` with the number of every text equal to `key`, in the order they were added, until it
    // returns false (a `visit` that returns nothing sees every match).
    template<typename Visit> void forEachMatch(std::string_view key, Visit &&visit) const
    {
        if (key.size() >= m_byLength.size()) {
            return;
        }
        const auto &rows = m_byLength[key.size()];
        if (rows.empty()) {
            return;
        }
        const Packed packed = packedOf(key);
        for (const Row &row : rows) {
            if (row.head == packed.head && row.tail == packed.tail
                && (key.size() <= 16 || std::memcmp(row.text.data() + 8, key.data() + 8, key.size() - 16) == 0)) {
                if constexpr (std::is_same_v<decltype(visit(row.number)), bool>) {
                    if (!visit(row.number)) {
                        return;
                    }
                } else {
                    visit(row.number);
                }
            }
        }
    }

    // The number of the first text equal to `key`, or none.
    std::optional<std::size_t> find(std::string_view key) const
    {
        std::optional<std::size_t> first;
        forEachMatch(key, [&first](std::size_t number) {
            first = number;
            return false;
        });
        return first;
    }

    bool contains(std::string_view key) const { return find(key).has_value(); }

private:
    struct Row {
        std::string text;
        std::uint64_t head;
        std::uint64_t tail;
        std::size_t number;
    };
    struct Packed {
        std::uint64_t head = 0;
        std::uint64_t tail = 0;
    };

    // Loads that overlap where the text is short: for texts of one length, equal numbers mean equal bytes
    // (all of them up to 16 bytes, the first and last eight beyond).
    static Packed packedOf(std::string_view text)
    {
        const auto load = [&](std::size_t at, auto word) {
            std::memcpy(&word, text.data() + at, sizeof word);
            return static_cast<std::uint64_t>(word);
        };
        const std::size_t size = text.size();
        Packed packed;
        if (size >= 8) {
            packed.head = load(0, std::uint64_t());
            packed.tail = load(size - 8, std::uint64_t());
        } else if (size >= 4) {
            packed.head = load(0, std::uint32_t()) | load(size - 4, std::uint32_t()) << 32;
        } else if (size > 0) {
            packed.head
                = load(0, std::uint8_t()) | load(size / 2, std::uint8_t()) << 8 | load(size - 1, std::uint8_t()) << 16;
        }
        return packed;
    }

    std::vector<std::vector<Row>> m_byLength;
};

TextIndex textIndexOf(const QStringList &texts)
{
    TextIndex index;
    for (qsizetype i = 0; i < texts.size(); ++i) {
        index.add(toUtf8(texts[i]), static_cast<std::size_t>(i));
    }
    return index;
}

// The protocol of an entry's "type" text. The type texts the share-link readers write (the protocols'
// own keys and "vless") are looked up in a table made once; any other text is converted and read.
NodeProtocol protocolOfType(std::string_view type)
{
    static const auto table = [] {
        TextIndex rows;
        QStringList texts { u"vless"_s };
        for (const auto protocol : allNodeProtocols()) {
            texts.append(nodeProtocolKey(protocol));
        }
        for (const QString &text : texts) {
            rows.add(toUtf8(text), static_cast<std::size_t>(nodeProtocolFromKey(text)));
        }
        return rows;
    }();
    const auto found = table.find(type);
    return found ? static_cast<NodeProtocol>(*found) : nodeProtocolFromKey(fromUtf8(std::string(type)));
}

// The entry's "type" text; none when it has no text there.
const std::string *entryType(const Json &entry)
{
    const Json *type = memberOf(entry, "type");
    return type && type->is_string() ? &textOf(*type) : nullptr;
}

NodeProtocol entryProtocol(const Json &entry)
{
    const std::string *type = entryType(entry);
    if (!type) {
        return NodeProtocol::unknown;
    }
    if (*type == "vless" && memberOf(entry, "reality-opts")) {
        return NodeProtocol::vlessReality;
    }
    return protocolOfType(*type);
}

// The members a Shadowsocks plugin string ("obfs-local;obfs=http;obfs-host=a") lays over the link's
// parameters: first "plugin" (the plugin's name, which replaces the parameter), then dotted "plugin-opts." keys.
// Keys given explicitly win over the string, and the first of repeated parts wins. Kept beside the parameters
// rather than in a copy of them. The text is UTF-8 and the separators ASCII, so it is cut as bytes.
std::vector<std::pair<std::string, Json>> pluginMembers(const Json &parameters, std::string_view pluginText)
{
    std::vector<std::pair<std::string, Json>> members;
    members.reserve(4);
    const auto firstEnd = pluginText.find(';');
    std::string_view name = pluginText.substr(0, firstEnd);
    if (name == "obfs-local") {
        name = "obfs";
    }
    members.emplace_back("plugin", std::string(name));
    std::size_t start = firstEnd;
    while (start != std::string_view::npos) {
        ++start;
        const auto end = pluginText.find(';', start);
        const std::string_view part = pluginText.substr(start, end == std::string_view::npos ? end : end - start);
        start = end;
        const auto eq = part.find('=');
        std::string_view option = part.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view("true") : part.substr(eq + 1);
        if (option == "obfs") {
            option = "mode";
        } else if (option == "obfs-host") {
            option = "host";
        }
        std::string key = "plugin-opts.";
        key += option;
        const bool given = memberOf(parameters, key)
            || std::any_of(members.begin(), members.end(), [&](const auto &member) { return member.first == key; });
        if (!given) {
            members.emplace_back(std::move(key), std::string(value));
        }
    }
    return members;
}

// The form text of a link parameter, as the field's decoding expects it.
QString rawText(const NodeParameterField &field, const Json &value, bool vmessTls)
{
    if (vmessTls) {
        // The "tls" member of a vmess link holds "tls" or the empty text rather than a boolean.
        if (value.is_null()) {
            return u"false"_s;
        }
        if (!value.is_string()) {
            return jsonText(value);
        }
        const auto &text = textOf(value);
        if (text == "tls") {
            return u"true"_s;
        }
        if (text.empty()) {
            return u"false"_s;
        }
        // Any other text that is no boolean word reads as "no TLS", as the vmess reader reads it.
        const QString other = fromUtf8(text);
        try {
            field.decode(other);
        } catch (const FormatError &) {
            return u"false"_s;
        }
        return other;
    }
    if (value.is_array() || value.is_object()) {
        return field.encode(value);
    }
    if (value.is_null()) {
        return {};
    }
    const QString text = jsonText(value);
    if (field.type == NodeFieldType::choice) {
        // Scheme readers change the case of some values ("udp" becomes "UDP"); a choice is matched
        // without regard to case and spelled the way the field lists it.
        const QString trimmed = text.trimmed();
        if (!field.options.contains(trimmed)) {
            for (const QString &option : field.options) {
                if (option.compare(trimmed, Qt::CaseInsensitive) == 0) {
                    return option;
                }
            }
        }
    }
    return text;
}

// The format checks the quick decoding below makes on UTF-8 bytes itself; `other` leaves the value to the
// field's own decoding. Resolved once per field, so that no format name is compared for every link.
enum class QuickCheck : unsigned char { none, uuid, server, bandwidth, key32, base64, other };

QuickCheck quickCheckOf(const QString &format)
{
    if (format.isEmpty()) {
        return QuickCheck::none;
    }
    if (format == u"uuid") {
        return QuickCheck::uuid;
    }
    if (format == u"server") {
        return QuickCheck::server;
    }
    if (format == u"bandwidth") {
        return QuickCheck::bandwidth;
    }
    if (format == u"key32") {
        return QuickCheck::key32;
    }
    if (format == u"base64") {
        return QuickCheck::base64;
    }
    return QuickCheck::other;
}

// The option fields of a protocol (no basic or form-only ones) with their UTF-8 keys, key paths and choices,
// and the fields by key, built once: the overlay runs for every link the configuration builder translates
// and every link a subscription brings.
struct OptionField {
    std::string key;
    std::vector<std::string> path; // the key split at "."
    const NodeParameterField *field;
    QuickCheck check;
    TextIndex choices; // a choice's options in UTF-8
    bool isTls; // "tls", which a vmess link writes its own way
    bool isEncryption; // "encryption", whose "none" is the empty text
    bool urlSafeKey; // a key in base64 that decoding writes as base64url ("reality-opts." keys)
};

struct ProtocolOptions {
    std::vector<OptionField> fields; // in schema order, the order they are written in
    TextIndex byKey; // positions in `fields`
};

std::vector<std::string> splitKeyPath(const std::string &key)
{
    std::vector<std::string> steps;
    std::size_t start = 0;
    while (true) {
        const auto dot = key.find('.', start);
        if (dot == std::string::npos) {
            steps.push_back(key.substr(start));
            return steps;
        }
        steps.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

const ProtocolOptions &protocolOptions(NodeProtocol protocol)
{
    static const auto all = [] {
        std::array<ProtocolOptions, 19> lists;
        for (const auto member : allNodeProtocols()) {
            auto &options = lists[static_cast<std::size_t>(member)];
            for (const auto &field : NodeParameterSchema::sharedFields(member)) {
                if (field.section != u"basic" && !field.key.startsWith(u'_')) {
                    const std::string key = toUtf8(field.key);
                    options.byKey.add(key, options.fields.size());
                    options.fields.push_back(
                        { key, splitKeyPath(key), &field, quickCheckOf(field.format), textIndexOf(field.options),
                            key == "tls", key == "encryption", field.key.startsWith(u"reality-opts.") });
                }
            }
        }
        return lists;
    }();
    return all[static_cast<std::size_t>(protocol)];
}

bool isSimpleAsciiByte(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x7F && (u >= 0x20 || (u >= '\t' && u <= '\r'));
}

// Printable ASCII and ASCII white space only: the texts the quick decoding below handles. Eight bytes are
// tested at once; a group with a byte of 0x80 or more, below 0x20 or equal to 0x7F is looked at byte by byte.
bool isSimpleAscii(std::string_view text)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = ones * 0x80;
    std::size_t at = 0;
    for (; at + 8 <= text.size(); at += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + at, 8);
        const std::uint64_t del = word ^ (ones * 0x7F);
        if (((word | ((word - ones * 0x20) & ~word) | ((del - ones) & ~del)) & highs) != 0) {
            for (std::size_t i = at; i < at + 8; ++i) {
                if (!isSimpleAsciiByte(text[i])) {
                    return false;
                }
            }
        }
    }
    for (; at < text.size(); ++at) {
        if (!isSimpleAsciiByte(text[at])) {
            return false;
        }
    }
    return true;
}

bool isAsciiSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view asciiTrimmed(std::string_view text)
{
    while (!text.empty() && isAsciiSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isAsciiSpace(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

bool isHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUuidText(std::string_view text)
{
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) {
            return false;
        }
    }
    return true;
}

bool isServerText(std::string_view text)
{
    for (const char c : text) {
        if (isAsciiSpace(c) || c == '/' || c == '@' || c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

// The bandwidth check ("100", "2.5 Mbps", "1gbps") of a trimmed ASCII text: digits, an optional fraction, then
// optionally white space, a unit letter and "bps" or "Bps". Only a true answer is relied on.
bool isBandwidthText(std::string_view text)
{
    std::size_t at = 0;
    const auto digits = [&] {
        const std::size_t from = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            ++at;
        }
        return at > from;
    };
    if (!digits()) {
        return false;
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) {
            return false;
        }
    }
    if (at == text.size()) {
        return true;
    }
    while (at < text.size() && isAsciiSpace(text[at])) {
        ++at;
    }
    if (at < text.size() && std::string_view("kKmMgGtT").find(text[at]) != std::string_view::npos) {
        ++at;
    }
    const std::string_view unit = text.substr(at);
    return unit == "bps" || unit == "Bps";
}

std::optional<qint64> asciiDecimal(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The items of a list text as decoding splits it: at ",", CR and LF, each trimmed, empty ones left out.
template<typename Visit> void forEachListItem(std::string_view text, Visit &&visit)
{
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find_first_of(",\r\n", start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const auto item = asciiTrimmed(text.substr(start, end - start));
        if (!item.empty()) {
            visit(item);
        }
        start = end + 1;
    }
}

// A decoded parameter as the quick decoding gives it, kept as views of the parameter's text until it is
// written: most parameters repeat what the scheme reader has already written, and then nothing is made.
struct QuickValue {
    enum class Kind : unsigned char { unset, text, boolean, integer, strings };
    Kind kind = Kind::unset;
    std::string_view text; // a text, or the whole text of a list of texts
    bool flag = false;
    qint64 number = 0;
};

QuickValue quickText(std::string_view text)
{
    QuickValue value;
    value.kind = QuickValue::Kind::text;
    value.text = text;
    return value;
}

// The decoded value of a plain ASCII text parameter, computed without the round trip through QString, for the
// cases whose outcome is certain. Gives no answer whenever the full decoding could differ or fail; the caller
// then takes that path. A text made anew (a key in base64) is put in `made`, which the value then views: the
// value itself stays a few plain members, cheap to return.
std::optional<QuickValue> quickDecode(const OptionField &option, const Json &value, std::string &made)
{
    const NodeParameterField &field = *option.field;
    if (!value.is_string() || option.check == QuickCheck::other
        || (field.secret && field.type != NodeFieldType::text)) {
        return std::nullopt;
    }
    const auto &raw = textOf(value);
    if (!isSimpleAscii(raw)) {
        return std::nullopt;
    }
    const std::string_view text = field.secret ? std::string_view(raw) : asciiTrimmed(raw);
    if (text.empty()) {
        if (field.required || (field.secret && !raw.empty())) {
            return std::nullopt;
        }
        return QuickValue();
    }
    switch (field.type) {
    case NodeFieldType::text:
        switch (option.check) {
        case QuickCheck::none:
            return quickText(text);
        case QuickCheck::uuid:
            return isUuidText(text) ? std::optional(quickText(text)) : std::nullopt;
        case QuickCheck::server:
            return isServerText(text) ? std::optional(quickText(text)) : std::nullopt;
        case QuickCheck::bandwidth:
            return isBandwidthText(text) ? std::optional(quickText(text)) : std::nullopt;
        case QuickCheck::key32:
        case QuickCheck::base64: {
            // The lenient decoding undoes percent escapes first; a text without "%" is the same text then.
            if (text.find('%') != std::string_view::npos) {
                return std::nullopt;
            }
            // A key already in the form decoding writes it in is that text again.
            if (option.check == QuickCheck::key32 && isCanonicalKey32(text, option.urlSafeKey)) {
                return quickText(text);
            }
            const auto bytes = decodeBase64(text, Base64Padding::exactOrMissing);
            if (!bytes || (option.check == QuickCheck::key32 ? bytes->size() != 32 : bytes->empty())) {
                return std::nullopt;
            }
            made = encodeBase64(*bytes, option.urlSafeKey);
            return quickText(made);
        }
        case QuickCheck::other:
            break;
        }
        return std::nullopt;
    case NodeFieldType::boolean: {
        QuickValue decoded;
        decoded.kind = QuickValue::Kind::boolean;
        if (text == "true" || text == "1" || text == "tls" || text == "yes" || text == "on") {
            decoded.flag = true;
            return decoded;
        }
        if (text == "false" || text == "0" || text == "no" || text == "off") {
            return decoded;
        }
        return std::nullopt;
    }
    case NodeFieldType::integer: {
        const auto number = asciiDecimal(text);
        if (!number || *number < field.min || (field.max && *number > *field.max)) {
            return std::nullopt;
        }
        QuickValue decoded;
        decoded.kind = QuickValue::Kind::integer;
        decoded.number = *number;
        return decoded;
    }
    case NodeFieldType::choice:
        // An ASCII text equals an option's UTF-8 exactly when it equals the option.
        if (option.check != QuickCheck::none || !option.choices.contains(text)) {
            return std::nullopt;
        }
        return quickText(text);
    case NodeFieldType::strings: {
        if (option.check != QuickCheck::none) {
            return std::nullopt;
        }
        QuickValue decoded;
        decoded.kind = QuickValue::Kind::strings;
        decoded.text = text;
        return decoded;
    }
    case NodeFieldType::bytes:
    case NodeFieldType::headers:
        return std::nullopt;
    }
    return std::nullopt;
}

// The quick decoding of a vmess link's "tls" member ("tls" or the empty text rather than a boolean), for the
// forms whose meaning is certain; other forms take the full path.
std::optional<QuickValue> quickVmessTls(const Json &value)
{
    QuickValue decoded;
    decoded.kind = QuickValue::Kind::boolean;
    if (value.is_null()) {
        return decoded;
    }
    if (!value.is_string()) {
        return std::nullopt;
    }
    const auto &text = textOf(value);
    if (text == "tls") {
        decoded.flag = true;
        return decoded;
    }
    if (text.empty()) {
        return decoded;
    }
    return std::nullopt;
}

// The map that holds the last step of a key path, with the maps before it made or replaced as
// NodeParameterSchema::write makes them.
Json::object_t &parentAlong(Json &map, const std::vector<std::string> &path)
{
    Json *current = &map;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Json &next = membersOf(*current)[path[i]];
        if (!next.is_object()) {
            next = Json::object();
        }
        current = &next;
    }
    return membersOf(*current);
}

bool listEquals(const Json &list, std::string_view text)
{
    if (!list.is_array()) {
        return false;
    }
    std::size_t index = 0;
    bool same = true;
    forEachListItem(text, [&](std::string_view item) {
        same = same && index < list.size() && list[index].is_string() && textOf(list[index]) == item;
        ++index;
    });
    return same && index == list.size();
}

Json listOf(std::string_view text)
{
    Json list = Json::array();
    forEachListItem(text, [&](std::string_view item) { list.push_back(std::string(item)); });
    return list;
}

// NodeParameterSchema::write of a quickly decoded value along a key path split beforehand. A value equal to the
// one the entry holds is left as it is (the scheme readers write most option parameters themselves), and a text
// is copied into the entry's own string, so that an overlay that changes nothing allocates nothing.
void writeQuick(Json &entry, const std::vector<std::string> &path, const QuickValue &value)
{
    // Most option keys are one step: their map is the entry itself.
    auto &object = path.size() == 1 ? membersOf(entry) : parentAlong(entry, path);
    const std::string &key = path.back();
    const auto found = placeOf(object, key);
    const bool present = found != object.end();
    // A key known to be absent is appended to the ordered map without a second search (its operator[] and
    // emplace search again before they append the same way).
    const auto put = [&](Json &&made) {
        if (present) {
            found->second = std::move(made);
        } else {
            object.emplace_back(key, std::move(made));
        }
    };
    switch (value.kind) {
    case QuickValue::Kind::unset:
        if (present) {
            object.erase(found);
        }
        return;
    case QuickValue::Kind::text: {
        const std::string_view text = value.text;
        if (present && found->second.is_string()) {
            auto &held = textOf(found->second);
            if (held != text) {
                held.assign(text);
            }
            return;
        }
        put(Json(std::string(text)));
        return;
    }
    case QuickValue::Kind::boolean:
        put(Json(value.flag));
        return;
    case QuickValue::Kind::integer:
        put(Json(value.number));
        return;
    case QuickValue::Kind::strings:
        if (present && listEquals(found->second, value.text)) {
            return;
        }
        put(listOf(value.text));
        return;
    }
}

// NodeParameterSchema::write along a key path split beforehand, moving the value in.
void writePath(Json &entry, const std::vector<std::string> &path, std::optional<Json> &&value)
{
    auto &object = parentAlong(entry, path);
    const auto found = placeOf(object, path.back());
    if (value) {
        if (found != object.end()) {
            found->second = std::move(*value);
        } else {
            object.emplace_back(path.back(), std::move(*value));
        }
    } else if (found != object.end()) {
        object.erase(found);
    }
}

// The choice fields of a protocol (no form-only ones) in schema order, with their key paths split, the form
// text each has when the entry leaves it unset, and the place of its key and of its `when` key among the
// form's texts, built once: every link a subscription brings is checked. The form holds one text per key.
struct ChoiceField {
    const NodeParameterField *field;
    std::vector<std::string> path;
    QString unsetText;
    std::string unsetUtf8;
    TextIndex options; // in UTF-8
    TextIndex whenValues; // in UTF-8
    std::size_t slot; // the place of the field's key among the form's texts
    int whenSlot; // the place of its `when` key; kAlways without one, kNever when no choice has that key
    std::size_t firstStep; // the place of its key path's first step among the protocol's first steps
};

constexpr int kAlways = -1;
constexpr int kNever = -2;

struct ProtocolChoices {
    std::vector<ChoiceField> fields;
    // The distinct first steps of the fields' key paths: the entry's members are matched with them in one walk
    // rather than searched once for every field.
    TextIndex firstSteps;
    std::size_t firstStepCount = 0;
    std::size_t slotCount = 0;
    int networkSlot = -1;
    // The texts compared as bytes (options, unset texts, `when` values) are ASCII, whose UTF-8 compares as their
    // UTF-16 does whatever the other side holds; otherwise every check takes the form's own path.
    bool byteChecks = true;
};

const ProtocolChoices &protocolChoices(NodeProtocol protocol)
{
    static const auto all = [] {
        std::array<ProtocolChoices, 19> lists;
        for (const auto member : allNodeProtocols()) {
            auto &choices = lists[static_cast<std::size_t>(member)];
            std::vector<QString> keys;
            const auto slotOf = [&](const QString &key) {
                const auto found = std::find(keys.begin(), keys.end(), key);
                return found == keys.end() ? -1 : static_cast<int>(found - keys.begin());
            };
            for (const auto &field : NodeParameterSchema::sharedFields(member)) {
                if (field.type == NodeFieldType::choice && !field.key.startsWith(u'_')) {
                    if (slotOf(field.key) < 0) {
                        keys.push_back(field.key);
                    }
                    const QString unset = field.options.contains(QString()) ? QString() : field.initial;
                    choices.fields.push_back(
                        { &field, splitKeyPath(toUtf8(field.key)), unset, toUtf8(unset), textIndexOf(field.options),
                            textIndexOf(field.whenValues), static_cast<std::size_t>(slotOf(field.key)), kAlways, 0 });
                    choices.byteChecks = choices.byteChecks && isAscii(toUtf8(unset));
                    for (const QStringList *texts : { &field.options, &field.whenValues }) {
                        for (const QString &text : *texts) {
                            choices.byteChecks = choices.byteChecks && isAscii(toUtf8(text));
                        }
                    }
                }
            }
            std::vector<std::string> steps;
            for (auto &choice : choices.fields) {
                const auto step = std::find(steps.begin(), steps.end(), choice.path.front());
                choice.firstStep = static_cast<std::size_t>(step - steps.begin());
                if (step == steps.end()) {
                    choices.firstSteps.add(choice.path.front(), steps.size());
                    steps.push_back(choice.path.front());
                }
                if (choice.field->when) {
                    const int slot = slotOf(*choice.field->when);
                    choice.whenSlot = slot < 0 ? kNever : slot;
                }
            }
            choices.slotCount = keys.size();
            choices.firstStepCount = steps.size();
            choices.networkSlot = slotOf(u"network"_s);
        }
        return lists;
    }();
    return all[static_cast<std::size_t>(protocol)];
}

// NodeParameterField::encode of a present value, without copying the value into an optional first.
QString encodedText(const NodeParameterField &field, const Json &value)
{
    if (value.is_array() || value.is_object()) {
        return field.encode(value);
    }
    return jsonText(value);
}

// The check of the choices as the parameter form makes it, of QString texts: for an entry whose choice
// values are not all texts, or a protocol whose texts cannot be compared as bytes.
std::optional<QString> choiceProblemOfForm(const Json &entry, const ProtocolChoices &choices)
{
    const auto &fields = choices.fields;
    // The form texts of the choice fields, as the parameter form fills them from an entry: every field a
    // choice applies `when` is itself a choice.
    NodeFormValues form;
    form.reserve(fields.size());
    QVarLengthArray<const Json *, 16> values(static_cast<qsizetype>(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ChoiceField &choice = fields[i];
        const Json *value = NodeParameterSchema::findAlong(entry, choice.path);
        values[static_cast<qsizetype>(i)] = value && !value->is_null() ? value : nullptr;
        form.set(choice.field->key, value && !value->is_null() ? encodedText(*choice.field, *value) : choice.unsetText);
    }
    if (form.text(u"network"_s) == u"httpupgrade") {
        // The form edits HTTP upgrade as WebSocket with the upgrade switch on.
        form.set(u"network"_s, u"ws"_s);
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const NodeParameterField &field = *fields[i].field;
        if (!values[static_cast<qsizetype>(i)] || !field.visible(form)) {
            continue;
        }
        try {
            field.check(form.text(field.key));
        } catch (const FormatError &error) {
            return field.key + u": "_s + error.message();
        }
    }
    return std::nullopt;
}

} // namespace

void NodeParameterSchema::applyLinkOptions(Json &entry, const Json &linkParameters)
{
    if (!entry.is_object() || !linkParameters.is_object()) {
        return;
    }
    const NodeProtocol protocol = entryProtocol(entry);
    std::vector<std::pair<std::string, Json>> plugin;
    if (protocol == NodeProtocol::shadowsocks) {
        if (const Json *given = memberOf(linkParameters, "plugin")) {
            // The parameters' texts are strict UTF-8 (decoded from a query, or JSON strings).
            const std::string pluginText = given->is_null() ? std::string()
                : given->is_string()                        ? given->get<std::string>()
                                                            : given->dump();
            if (pluginText.find(';') != std::string::npos) {
                plugin = pluginMembers(linkParameters, pluginText);
            }
        }
    }
    // Read before the loop: writing into the entry moves its members.
    const std::string *typeText = entryType(entry);
    const std::string_view type = typeText ? std::string_view(*typeText) : std::string_view();
    const bool vmess = type == "vmess";
    const bool tuic = type == "tuic";
    const bool mieru = type == "mieru";

    // The fields that have a parameter, in schema order (the order of writing).
    const ProtocolOptions &options = protocolOptions(protocol);
    QVarLengthArray<std::pair<std::size_t, const Json *>, 32> present;
    const auto addPresent = [&](std::string_view key, const Json &value) {
        options.byKey.forEachMatch(key, [&](std::size_t index) { present.emplace_back(index, &value); });
    };
    for (const auto &[key, value] : membersOf(linkParameters)) {
        // A plugin string's name stands in for the "plugin" parameter.
        addPresent(key, !plugin.empty() && key == "plugin" ? plugin.front().second : value);
    }
    for (std::size_t i = 1; i < plugin.size(); ++i) {
        addPresent(plugin[i].first, plugin[i].second);
    }
    std::sort(
        present.begin(), present.end(), [](const auto &left, const auto &right) { return left.first < right.first; });

    for (const auto &[index, parameter] : present) {
        const OptionField &option = options.fields[index];
        const bool vmessTls = vmess && option.isTls;
        std::optional<QuickValue> quick;
        std::string made;
        if (vmessTls) {
            quick = quickVmessTls(*parameter);
        } else if (option.isEncryption && parameter->is_string() && textOf(*parameter) == "none") {
            quick = quickText({});
        } else {
            quick = quickDecode(option, *parameter, made);
        }
        if (quick) {
            writeQuick(entry, option.path, *quick);
            continue;
        }
        std::optional<Json> decoded;
        const QString raw = rawText(*option.field, *parameter, vmessTls);
        if (option.isEncryption && raw == u"none") {
            decoded = Json(std::string());
        } else {
            try {
                decoded = option.field->decode(raw);
            } catch (const FormatError &error) {
                // Refused as a link, the value is named by its option, as the form names it by its field.
                throw FormatError(option.field->key + u": "_s + error.message());
            }
        }
        writePath(entry, option.path, std::move(decoded));
    }

    if (tuic && memberOf(entry, "token")) {
        entry.erase("uuid");
        entry.erase("password");
    }
    if (mieru) {
        const Json *range = memberOf(entry, "port-range");
        if (range && range->is_string() && !textOf(*range).empty()) {
            entry.erase("port");
        }
    }
}

std::optional<QString> NodeParameterSchema::choiceProblem(const Json &entry)
{
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const ProtocolChoices &choices = protocolChoices(entryProtocol(entry));
    if (!choices.byteChecks) {
        return choiceProblemOfForm(entry, choices);
    }
    const auto &fields = choices.fields;
    // The members the fields' key paths begin with, found in one walk over the entry.
    QVarLengthArray<const Json *, 16> firstValues(static_cast<qsizetype>(choices.firstStepCount));
    std::fill(firstValues.begin(), firstValues.end(), nullptr);
    for (const auto &[key, value] : membersOf(entry)) {
        choices.firstSteps.forEachMatch(
            key, [&, member = &value](std::size_t step) { firstValues[static_cast<qsizetype>(step)] = member; });
    }
    // The form's texts as views of the entry's UTF-8 (a choice's value is a text), compared as bytes: the
    // options, unset texts and `when` values are ASCII. A value that is no text takes the form's own path.
    QVarLengthArray<std::string_view, 16> texts(static_cast<qsizetype>(choices.slotCount));
    QVarLengthArray<bool, 24> set(static_cast<qsizetype>(fields.size()));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ChoiceField &choice = fields[i];
        const Json *first = firstValues[static_cast<qsizetype>(choice.firstStep)];
        const Json *value = first ? NodeParameterSchema::findAlong(*first, std::span(choice.path).subspan(1)) : nullptr;
        const bool isSet = value && !value->is_null();
        if (isSet && !value->is_string()) {
            return choiceProblemOfForm(entry, choices);
        }
        set[static_cast<qsizetype>(i)] = isSet;
        texts[static_cast<qsizetype>(choice.slot)]
            = isSet ? std::string_view(textOf(*value)) : std::string_view(choice.unsetUtf8);
    }
    if (choices.networkSlot >= 0 && texts[choices.networkSlot] == "httpupgrade") {
        // The form edits HTTP upgrade as WebSocket with the upgrade switch on.
        texts[choices.networkSlot] = "ws";
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const ChoiceField &choice = fields[i];
        if (!set[static_cast<qsizetype>(i)] || choice.whenSlot == kNever
            || (choice.whenSlot != kAlways && !choice.whenValues.contains(texts[choice.whenSlot]))) {
            continue;
        }
        const NodeParameterField &field = *choice.field;
        const std::string_view text = texts[static_cast<qsizetype>(choice.slot)];
        const std::string_view checked = field.secret ? text : asciiTrimmed(text);
        // A pass here is certain: an ASCII option (or the empty text) between ASCII white space reads so in UTF-16
        // too. Anything else (other white space, a value the form refuses) is left to the field's own check.
        const bool passes
            = field.format.isEmpty() && (checked.empty() ? !field.required : choice.options.contains(checked));
        if (passes) {
            continue;
        }
        try {
            field.check(fromUtf8(std::string(text)));
        } catch (const FormatError &error) {
            return field.key + u": "_s + error.message();
        }
    }
    return std::nullopt;
}

} // namespace vesk
