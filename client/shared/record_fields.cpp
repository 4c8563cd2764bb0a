/*
 * Looks up one key of a JSON map and converts its value once the type fits. The readers go through
 * member, readText by way of readUtf8, so absence is settled before the type check, and a mismatch
 * ends in wrongType, which throws.
 */
#include "client/shared/record_fields.h"

#include "client/core/errors/app_exception.h"

namespace vesk::record_fields {

const Json *member(const Json &map, const char *key)
{
    if (!map.is_object()) {
        return nullptr;
    }
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return nullptr;
    }
    // Points into `map`, so it must not outlive the map or a change to it.
    return &*it;
}

[[noreturn]] void wrongType(const char *record, const char *key, const char *expected, const Json &value)
{
    throw TypeError(QStringLiteral("%1 key \"%2\" holds %3, expected %4")
                        .arg(QLatin1String(record), QLatin1String(key), jsonTypeName(value), QLatin1String(expected)));
}

std::optional<QString> readText(const Json &map, const char *key, const char *record)
{
    const std::optional<std::string_view> text = readUtf8(map, key, record);
    // Bytes that are not UTF-8 become replacement characters here; an empty text stays distinct
    // from none.
    return text ? std::optional<QString>(QString::fromUtf8(text->data(), qsizetype(text->size()))) : std::nullopt;
}

std::optional<std::string_view> readUtf8(const Json &map, const char *key, const char *record)
{
    const Json *value = member(map, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        wrongType(record, key, "text", *value);
    }
    // Taken by reference: a std::string copy would die here and leave the returned view dangling.
    return value->get_ref<const std::string &>();
}

std::optional<bool> readBool(const Json &map, const char *key, const char *record)
{
    const Json *value = member(map, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_boolean()) {
        wrongType(record, key, "a boolean", *value);
    }
    return value->get<bool>();
}

std::optional<qint64> readInteger(const Json &map, const char *key, const char *record)
{
    const Json *value = member(map, key);
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_number()) {
        wrongType(record, key, "a number", *value);
    }
    return jsonIntegerPart(*value);
}

const Json *readList(const Json &map, const char *key, const char *record)
{
    const Json *value = member(map, key);
    // Null passes through unchecked, while an empty list gives a non-null pointer, so callers can
    // tell the two apart.
    if (value && !value->is_array()) {
        wrongType(record, key, "a list", *value);
    }
    return value;
}

} // namespace vesk::record_fields
