#pragma once

#include <QString>
#include <QtGlobal>

#include <nlohmann/json.hpp>

#include <string>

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
