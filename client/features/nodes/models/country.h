#pragma once

#include <QString>

namespace vesk {

// Flag of a two-letter country code: each upper-cased code unit moved to the regional indicators.
// A code that is not exactly two code units long gives the globe "🌐".
QString flagEmoji(const QString &code);

// Simplified Chinese short name of a country code (trimmed, any case); "未知" when unknown.
QString countryName(const QString &code);

} // namespace vesk
