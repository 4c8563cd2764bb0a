#include "client/shared/record_fields.h"

#include "client/core/errors/app_exception.h"

#include <cmath>
#include <limits>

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
    switch (value->type()) {
    case Json::value_t::number_integer:
        return value->get<qint64>();
    case Json::value_t::number_unsigned: {
        const auto raw = value->get<std::uint64_t>();
        return raw > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                    : static_cast<qint64>(raw);
    }
    case Json::value_t::number_float: {
        const double raw = std::trunc(value->get<double>());
        if (std::isnan(raw)) {
            return 0;
        }
        if (raw >= 9.2233720368547758e18) {
            return std::numeric_limits<qint64>::max();
        }
        if (raw <= -9.2233720368547758e18) {
            return std::numeric_limits<qint64>::min();
        }
        return static_cast<qint64>(raw);
    }
    default:
        wrongType(record, key, "a number", *value);
    }
}

const Json *readList(const Json &map, const char *key, const char *record)
{
    const Json *value = member(map, key);
    if (value && !value->is_array()) {
        wrongType(record, key, "a list", *value);
    }
    return value;
}

} // namespace vesk::record_fields
