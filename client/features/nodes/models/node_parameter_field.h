#pragma once

#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace vesk {

enum class NodeFieldType { text, integer, boolean, choice, strings, bytes, headers };

// "NodeFieldType." followed by the member name.
QString nodeFieldTypeText(NodeFieldType type);

// The texts of a node parameter form, keyed by option key, in the order keys were first set.
class NodeFormValues {
public:
    NodeFormValues() = default;
    NodeFormValues(std::initializer_list<std::pair<QString, QString>> entries);

    // None when the key is absent.
    std::optional<QString> value(const QString &key) const;
    // The empty text when the key is absent.
    QString text(const QString &key) const { return value(key).value_or(QString()); }
    bool contains(const QString &key) const { return value(key).has_value(); }
    // Replaces the text of a present key in place, or appends the key.
    void set(const QString &key, const QString &text);
    void reserve(std::size_t count);
    const std::vector<std::pair<QString, QString>> &entries() const { return m_entries; }

    bool operator==(const NodeFormValues &) const = default;

private:
    std::vector<std::pair<QString, QString>> m_entries;
};

// One option a user may set for a node. `key` is the option's dotted path in the core proxy entry;
// a key beginning with "_" names a form-only field. Typed values are JSON: text, integer, boolean,
// list of texts (strings), list of three integers 0–255 (bytes) or a map of texts (headers); none
// means not set.
struct NodeParameterField {
    QString key;
    NodeFieldType type = NodeFieldType::text;
    bool required = false;
    bool secret = false; // taken as typed (not trimmed); masked by the form when single-line
    bool multiline = false; // edited in a multi-line box
    QStringList options; // allowed texts of a choice, in display order ("" means not set)
    QString initial; // form text of a new node
    QString hint; // placeholder of an empty input
    QString section; // "basic", "protocol", "transport", "tls" or "advanced"
    QString format; // name of the text check; empty for none
    qint64 min = 0;
    std::optional<qint64> max;
    std::optional<QString> when; // key of the field whose form text decides whether this one applies
    QStringList whenValues;

    // The typed value of a form text, or none for an empty optional input. Throws FormatError with
    // the bilingual message of the failed check.
    std::optional<Json> decode(const QString &text) const;
    // Throws what decode throws; a choice is checked without making its value.
    void check(const QString &text) const;
    // The form text of a typed value (none gives the empty text).
    QString encode(const std::optional<Json> &value) const;
    // Whether the field applies for these form values.
    bool visible(const NodeFormValues &values) const;
    // Throws FormatError "Invalid <format> / 格式无效" when `text` fails this field's format check.
    void validateFormat(const QString &text) const;

    bool operator==(const NodeParameterField &) const = default;
};

// Parses a form integer: optional sign, then decimal digits or "0x" and hexadecimal digits; white
// space around it is allowed. None when it does not parse or leaves the 64-bit range.
std::optional<qint64> parseFormInteger(QStringView text);

} // namespace vesk
