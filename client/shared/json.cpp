/*
 * Turns JSON values into what the rest of the app can show or count with: plain text, type names
 * for messages, and 64-bit integers. The naming functions build on each other, from the bare type
 * name to the name with its article. The integer conversion limits out-of-range numbers instead of
 * failing.
 */
#include "client/shared/json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace vesk {

QString jsonText(const Json &value)
{
    // Taken out directly, since dump() would add quotes and escapes.
    if (value.is_string()) {
        return QString::fromStdString(value.get<std::string>());
    }
    return QString::fromStdString(value.dump());
}

QString jsonTypeName(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null: return QStringLiteral("null");
    case Json::value_t::boolean: return QStringLiteral("boolean");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return QStringLiteral("integer");
    case Json::value_t::number_float: return QStringLiteral("real");
    case Json::value_t::string: return QStringLiteral("text");
    case Json::value_t::array: return QStringLiteral("list");
    case Json::value_t::object: return QStringLiteral("map");
    case Json::value_t::binary: return QStringLiteral("bytes");
    case Json::value_t::discarded: break;
    }
    return QStringLiteral("invalid");
}

QString withArticle(const QString &noun)
{
    // The empty check comes first because front() needs a character.
    const bool vowel = !noun.isEmpty() && QStringLiteral("aeiouAEIOU").contains(noun.front());
    return (vowel ? QStringLiteral("an ") : QStringLiteral("a ")) + noun;
}

QString jsonTypeWithArticle(const Json &value)
{
    if (value.is_null()) {
        return QStringLiteral("null");
    }
    return withArticle(jsonTypeName(value));
}

qint64 jsonIntegerPart(const Json &number)
{
    // Tested before is_number_integer(), which is also true for unsigned values. The limit is
    // applied while still unsigned: 2^63 cast directly would turn negative.
    if (number.is_number_unsigned()) {
        return static_cast<qint64>(std::min<std::uint64_t>(
            number.get<std::uint64_t>(), static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())));
    }
    if (number.is_number_integer()) {
        return number.get<qint64>();
    }
    // Drops the fraction toward zero: -2.7 gives -2. A value that is no number makes get() throw.
    const double real = std::trunc(number.get<double>());
    // NaN compares false with both limits below and would otherwise reach the cast.
    if (std::isnan(real)) {
        return 0;
    }
    // 2^63 and beyond have no 64-bit value: a cast of them would be undefined.
    if (real >= 9.2233720368547758e18) {
        return std::numeric_limits<qint64>::max();
    }
    if (real <= -9.2233720368547758e18) {
        return std::numeric_limits<qint64>::min();
    }
    return static_cast<qint64>(real);
}

} // namespace vesk
