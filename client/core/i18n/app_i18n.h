#pragma once

#include <QLocale>
#include <QString>

#include <vector>

namespace vesk {

// One English and Simplified Chinese pair, written at the text's point of use.
struct TextPair {
    QString en;
    QString zh;
};

// One supported UI language.
struct AppLanguage {
    QString code;
    QString nativeName;
    QString englishName;
};

// Resolves text pairs and dotted keys into the active UI language. Event-loop thread only.
class AppI18n {
public:
    // All supported languages in chooser order, without the unavailable ones.
    static const std::vector<AppLanguage> &availableLanguages();
    static bool isSupported(const QString &code);
    // The code itself when it is an available language, else "en".
    static QString normalize(const QString &code);
    static QString fromPlatformLocale(const QLocale &locale);
    static QLocale localeFor(const QString &code);

    static QString pick(const QString &en, const QString &language, const QString &zh);
    static QString pick(const TextPair &pair, const QString &language) { return pick(pair.en, language, pair.zh); }
    static QString pickCurrent(const QString &en, const QString &zh) { return pick(en, activeLanguage(), zh); }
    static QString pickCurrent(const TextPair &pair) { return pick(pair.en, activeLanguage(), pair.zh); }

    static QString activeLanguage();
    static void setActiveLanguage(const QString &code);
};

} // namespace vesk
