#pragma once

#include <QString>

namespace vesk {

// Flag of a two-letter country code: each upper-cased code unit moved to the regional indicators.
// A code that is not exactly two code units long gives the globe "🌐".
QString flagEmoji(const QString &code);

// Simplified Chinese short name of a country code (trimmed, any case); "未知" when unknown.
QString countryName(const QString &code);

// The region name of a country code in `language`: the English name for "en", the Chinese one for "zh", and
// the table language's own name otherwise (all from one source). An unknown code reads "Unknown" in its language;
// an empty one gives "—".
QString regionName(const QString &code, const QString &language);

} // namespace vesk
