/*
 * Turns country codes into a flag, computed from the letters, and into names, looked up in hashes
 * filled from compiled-in rows. The region name pairs the Chinese lookup with an English one and
 * leaves the choice to AppI18n::pick.
 */
#include "client/features/nodes/models/country.h"

#include "client/features/nodes/models/country_table.h"

#include "client/core/i18n/app_i18n.h"

#include <QHash>

#include <array>

namespace vesk {

QString flagEmoji(const QString &code)
{
    if (code.size() != 2) {
        return QStringLiteral("🌐");
    }
    // Regional indicator A (U+1F1E6) minus "A" (0x41).
    constexpr char32_t kOffset = 127397;
    QString flag;
    for (const QChar unit : code.toUpper()) {
        // "us" gives 85 + 127397 = U+1F1FA, then 83 + 127397 = U+1F1F8; both lie above U+FFFF, so
        // each takes two QChars.
        flag += QString::fromUcs4(std::array<char32_t, 1> { unit.unicode() + kOffset }.data(), 1);
    }
    return flag;
}

QString countryName(const QString &code)
{
    // Filled once, on the first call; later calls only read it.
    static const QHash<QString, QString> names = [] {
        QHash<QString, QString> table;
        for (std::size_t i = 0; i < detail::kCountryRowCount; ++i) {
            table.insert(
                QString::fromUtf16(detail::kCountryRows[i].code), QString::fromUtf16(detail::kCountryRows[i].name));
        }
        return table;
    }();
    // Only the query is normalised, so a row must hold its code in upper case to be found.
    return names.value(code.trimmed().toUpper(), QStringLiteral("未知"));
}

QString regionName(const QString &code, const QString &language)
{
    static const QHash<QString, QString> english = [] {
        QHash<QString, QString> table;
        for (std::size_t i = 0; i < detail::kCountryEnglishRowCount; ++i) {
            table.insert(QString::fromUtf16(detail::kCountryEnglishRows[i].code),
                QString::fromUtf16(detail::kCountryEnglishRows[i].name));
        }
        return table;
    }();
    // Tested before the lookups, where a blank code would read as unknown.
    if (code.trimmed().isEmpty()) {
        return QStringLiteral("—");
    }
    const QString zh = countryName(code);
    return AppI18n::pick(english.value(code.trimmed().toUpper(), QStringLiteral("Unknown")), language, zh);
}

} // namespace vesk
