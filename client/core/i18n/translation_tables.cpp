/*
 * Loads the translation tables from JSON resources and answers lookups by dotted key or by Chinese
 * text. Two shapes exist: objects that name each language, held in the shared TranslationTables,
 * and plain lists whose positions follow tableLanguages(). Each list table is a static local to
 * its lookup function, filled on first use, and those lookups all end in listTranslation. Missing
 * files and malformed data shrink to empty tables or entries, which lookups report as no
 * translation.
 */
#include "client/core/i18n/translation_tables.h"

#include "client/shared/json.h"
#include "client/shared/json_text.h"

#include <QDir>
#include <QFile>

namespace vesk {

namespace {

// A missing or unreadable table gives an empty table rather than a failure, so that a broken table
// costs translations, never the app (the data tests catch it at build time).
Json parseTable(const QByteArray &bytes)
{
    Json parsed = tryParseJsonText(std::string_view(bytes.constData(), std::size_t(bytes.size())))
                      .value_or(Json(Json::value_t::discarded));
    // A failed parse arrives here as a discarded value, which is no object either, so callers can
    // iterate over keys without checking the shape.
    if (!parsed.is_object()) {
        return Json::object();
    }
    return parsed;
}

Json readTable(const QString &name)
{
    QFile file(detail::translationResourcePath(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return Json::object();
    }
    return parseTable(file.readAll());
}

detail::LanguageRow languageRow(const Json &value)
{
    detail::LanguageRow row;
    if (!value.is_object()) {
        return row;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        // A non-text value is dropped, so value() later gives an empty string for that language,
        // which the lookups treat as missing.
        if (it.value().is_string()) {
            row.insert(fromUtf8(it.key()), fromUtf8(it.value().get<std::string>()));
        }
    }
    return row;
}

// Entries keep their positions: a non-text entry becomes an empty one, so a broken row still has the
// wrong shape instead of shifting its neighbours into the wrong languages.
QStringList listRow(const Json &value)
{
    QStringList row;
    if (!value.is_array()) {
        return row;
    }
    for (const Json &entry : value) {
        row.append(entry.is_string() ? fromUtf8(entry.get<std::string>()) : QString());
    }
    return row;
}

detail::KeyTable keyTable(const Json &json)
{
    detail::KeyTable table;
    for (auto it = json.begin(); it != json.end(); ++it) {
        const QString key = fromUtf8(it.key());
        if (table.byKey.contains(key)) {
            continue;
        }
        // The size before the append is the position of the new row: 0 for the first, 1 for the
        // second. Both hashes store these positions, so rows must not be reordered or removed
        // afterwards.
        const qsizetype index = qsizetype(table.rows.size());
        table.rows.emplace_back(key, languageRow(it.value()));
        table.byKey.insert(key, index);
        const QString zh = table.rows.back().second.value(QStringLiteral("zh"));
        // When several keys share a Chinese text, the first in iteration order keeps it; the later
        // ones stay reachable by key.
        if (!zh.isEmpty() && !table.byChinese.contains(zh)) {
            table.byChinese.insert(zh, index);
        }
    }
    return table;
}

QHash<QString, detail::LanguageRow> languageRowTable(const Json &json)
{
    QHash<QString, detail::LanguageRow> table;
    for (auto it = json.begin(); it != json.end(); ++it) {
        table.insert(fromUtf8(it.key()), languageRow(it.value()));
    }
    return table;
}

QHash<QString, QStringList> listTable(const Json &json)
{
    QHash<QString, QStringList> table;
    for (auto it = json.begin(); it != json.end(); ++it) {
        table.insert(fromUtf8(it.key()), listRow(it.value()));
    }
    return table;
}

} // namespace

const QStringList &tableLanguages()
{
    // The order is the column layout of the list tables: "ru" is entry 0, "ja" entry 2, "id" entry
    // 13. Swapping two codes would swap their texts, and adding one without extending the data
    // would make listTranslation reject every row of the old length.
    static const QStringList languages = {
        QStringLiteral("ru"),
        QStringLiteral("ko"),
        QStringLiteral("ja"),
        QStringLiteral("ar"),
        QStringLiteral("th"),
        QStringLiteral("hi"),
        QStringLiteral("es"),
        QStringLiteral("la"),
        QStringLiteral("de"),
        QStringLiteral("it"),
        QStringLiteral("pt"),
        QStringLiteral("tr"),
        QStringLiteral("vi"),
        QStringLiteral("id"),
    };
    return languages;
}

// The list-shaped tables only speak the fourteen table languages; each is read on its first lookup in one of
// them, so a start in English or Chinese reads none (they are most of the tables' text).
std::optional<QString> featureTranslation(const QString &zh, const QString &language)
{
    if (!tableLanguages().contains(language)) {
        return std::nullopt;
    }
    static const QHash<QString, QStringList> table = listTable(readTable(QStringLiteral("feature_table")));
    return detail::listTranslation(table, zh, language);
}

std::optional<QString> screenTranslation(const QString &zh, const QString &language)
{
    if (!tableLanguages().contains(language)) {
        return std::nullopt;
    }
    static const QHash<QString, QStringList> table = [] {
        // Each screen keeps its rows in a file of its own under features/.
        QHash<QString, QStringList> loaded;
        const QDir fragments(QStringLiteral(":/vesk/i18n/features"));
        for (const QString &file : fragments.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Name)) {
            // chopped(5) removes ".json", which translationResourcePath adds again: "home.json" is
            // read as "features/home".
            const QHash<QString, QStringList> rows = listTable(readTable(QStringLiteral("features/") + file.chopped(5)));
            for (auto it = rows.constBegin(); it != rows.constEnd(); ++it) {
                // When two files hold the same Chinese text, the later file by name wins, since
                // insert replaces the value; the sorted listing keeps that outcome stable.
                loaded.insert(it.key(), it.value());
            }
        }
        return loaded;
    }();
    return detail::listTranslation(table, zh, language);
}

std::optional<QString> desktopFeatureTranslation(const QString &zh, const QString &language)
{
    if (!tableLanguages().contains(language)) {
        return std::nullopt;
    }
    static const QHash<QString, QStringList> table = listTable(readTable(QStringLiteral("desktop_feature_table")));
    return detail::listTranslation(table, zh, language);
}

std::optional<QString> onboardingTranslation(const QString &zh, const QString &language)
{
    if (!tableLanguages().contains(language)) {
        return std::nullopt;
    }
    static const QHash<QString, QStringList> table = listTable(readTable(QStringLiteral("onboarding_table")));
    return detail::listTranslation(table, zh, language);
}

void preloadTranslationTables()
{
    // Builds the two key tables and the pick table now rather than at the first lookup; the list
    // tables are still read on demand.
    detail::TranslationTables::instance();
}

namespace detail {

const LanguageRow *KeyTable::find(const QString &key) const
{
    const auto it = byKey.constFind(key);
    if (it == byKey.constEnd()) {
        return nullptr;
    }
    // The pointer refers into rows, so it holds only while the table stays unchanged; the tables
    // from TranslationTables::instance() are const and last for the rest of the process.
    return &rows[std::size_t(*it)].second;
}

const TranslationTables &TranslationTables::instance()
{
    static const TranslationTables tables = [] {
        TranslationTables loaded;
        loaded.appKeys = keyTable(readTable(QStringLiteral("app_keys")));
        loaded.desktopKeys = keyTable(readTable(QStringLiteral("desktop_keys")));
        loaded.pickTable = languageRowTable(readTable(QStringLiteral("pick_table")));
        return loaded;
    }();
    return tables;
}

QString translationResourcePath(const QString &name)
{
    return QStringLiteral(":/vesk/i18n/") + name + QStringLiteral(".json");
}

QHash<QString, QStringList> parseListTable(const QByteArray &json)
{
    // Takes the same parsing steps as the resource files, so malformed bytes give an empty table
    // here too.
    return listTable(parseTable(json));
}

std::optional<QString> listTranslation(
    const QHash<QString, QStringList> &table, const QString &zh, const QString &language)
{
    const qsizetype column = tableLanguages().indexOf(language);
    if (column < 0) {
        return std::nullopt;
    }
    const auto it = table.constFind(zh);
    // A row of the wrong length is refused whole, because with 13 entries there is no telling
    // which language is absent and the later ones could be read from the wrong column.
    if (it == table.constEnd() || it->size() != tableLanguages().size()) {
        return std::nullopt;
    }
    const QString &text = it->at(column);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

} // namespace detail

} // namespace vesk
