#pragma once

#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

namespace vesk {

// Every record, stored map and the core configuration keep their keys in insertion order.
using Json = nlohmann::ordered_json;

// UTF-8 edge conversions: the app speaks QString, JSON and C libraries speak UTF-8.
inline std::string toUtf8(const QString &text)
{
    return text.toStdString();
}

inline QString fromUtf8(const std::string &text)
{
    return QString::fromStdString(text);
}

// The JSON value of a text (a string value).
inline Json toJson(const QString &text)
{
    return Json(text.toStdString());
}

// Whether a map member's name is `key`. Keys of the same length mostly differ in their first byte ("name",
// "type", "port", "uuid"), so a plain loop decides at once where a call of memcmp for every key of equal length
// costs more than the rest of a search.
inline bool isKey(std::string_view name, std::string_view key)
{
    if (name.size() != key.size()) {
        return false;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != key[i]) {
            return false;
        }
    }
    return true;
}

// The first member of a map under `key`, or null (also for a value that is no map): a plain walk over the
// ordered map's members. The JSON library's find() builds and compares its iterators at every member, which
// costs more than the key comparisons for the dozen members of a share link's parameters or proxy entry, and
// those are searched dozens of times for every link a subscription brings.
inline const Json *memberOf(const Json &map, std::string_view key)
{
    const auto *members = map.get_ptr<const Json::object_t *>();
    if (!members) {
        return nullptr;
    }
    for (const auto &[name, value] : *members) {
        if (isKey(name, key)) {
            return &value;
        }
    }
    return nullptr;
}

inline Json *memberOf(Json &map, std::string_view key)
{
    return const_cast<Json *>(memberOf(std::as_const(map), key));
}

// The text of a JSON string value; other values give their compact JSON text.
QString jsonText(const Json &value);

// The integer part of a JSON number, held to the 64-bit range (beyond it: the nearest limit; NaN: 0).
qint64 jsonIntegerPart(const Json &number);

// A short name of the value's JSON type, for type errors ("string", "integer", "map", ...).
QString jsonTypeName(const Json &value);
// The same with its article, for a sentence: "an integer", "a text", "null".
QString jsonTypeWithArticle(const Json &value);
// `noun` with "a" or "an" in front ("an integer", "a map").
QString withArticle(const QString &noun);

} // namespace vesk
