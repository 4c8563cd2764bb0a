/*
 * Looks a dotted key up in the desktop key table and hands it to AppI18n::t only when that table
 * has no row for it; a row without text in the language or English gives the key.
 */
#include "client/core/i18n/desktop_i18n.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/translation_tables.h"

namespace vesk {

QString DesktopI18n::key(const QString &key, const std::optional<QString> &language)
{
    const QString code = AppI18n::normalize(language.value_or(AppI18n::activeLanguage()));
    const detail::LanguageRow *row = detail::TranslationTables::instance().desktopKeys.find(key);
    if (!row) {
        return AppI18n::t(key, code);
    }
    for (const QString &candidate : { code, QStringLiteral("en") }) {
        const QString text = row->value(candidate);
        if (!text.isEmpty()) {
            return text;
        }
    }
    return key;
}

} // namespace vesk
