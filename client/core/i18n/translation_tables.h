#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk {

// The fourteen languages that come from translation tables, in the column order of every list-shaped
// table: "ru", "ko", "ja", "ar", "th", "hi", "es", "la", "de", "it", "pt", "tr", "vi", "id".
const QStringList &tableLanguages();

// Chinese-keyed lookups of the list-shaped tables. Each gives std::nullopt when `language` is not exactly
// one of the fourteen table languages, when the table has no row for `zh`, or when the row is malformed
// (not exactly fourteen entries, or an empty entry).
std::optional<QString> featureTranslation(const QString &zh, const QString &language);
std::optional<QString> desktopFeatureTranslation(const QString &zh, const QString &language);
// The screens' own rows (one file per screen), asked after the two shared tables, which they never shadow.
std::optional<QString> screenTranslation(const QString &zh, const QString &language);
// The first-use onboarding texts; its rows are added together with the onboarding screens.
std::optional<QString> onboardingTranslation(const QString &zh, const QString &language);

// Reads the key tables now, on any thread, so that the first translated text does not wait for them.
void preloadTranslationTables();

namespace detail {

// A row keyed by language code ("zh", "en" and the table languages).
using LanguageRow = QHash<QString, QString>;

// A dotted-key table: rows in file order plus an index by key.
struct KeyTable {
    std::vector<std::pair<QString, LanguageRow>> rows;
    QHash<QString, qsizetype> byKey;
    // Row index of the first row (in file order) whose "zh" text equals the key of this map.
    QHash<QString, qsizetype> byChinese;

    const LanguageRow *find(const QString &key) const;
};

// The compiled-in key tables, read from the Qt resources once, on first use (the list-shaped tables are read
// apart, on their first lookup in a table language).
struct TranslationTables {
    KeyTable appKeys; // AppI18n::t
    KeyTable desktopKeys; // DesktopI18n::key
    QHash<QString, LanguageRow> pickTable; // AppI18n::pick, keyed by Chinese

    static const TranslationTables &instance();
};

// Resource paths of the table files (":/vesk/i18n/<name>.json").
QString translationResourcePath(const QString &name);

// A list-shaped table from its JSON text; unreadable text gives an empty table.
QHash<QString, QStringList> parseListTable(const QByteArray &json);
// The lookup rule of every list-shaped table (see featureTranslation).
std::optional<QString> listTranslation(
    const QHash<QString, QStringList> &table, const QString &zh, const QString &language);

} // namespace detail

} // namespace vesk
