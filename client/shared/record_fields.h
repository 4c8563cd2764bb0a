#pragma once

#include "client/shared/json.h"

#include <QString>

#include <optional>
#include <string_view>

// Readers of single keys of a stored record map, shared by the app's records. A missing key and a
// null value both read as none; a value of another JSON type throws TypeError naming the record and key.
namespace vesk::record_fields {

// The value under `key`, or null when the key is absent, holds null, or `map` is not a map.
const Json *member(const Json &map, const char *key);
[[noreturn]] void wrongType(const char *record, const char *key, const char *expected, const Json &value);


std::optional<QString> readText(const Json &map, const char *key, const char *record);
// The same text as its stored UTF-8 bytes, a view into `map`.
std::optional<std::string_view> readUtf8(const Json &map, const char *key, const char *record);
std::optional<bool> readBool(const Json &map, const char *key, const char *record);
// A number with its fraction dropped (1001.0 reads as 1001), clamped to the 64-bit range.
std::optional<qint64> readInteger(const Json &map, const char *key, const char *record);
// The list under `key`, or null when absent; TypeError for anything but a list.
const Json *readList(const Json &map, const char *key, const char *record);

} // namespace vesk::record_fields
