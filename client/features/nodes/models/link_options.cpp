// Laying the option parameters of a share link over a core proxy entry, and checking its choice values.

#include "client/features/nodes/models/node_parameter_schema.h"

#include "client/core/errors/app_exception.h"

#include <QStringList>
#include <QVarLengthArray>

#include <algorithm>
#include <array>
#include <unordered_map>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// The protocol of an entry's "type" text. The type texts the share-link readers write (the protocols'
// own keys and "vless") are looked up in a table made once; any other text is converted and read.
NodeProtocol protocolOfType(const std::string &type)
{
    static const auto table = [] {
        std::vector<std::pair<std::string, NodeProtocol>> rows;
        QStringList texts { u"vless"_s };
        for (const auto protocol : allNodeProtocols()) {
            texts.append(nodeProtocolKey(protocol));
        }
        for (const QString &text : texts) {
            rows.emplace_back(toUtf8(text), nodeProtocolFromKey(text));
        }
        return rows;
    }();
    for (const auto &[text, protocol] : table) {
        if (text == type) {
            return protocol;
        }
    }
    return nodeProtocolFromKey(fromUtf8(type));
}

NodeProtocol entryProtocol(const Json &entry)
{
    const auto type = entry.find("type");
    if (type == entry.end() || !type->is_string()) {
        return NodeProtocol::unknown;
    }
    const auto &text = type->get_ref<const std::string &>();
    if (text == "vless" && entry.contains("reality-opts")) {
        return NodeProtocol::vlessReality;
    }
    return protocolOfType(text);
}

// A Shadowsocks plugin string ("obfs-local;obfs=http;obfs-host=a") spread over dotted keys. Keys
// given explicitly win over the string, and the first of repeated parts wins.
// The text is UTF-8 and the separators ASCII, so it is cut as bytes.
void expandPluginString(Json &work, std::string_view pluginText)
{
    const auto firstEnd = pluginText.find(';');
    std::string_view name = pluginText.substr(0, firstEnd);
    if (name == "obfs-local") {
        name = "obfs";
    }
    work["plugin"] = std::string(name);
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
        if (!work.contains(key)) {
            work[key] = std::string(value);
        }
    }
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
        const auto &text = value.get_ref<const std::string &>();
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

// The option fields of a protocol (no basic or form-only ones) with their UTF-8 keys and key paths,
// and the fields by key, built once: the overlay runs for every link the configuration builder
// translates.
struct OptionField {
    std::string key;
    std::vector<std::string> path; // the key split at "."
    const NodeParameterField *field;
    bool plainFormat; // no format check, or one that quickDecode knows
    bool isTls; // "tls", which a vmess link writes its own way
    bool isEncryption; // "encryption", whose "none" is the empty text
};

struct ProtocolOptions {
    std::vector<OptionField> fields; // in schema order, the order they are written in
    std::unordered_map<std::string, std::vector<std::size_t>> byKey; // positions in `fields`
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
                    const bool plainFormat
                        = field.format.isEmpty() || field.format == u"uuid" || field.format == u"server";
                    options.byKey[key].push_back(options.fields.size());
                    options.fields.push_back(
                        { key, splitKeyPath(key), &field, plainFormat, key == "tls", key == "encryption" });
                }
            }
        }
        return lists;
    }();
    return all[static_cast<std::size_t>(protocol)];
}

// Printable ASCII and ASCII white space only: the texts the quick decoding below handles.
bool isSimpleAscii(const std::string &text)
{
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x7F || (u < 0x20 && !(u >= '\t' && u <= '\r'))) {
            return false;
        }
    }
    return true;
}

std::string_view asciiTrimmed(std::string_view text)
{
    const auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && isSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && isSpace(text.back())) {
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
        if (c == ' ' || (c >= '\t' && c <= '\r') || c == '/' || c == '@' || c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

// Passes the field's format check (only the formats marked plain); false means "ask the full check".
bool passesPlainFormat(const NodeParameterField &field, std::string_view text)
{
    if (field.format.isEmpty()) {
        return true;
    }
    if (field.format == u"uuid") {
        return isUuidText(text);
    }
    if (field.format == u"server") {
        return isServerText(text);
    }
    return false;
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

// The decoded value of a plain ASCII text parameter, computed without the round trip through
// QString, for the cases whose outcome is certain. Gives no answer (the outer optional empty)
// whenever the full decoding could differ or fail; the caller then takes that path. The inner
// optional is the decoded value (none: not set).
std::optional<std::optional<Json>> quickDecode(const OptionField &option, const Json &value)
{
    const NodeParameterField &field = *option.field;
    if (!value.is_string() || !option.plainFormat || (field.secret && field.type != NodeFieldType::text)) {
        return std::nullopt;
    }
    const auto &raw = value.get_ref<const std::string &>();
    if (!isSimpleAscii(raw)) {
        return std::nullopt;
    }
    const std::string_view text = field.secret ? std::string_view(raw) : asciiTrimmed(raw);
    if (text.empty()) {
        if (field.required || (field.secret && !raw.empty())) {
            return std::nullopt;
        }
        return std::optional<Json>();
    }
    switch (field.type) {
    case NodeFieldType::text:
        if (!passesPlainFormat(field, text)) {
            return std::nullopt;
        }
        return std::optional<Json>(Json(std::string(text)));
    case NodeFieldType::boolean:
        if (text == "true" || text == "1" || text == "tls" || text == "yes" || text == "on") {
            return std::optional<Json>(Json(true));
        }
        if (text == "false" || text == "0" || text == "no" || text == "off") {
            return std::optional<Json>(Json(false));
        }
        return std::nullopt;
    case NodeFieldType::integer: {
        const auto number = asciiDecimal(text);
        if (!number || *number < field.min || (field.max && *number > *field.max)) {
            return std::nullopt;
        }
        return std::optional<Json>(Json(*number));
    }
    case NodeFieldType::choice: {
        if (!field.format.isEmpty()) {
            return std::nullopt;
        }
        const QLatin1StringView latin(text.data(), static_cast<qsizetype>(text.size()));
        for (const QString &choice : field.options) {
            if (choice == latin) {
                return std::optional<Json>(Json(std::string(text)));
            }
        }
        return std::nullopt;
    }
    case NodeFieldType::strings: {
        if (!field.format.isEmpty()) {
            return std::nullopt;
        }
        Json list = Json::array();
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find_first_of(",\r\n", start);
            if (end == std::string_view::npos) {
                end = text.size();
            }
            const auto item = asciiTrimmed(text.substr(start, end - start));
            if (!item.empty()) {
                list.push_back(std::string(item));
            }
            start = end + 1;
        }
        return std::optional<Json>(std::move(list));
    }
    case NodeFieldType::bytes:
    case NodeFieldType::headers:
        return std::nullopt;
    }
    return std::nullopt;
}

// NodeParameterSchema::write along a key path split beforehand, moving the value in.
void writePath(Json &map, const std::vector<std::string> &path, std::optional<Json> &&value)
{
    Json *current = &map;
    if (!current->is_object()) {
        *current = Json::object();
    }
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
        Json &next = (*current)[path[i]];
        if (!next.is_object()) {
            next = Json::object();
        }
        current = &next;
    }
    if (value) {
        (*current)[path.back()] = std::move(*value);
    } else {
        current->erase(path.back());
    }
}

// The choice fields of a protocol (no form-only ones) in schema order, with their key paths split and the
// form text each has when the entry leaves it unset, built once: every link a subscription brings is checked.
struct ChoiceField {
    const NodeParameterField *field;
    std::vector<std::string> path;
    QString unsetText;
};

const std::vector<ChoiceField> &choiceFields(NodeProtocol protocol)
{
    static const auto all = [] {
        std::array<std::vector<ChoiceField>, 19> lists;
        for (const auto member : allNodeProtocols()) {
            auto &list = lists[static_cast<std::size_t>(member)];
            for (const auto &field : NodeParameterSchema::sharedFields(member)) {
                if (field.type == NodeFieldType::choice && !field.key.startsWith(u'_')) {
                    list.push_back({ &field, splitKeyPath(toUtf8(field.key)),
                        field.options.contains(QString()) ? QString() : field.initial });
                }
            }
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

} // namespace

void NodeParameterSchema::applyLinkOptions(Json &entry, const Json &linkParameters)
{
    if (!entry.is_object() || !linkParameters.is_object()) {
        return;
    }
    const NodeProtocol protocol = entryProtocol(entry);
    const Json *work = &linkParameters;
    Json expanded;
    if (protocol == NodeProtocol::shadowsocks) {
        const auto plugin = linkParameters.find("plugin");
        if (plugin != linkParameters.end()) {
            // The parameters' texts are strict UTF-8 (decoded from a query, or JSON strings).
            const std::string pluginText = plugin->is_null() ? std::string()
                : plugin->is_string()                         ? plugin->get<std::string>()
                                                              : plugin->dump();
            if (pluginText.find(';') != std::string::npos) {
                expanded = linkParameters;
                expandPluginString(expanded, pluginText);
                work = &expanded;
            }
        }
    }
    // Read before the loop: writing into the entry invalidates iterators into it.
    const auto typeIt = entry.find("type");
    const std::string type = typeIt != entry.end() && typeIt->is_string() ? typeIt->get<std::string>() : std::string();
    const bool vmess = type == "vmess";

    // The fields that have a parameter, in schema order (the order of writing).
    const ProtocolOptions &options = protocolOptions(protocol);
    QVarLengthArray<std::pair<std::size_t, const Json *>, 32> present;
    for (auto parameter = work->begin(); parameter != work->end(); ++parameter) {
        const auto found = options.byKey.find(parameter.key());
        if (found != options.byKey.end()) {
            for (const std::size_t index : found->second) {
                present.emplace_back(index, &*parameter);
            }
        }
    }
    std::sort(
        present.begin(), present.end(), [](const auto &left, const auto &right) { return left.first < right.first; });

    for (const auto &[index, parameter] : present) {
        const OptionField &option = options.fields[index];
        const bool vmessTls = vmess && option.isTls;
        std::optional<std::optional<Json>> quick;
        if (!vmessTls && !option.isEncryption) {
            quick = quickDecode(option, *parameter);
        }
        std::optional<Json> decoded;
        if (quick) {
            decoded = std::move(*quick);
        } else {
            const QString raw = rawText(*option.field, *parameter, vmessTls);
            if (option.isEncryption && raw == u"none") {
                decoded = Json(std::string());
            } else {
                decoded = option.field->decode(raw);
            }
        }
        writePath(entry, option.path, std::move(decoded));
    }

    if (type == "tuic" && entry.contains("token")) {
        entry.erase("uuid");
        entry.erase("password");
    }
    if (type == "mieru") {
        const auto range = entry.find("port-range");
        if (range != entry.end() && range->is_string() && !range->get_ref<const std::string &>().empty()) {
            entry.erase("port");
        }
    }
}

std::optional<QString> NodeParameterSchema::choiceProblem(const Json &entry)
{
    if (!entry.is_object()) {
        return std::nullopt;
    }
    const auto &fields = choiceFields(entryProtocol(entry));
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

} // namespace vesk
