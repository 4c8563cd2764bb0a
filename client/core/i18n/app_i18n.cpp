/*
 * Turns text pairs, dotted keys and platform locales into a text or code for one of the supported
 * languages. Text lookups normalize the language code first, so later steps meet only codes from
 * the language list. A pair answers Chinese and English from its own two strings; other languages
 * search the tables by the Chinese text and fall back to the English one. Dotted keys take a
 * separate path through the app key table. The active language is one process-wide variable,
 * stored already normalized.
 */
#include "client/core/i18n/app_i18n.h"

#include "client/core/i18n/translation_tables.h"

#include <algorithm>
#include <optional>

namespace vesk {

namespace {

QString g_activeLanguage = QStringLiteral("en");

} // namespace

const std::vector<AppLanguage> &AppI18n::availableLanguages()
{
    // Each code here except "zh" and "en" needs a column in tableLanguages(); without one it would
    // count as supported, yet the list-shaped tables would have no text for it. "en" must stay, as
    // normalize falls back to it.
    static const std::vector<AppLanguage> languages = {
        { QStringLiteral("zh"), QStringLiteral("中文"), QStringLiteral("Chinese") },
        { QStringLiteral("en"), QStringLiteral("English"), QStringLiteral("English") },
        { QStringLiteral("ru"), QStringLiteral("Русский"), QStringLiteral("Russian") },
        { QStringLiteral("ko"), QStringLiteral("한국어"), QStringLiteral("Korean") },
        { QStringLiteral("ja"), QStringLiteral("日本語"), QStringLiteral("Japanese") },
        { QStringLiteral("ar"), QStringLiteral("العربية"), QStringLiteral("Arabic") },
        { QStringLiteral("th"), QStringLiteral("ไทย"), QStringLiteral("Thai") },
        { QStringLiteral("hi"), QStringLiteral("हिन्दी"), QStringLiteral("Hindi") },
        { QStringLiteral("es"), QStringLiteral("Español"), QStringLiteral("Spanish") },
        { QStringLiteral("la"), QStringLiteral("Latina"), QStringLiteral("Latin") },
        { QStringLiteral("de"), QStringLiteral("Deutsch"), QStringLiteral("German") },
        { QStringLiteral("it"), QStringLiteral("Italiano"), QStringLiteral("Italian") },
        { QStringLiteral("pt"), QStringLiteral("Português"), QStringLiteral("Portuguese") },
        { QStringLiteral("tr"), QStringLiteral("Türkçe"), QStringLiteral("Turkish") },
        { QStringLiteral("vi"), QStringLiteral("Tiếng Việt"), QStringLiteral("Vietnamese") },
        { QStringLiteral("id"), QStringLiteral("Bahasa Indonesia"), QStringLiteral("Indonesian") },
    };
    return languages;
}

bool AppI18n::isSupported(const QString &code)
{
    // The match is exact and case-sensitive, so "pt" is supported while "PT" and "pt_BR" are not.
    const auto &all = availableLanguages();
    return std::any_of(all.begin(), all.end(), [&](const AppLanguage &l) { return l.code == code; });
}

QString AppI18n::normalize(const QString &code)
{
    return isSupported(code) ? code : QStringLiteral("en");
}

QString AppI18n::fromPlatformLocale(const QLocale &locale)
{
    // QLocale already maps deprecated subtags ("in", "iw", "ji") to their current languages.
    QString code = QLocale::languageToCode(locale.language()).toLower();
    // "in" is not in the language list, so left as it is it would end as English rather than
    // Indonesian.
    if (code == QLatin1String("in")) {
        code = QStringLiteral("id");
    }
    if (code == QLatin1String("zh")) {
        return code;
    }
    return isSupported(code) ? code : QStringLiteral("en");
}

QLocale AppI18n::localeFor(const QString &code)
{
    const QString normalized = normalize(code);
    if (normalized == QLatin1String("la")) {
        return QLocale(QStringLiteral("en"));
    }
    return QLocale(normalized);
}

namespace {

// The translation of `zh` in a table language, from the first table that has a row for it; none when no table
// has one or the row found first lacks the language.
std::optional<QString> tableText(const QString &zh, const QString &code)
{
    if (auto onboarding = onboardingTranslation(zh, code)) {
        return onboarding;
    }
    const auto &tables = detail::TranslationTables::instance();
    const detail::LanguageRow *row = nullptr;
    // pickTable wins over the app key table for the same Chinese text. A row found here ends the
    // search even when it lacks the language, whereas a list table without a usable entry lets the
    // next one try.
    if (const auto it = tables.pickTable.constFind(zh); it != tables.pickTable.constEnd()) {
        row = &*it;
    } else if (const auto index = tables.appKeys.byChinese.constFind(zh);
               index != tables.appKeys.byChinese.constEnd()) {
        row = &tables.appKeys.rows[std::size_t(*index)].second;
    }
    if (row) {
        const QString text = row->value(code);
        if (text.isEmpty()) {
            return std::nullopt;
        }
        return text;
    }
    if (auto feature = featureTranslation(zh, code)) {
        return feature;
    }
    if (auto desktop = desktopFeatureTranslation(zh, code)) {
        return desktop;
    }
    return screenTranslation(zh, code);
}

} // namespace

QString AppI18n::pick(const QString &en, const QString &language, const QString &zh)
{
    const QString code = normalize(language);
    if (code == QLatin1String("zh")) {
        return zh;
    }
    if (code == QLatin1String("en")) {
        return en;
    }
    return tableText(zh, code).value_or(en);
}

QString AppI18n::pickCount(
    qint64 count, const QString &enOne, const QString &enMany, const QString &language, const QString &zh)
{
    const QString code = normalize(language);
    if (count == 1 && code != QLatin1String("zh") && code != QLatin1String("en")) {
        // For count 1, "ru" and "小时" this looks up "小时|one"; without a usable row the call below
        // searches "小时" and, failing that, gives enOne. Counts such as 0 and -1 skip this step and
        // have enMany as their English text.
        if (auto one = tableText(singularKey(zh), code)) {
            return *one;
        }
    }
    return pick(count == 1 ? enOne : enMany, code, zh);
}

QString AppI18n::t(const QString &key, const QString &language)
{
    const detail::LanguageRow *row = detail::TranslationTables::instance().appKeys.find(key);
    if (!row) {
        return key;
    }
    // An empty or absent text counts as missing, so a row without Russian gives its English text,
    // then its Chinese one.
    for (const QString &code : { normalize(language), QStringLiteral("en"), QStringLiteral("zh") }) {
        const QString text = row->value(code);
        if (!text.isEmpty()) {
            return text;
        }
    }
    return key;
}

QString AppI18n::activeLanguage()
{
    return g_activeLanguage;
}

void AppI18n::setActiveLanguage(const QString &code)
{
    // An unsupported code is stored as "en".
    g_activeLanguage = normalize(code);
}

} // namespace vesk
