#pragma once

#include "client/features/nodes/models/node_enums.h"
#include "client/features/nodes/models/node_parameter_field.h"
#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string_view>
#include <vector>

namespace vesk {

// Catalogue of the options a user may set for a node, per protocol, keyed by their dotted path in
// the core proxy entry. Stateless; static members only; any thread.
class NodeParameterSchema {
public:
    NodeParameterSchema() = delete;

    // A new list on every call: callers may keep or change it.
    static std::vector<NodeParameterField> fields(NodeProtocol protocol);
    // Default port of a protocol.
    static int port(NodeProtocol protocol);
    // Title of a protocol in the parameter form and the add menu.
    static QString label(NodeProtocol protocol);
    // Every protocol except `unknown`, in declaration order.
    static std::vector<NodeProtocol> protocols();

    // The value at a dotted path ("ws-opts.headers.Host"), or none.
    static std::optional<Json> read(const Json &map, const QString &path);
    static const Json *find(const Json &map, std::string_view path);
    // The same along a path split into its steps beforehand (any list of texts).
    template <typename Steps>
    static const Json *findAlong(const Json &map, const Steps &steps)
    {
        const Json *current = &map;
        for (const auto &step : steps) {
            if (!current->is_object()) {
                return nullptr;
            }
            current = memberOf(*current, step);
            if (!current) {
                return nullptr;
            }
        }
        return current;
    }
    // Sets the value at a dotted path, creating (or replacing non-map) intermediate maps; none
    // removes the last step's key (intermediate maps stay, possibly empty).
    static void write(Json &map, const QString &path, const std::optional<Json> &value);
    static void write(Json &map, std::string_view path, const std::optional<Json> &value);

    // Lays the option parameters of a share link over a core proxy entry, in place: every parameter
    // named by a non-basic field key of the entry's protocol is decoded by that field and written.
    // `linkParameters` is a map (query texts, or the JSON members of a vmess link); it is not
    // changed. Throws the FormatError of the first value that does not decode; fields before it have
    // been written by then.
    static void applyLinkOptions(Json &entry, const Json &linkParameters);
    // Why a core proxy entry holds a value the app does not offer: "<key>: <message>" for the first choice
    // field of the entry's protocol that applies and whose value the parameter form would refuse, decoded as
    // the form decodes it; none when every choice value is one of its options. Format checks (uuid, keys) are
    // not applied: cores accept forms of those that the form does not write, while one choice value a core
    // does not know makes it refuse the whole configuration.
    static std::optional<QString> choiceProblem(const Json &entry);

    // Field builders (the named parameters of each, with their defaults).
    struct TextOptions {
        QString format;
        QString hint;
        bool multiline = false;
        bool required = false;
        bool secret = false;
        QString section = QStringLiteral("protocol");
        std::optional<QString> when;
        QStringList whenValues;
    };
    struct IntegerOptions {
        QString hint;
        QString initial;
        std::optional<qint64> max = 2147483647;
        qint64 min = 0;
        QString section = QStringLiteral("advanced");
        std::optional<QString> when;
        QStringList whenValues;
    };
    struct BooleanOptions {
        QString initial = QStringLiteral("false");
        QString section = QStringLiteral("advanced");
        std::optional<QString> when;
        QStringList whenValues;
    };
    struct ChoiceOptions {
        QString initial;
        QString section = QStringLiteral("protocol");
        std::optional<QString> when;
        QStringList whenValues;
    };
    struct StringsOptions {
        QString format;
        QString initial;
        QString section = QStringLiteral("advanced");
        std::optional<QString> when;
        QStringList whenValues;
    };

    static NodeParameterField text(const QString &key, const TextOptions &options);
    static NodeParameterField text(const QString &key) { return text(key, TextOptions {}); }
    static NodeParameterField integer(const QString &key, const IntegerOptions &options);
    static NodeParameterField integer(const QString &key) { return integer(key, IntegerOptions {}); }
    static NodeParameterField boolean(const QString &key, const BooleanOptions &options);
    static NodeParameterField boolean(const QString &key) { return boolean(key, BooleanOptions {}); }
    static NodeParameterField choice(const QString &key, const QStringList &options, const ChoiceOptions &extra);
    static NodeParameterField choice(const QString &key, const QStringList &options)
    {
        return choice(key, options, ChoiceOptions {});
    }
    static NodeParameterField strings(const QString &key, const StringsOptions &options);
    static NodeParameterField strings(const QString &key) { return strings(key, StringsOptions {}); }

    // The cached list behind `fields`, shared and never changed (for hot paths).
    static const std::vector<NodeParameterField> &sharedFields(NodeProtocol protocol);
};

} // namespace vesk
