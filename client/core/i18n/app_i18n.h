#pragma once

#include <QLocale>
#include <QString>

#include <vector>

namespace vesk {

// One English and Simplified Chinese pair, written at the text's point of use.
struct TextPair {
    QString en;
    QString zh;

    bool operator==(const TextPair &) const = default;
};

// One supported UI language.
struct AppLanguage {
    QString code;
    QString nativeName;
    QString englishName;

    bool operator==(const AppLanguage &) const = default;
};

// Resolves text pairs and dotted keys into a UI language. Event-loop thread only.
// No lookup fails: an unknown language reads as English, an unknown key gives the key itself and a
// Chinese text without a translation gives the English text.
class AppI18n {
public:
    // All supported languages in chooser order, without the unavailable ones.
    static const std::vector<AppLanguage> &availableLanguages();
    static bool isSupported(const QString &code);
    // The code itself when it is an available language, else "en".
    static QString normalize(const QString &code);
    // The language for a platform locale: any Chinese gives "zh", a supported language itself, the rest "en".
    static QString fromPlatformLocale(const QLocale &locale);
    // The locale handed to the toolkit; Latin has none of its own and formats as English.
    static QLocale localeFor(const QString &code);

    // The text of a pair in `language`: the pair itself for "zh" and "en", else the translation tables
    // keyed by the Chinese text, else the English text.
    static QString pick(const QString &en, const QString &language, const QString &zh);
    static QString pick(const TextPair &pair, const QString &language) { return pick(pair.en, language, pair.zh); }
    static QString pickCurrent(const QString &en, const QString &zh) { return pick(en, activeLanguage(), zh); }
    // The same for two UTF-8 literals, the form most texts of the services are written in.
    static QString pickCurrent(const char *en, const char *zh)
    {
        return pickCurrent(QString::fromUtf8(en), QString::fromUtf8(zh));
    }
    static QString pickCurrent(const TextPair &pair) { return pick(pair.en, activeLanguage(), pair.zh); }

    // The word or sentence that goes with `count`, in `language`. English takes `enOne` for exactly one, else
    // `enMany`; Chinese has one form. For exactly one the other languages take the singular row, the one keyed by
    // singularKey(zh), when a table has it, else the row of `zh` itself (the form for many).
    static QString pickCount(
        qint64 count, const QString &enOne, const QString &enMany, const QString &language, const QString &zh);
    // The table key of the singular row of a counted Chinese text: "小时" gives "小时|one".
    static QString singularKey(const QString &zh) { return zh + QStringLiteral("|one"); }

    // The text of a dotted key of the app's key table ("nav.nodes") in `language`; the key itself when
    // the table has no such key.
    static QString t(const QString &key, const QString &language);

    // The process-wide language of code without a view at hand ("en" until set).
    static QString activeLanguage();
    static void setActiveLanguage(const QString &code);
};

} // namespace vesk
