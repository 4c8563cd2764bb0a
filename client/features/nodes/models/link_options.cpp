// Laying the option parameters of a share link over a core proxy entry.

#include "client/features/nodes/models/node_parameter_schema.h"

#include "client/core/errors/app_exception.h"

#include <QStringList>

#include <array>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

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
    return nodeProtocolFromKey(fromUtf8(text));
}

// A Shadowsocks plugin string ("obfs-local;obfs=http;obfs-host=a") spread over dotted keys. Keys
// given explicitly win over the string, and the first of repeated parts wins.
void expandPluginString(Json &work, const QString &pluginText)
{
    const QStringList parts = pluginText.split(u';');
    QString name = parts.front();
    if (name == u"obfs-local") {
        name = u"obfs"_s;
    }
    work["plugin"] = toUtf8(name);
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString &part = parts[i];
        const auto eq = part.indexOf(u'=');
        QString option = eq < 0 ? part : part.left(eq);
        const QString value = eq < 0 ? u"true"_s : part.mid(eq + 1);
        if (option == u"obfs") {
            option = u"mode"_s;
        } else if (option == u"obfs-host") {
            option = u"host"_s;
        }
        const std::string key = "plugin-opts." + toUtf8(option);
        if (!work.contains(key)) {
            work[key] = toUtf8(value);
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

// The option fields of a protocol (no basic or form-only ones) with their UTF-8 keys, built once:
// the overlay runs for every link the configuration builder translates.
struct OptionField {
    std::string key;
    const NodeParameterField *field;
};

const std::vector<OptionField> &optionFields(NodeProtocol protocol)
{
    static const auto all = [] {
        std::array<std::vector<OptionField>, 19> lists;
        for (const auto member : allNodeProtocols()) {
            for (const auto &field : NodeParameterSchema::sharedFields(member)) {
                if (field.section != u"basic" && !field.key.startsWith(u'_')) {
                    lists[static_cast<std::size_t>(member)].push_back({ toUtf8(field.key), &field });
                }
            }
        }
        return lists;
    }();
    return all[static_cast<std::size_t>(protocol)];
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
            const QString pluginText = plugin->is_null() ? QString() : jsonText(*plugin);
            if (pluginText.contains(u';')) {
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

    for (const auto &[key, field] : optionFields(protocol)) {
        const auto parameter = work->find(key);
        if (parameter == work->end()) {
            continue;
        }
        const QString raw = rawText(*field, *parameter, vmess && key == "tls");
        std::optional<Json> decoded;
        if (key == "encryption" && raw == u"none") {
            decoded = Json(std::string());
        } else {
            decoded = field->decode(raw);
        }
        write(entry, std::string_view(key), decoded);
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

} // namespace vesk
