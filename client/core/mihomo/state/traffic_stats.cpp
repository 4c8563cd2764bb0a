/*
 * Turns one traffic sample into two integer rates and formats rates and sizes as text. Both
 * directions go through the same reader, so they share its rules for absent and mistyped values.
 * Rates reuse the size formatting and add a suffix.
 */
#include "client/core/mihomo/state/traffic_stats.h"

#include "client/core/errors/app_exception.h"

#include <cmath>

namespace vesk {

namespace {

qint64 rateOf(const Json &json, const char *key)
{
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
        return 0;
    }
    // Integers take their own branch and never pass through a double, which could not hold every
    // 64-bit value exactly.
    if (found->is_number_integer()) {
        return jsonIntegerPart(*found);
    }
    // Infinity and NaN have no integer part, so they read as 0 rather than failing the sample.
    if (found->is_number_float()) {
        // Held to the 64-bit range: a cast of a larger value is undefined.
        return std::isfinite(found->get<double>()) ? jsonIntegerPart(*found) : 0;
    }
    throw TypeError(QStringLiteral("Traffic value \"%1\" is a %2, not a number")
                        .arg(QString::fromLatin1(key), jsonTypeName(*found)));
}

} // namespace

TrafficStats TrafficStats::fromJson(const Json &json)
{
    if (!json.is_object()) {
        throw TypeError(QStringLiteral("Traffic sample is %1, not a map").arg(jsonTypeWithArticle(json)));
    }
    return TrafficStats { rateOf(json, "up"), rateOf(json, "down") };
}

QString TrafficStats::formatRate(qint64 bytesPerSecond)
{
    return formatBytes(bytesPerSecond) + QStringLiteral("/s");
}

QString TrafficStats::formatBytes(qint64 bytes)
{
    constexpr qint64 kKiB = 1024;
    constexpr qint64 kMiB = kKiB * 1024;
    constexpr qint64 kGiB = kMiB * 1024;
    // Negative values also end here, so -5 gives "-5 B".
    if (bytes < kKiB) {
        return QString::number(bytes) + QStringLiteral(" B");
    }
    // Each limit belongs to the larger unit: 1023 gives "1023 B", 1024 gives "1.0 KB" and 1536
    // gives "1.5 KB".
    if (bytes < kMiB) {
        return QString::number(static_cast<double>(bytes) / kKiB, 'f', 1) + QStringLiteral(" KB");
    }
    if (bytes < kGiB) {
        return QString::number(static_cast<double>(bytes) / kMiB, 'f', 1) + QStringLiteral(" MB");
    }
    return QString::number(static_cast<double>(bytes) / kGiB, 'f', 2) + QStringLiteral(" GB");
}

} // namespace vesk
