/*
 * Exercises the lookup of interface texts by language. A text is found through its Chinese wording
 * (pick, pickCurrent, pickCount) or through a dotted key (t, DesktopI18n::key), and a miss ends in
 * English or in the key itself. The active language is process-wide state that pickCurrent and the
 * one-argument key read, so the fixture puts it back after each test. The later tests query the
 * list tables directly, where a miss gives no result, and feed malformed rows to their parser.
 * Expected strings are real table entries, so rewording a translation means updating it here.
 */
#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/desktop_i18n.h"
#include "client/core/i18n/translation_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

// Restores the process-wide language after each test.
class I18nTest : public ::testing::Test {
protected:
    // gtest calls this even when a failed ASSERT ends a test early, so a language set there does
    // not leak into the next test.
    void TearDown() override { AppI18n::setActiveLanguage(QStringLiteral("en")); }
};

// One call of pick and its result. The fields en, language and zh stand in the order of pick's
// parameters, and name only labels a failure.
struct PickCase {
    const char *name;
    QString en;
    QString language;
    QString zh;
    QString expected;
};

TEST_F(I18nTest, PickFollowsTheLookupOrder)
{
    const QString settingsDe = AppI18n::t(QStringLiteral("nav.profile"), QStringLiteral("de"));
    // t returns the key itself when it finds nothing. Pinning the text here keeps the dotted-row
    // case below from comparing against such a fallback.
    ASSERT_EQ(settingsDe, QStringLiteral("Einstellungen"));
    // For a table language the Chinese text is what finds the row, and the English is what remains
    // when no row matches. So "Connection" with 连接 in German gives "Verbinden", the text of the
    // first dotted row with that Chinese wording, whatever the English says. Moving rows in the
    // app table can therefore change results.
    const PickCase cases[] = {
        { "chinese is the pair's own text", QStringLiteral("Settings"), QStringLiteral("zh"), QStringLiteral("设置"),
            QStringLiteral("设置") },
        { "english is the pair's own text", QStringLiteral("Settings"), QStringLiteral("en"), QStringLiteral("设置"),
            QStringLiteral("Settings") },
        { "unknown language reads as english", QStringLiteral("Settings"), QStringLiteral("fr"), QStringLiteral("设置"),
            QStringLiteral("Settings") },
        { "text found nowhere gives english", QStringLiteral("Nowhere"), QStringLiteral("ja"),
            QStringLiteral("无处可寻的文字"), QStringLiteral("Nowhere") },
        { "chinese table row", QStringLiteral("Risk"), QStringLiteral("la"), QStringLiteral("风险等级"),
            QStringLiteral("Periculum") },
        { "dotted row found by its chinese text", QStringLiteral("Settings"), QStringLiteral("de"),
            QStringLiteral("设置"), settingsDe },
        { "first dotted row in table order wins", QStringLiteral("Connection"), QStringLiteral("de"),
            QStringLiteral("连接"), QStringLiteral("Verbinden") },
        { "feature table (help)", QStringLiteral("Add node"), QStringLiteral("ko"), QStringLiteral("添加节点"),
            QStringLiteral("노드 추가") },
        { "desktop feature table", QStringLiteral("Reconnect"), QStringLiteral("ja"), QStringLiteral("重新连接"),
            QStringLiteral("再接続") },
        { "desktop feature table, last column", QStringLiteral("Reconnect"), QStringLiteral("id"),
            QStringLiteral("重新连接"), QStringLiteral("Sambungkan ulang") },
        // A screen's own row never shadows a row of the shared tables.
        { "desktop row before a screen's row", QStringLiteral("Reconnect"), QStringLiteral("ru"),
            QStringLiteral("重新连接"), QStringLiteral("Подключиться снова") },
        { "desktop row before the tray's row", QStringLiteral("Disconnecting..."), QStringLiteral("ru"),
            QStringLiteral("断开中..."), QStringLiteral("Отключение...") },
        { "a screen's own row", QStringLiteral("Active"), QStringLiteral("de"), QStringLiteral("活跃"),
            QStringLiteral("Aktiv") },
    };
    for (const PickCase &c : cases) {
        EXPECT_EQ(AppI18n::pick(c.en, c.language, c.zh), c.expected) << c.name;
    }
}

TEST_F(I18nTest, PickCurrentUsesTheNormalisedActiveLanguage)
{
    AppI18n::setActiveLanguage(QStringLiteral("tr"));
    EXPECT_EQ(AppI18n::activeLanguage(), QStringLiteral("tr"));
    EXPECT_EQ(AppI18n::pickCurrent(QStringLiteral("Retry"), QStringLiteral("重试")), QStringLiteral("Yeniden dene"));
    // An unsupported code is replaced when it is set, not when it is read: "xx" is already "en"
    // when asked for, and pickCurrent then gives the pair's English.
    AppI18n::setActiveLanguage(QStringLiteral("xx"));
    EXPECT_EQ(AppI18n::activeLanguage(), QStringLiteral("en"));
    EXPECT_EQ(
        AppI18n::pickCurrent(TextPair { QStringLiteral("Retry"), QStringLiteral("重试") }), QStringLiteral("Retry"));
}

TEST_F(I18nTest, DottedKeysFallBackStepByStep)
{
    // The app table: the language's text, English for an unknown language, the key when unknown.
    EXPECT_EQ(AppI18n::t(QStringLiteral("nav.nodes"), QStringLiteral("ru")), QStringLiteral("Узлы"));
    // An unknown language still finds the row and reads its English column, while an unknown key,
    // two checks below, has no row and comes back unchanged.
    EXPECT_EQ(AppI18n::t(QStringLiteral("nav.nodes"), QStringLiteral("fr")), QStringLiteral("Nodes"));
    EXPECT_EQ(AppI18n::t(QStringLiteral("nav.nodes"), QStringLiteral("zh")), QStringLiteral("节点"));
    EXPECT_EQ(AppI18n::t(QStringLiteral("no.such.key"), QStringLiteral("de")), QStringLiteral("no.such.key"));

    // The desktop table first, then the app table, then the key.
    EXPECT_EQ(DesktopI18n::key(QStringLiteral("nav.dashboard"), QStringLiteral("zh")), QStringLiteral("首页"));
    EXPECT_EQ(DesktopI18n::key(QStringLiteral("nav.nodes"), QStringLiteral("de")),
        AppI18n::t(QStringLiteral("nav.nodes"), QStringLiteral("de")));
    // The check before this one would also hold if both lookups returned the bare key; the literal
    // text rules that out.
    EXPECT_EQ(DesktopI18n::key(QStringLiteral("nav.nodes"), QStringLiteral("de")), QStringLiteral("Knoten"));
    EXPECT_EQ(DesktopI18n::key(QStringLiteral("no.such.key"), QStringLiteral("de")), QStringLiteral("no.such.key"));

    // Without a language the active one is used.
    AppI18n::setActiveLanguage(QStringLiteral("vi"));
    EXPECT_EQ(DesktopI18n::key(QStringLiteral("section.app")), QStringLiteral("Ứng dụng"));
}

TEST_F(I18nTest, PlaceholdersSurviveTranslation)
{
    for (const AppLanguage &language : AppI18n::availableLanguages()) {
        const QString text = DesktopI18n::key(QStringLiteral("traffic.legacyUsage"), language.code);
        // The tokens must survive letter for letter, but their order is free, since a translation
        // may need to put the total before the month.
        EXPECT_TRUE(text.contains(QStringLiteral("{month}")) && text.contains(QStringLiteral("{total}")))
            << language.code.toStdString();
    }
}

TEST_F(I18nTest, EveryLanguageIsSelectedByItsPlatformLocale)
{
    // The first sixteen rows cover the sixteen supported languages, one each. They are listed by
    // hand and not read from availableLanguages, so a new language needs its own row here.
    const std::pair<const char *, const char *> cases[] = {
        { "zh_CN", "zh" },
        { "en_US", "en" },
        { "ru_RU", "ru" },
        { "ko_KR", "ko" },
        { "ja_JP", "ja" },
        { "ar_EG", "ar" },
        { "th_TH", "th" },
        { "hi_IN", "hi" },
        { "es_ES", "es" },
        { "la", "la" },
        { "de_DE", "de" },
        { "it_IT", "it" },
        { "pt_BR", "pt" },
        { "tr_TR", "tr" },
        { "vi_VN", "vi" },
        { "id_ID", "id" },
        // Any Chinese script or region is Chinese; unsupported languages read as English; deprecated
        // subtags map to their current language.
        { "zh_TW", "zh" },
        { "zh_Hant_HK", "zh" },
        { "fr_FR", "en" },
        { "in", "id" },
        { "in_ID", "id" },
        { "C", "en" },
    };
    for (const auto &[locale, expected] : cases) {
        // The name passes through QLocale first, so the result depends on how Qt parses it, for
        // instance on how it reads the old subtag "in".
        EXPECT_EQ(AppI18n::fromPlatformLocale(QLocale(QString::fromLatin1(locale))), QString::fromLatin1(expected))
            << locale;
    }
}

TEST_F(I18nTest, LocaleForToolkit)
{
    // Only the language of the locale is compared; its territory is left open.
    EXPECT_EQ(AppI18n::localeFor(QStringLiteral("la")).language(), QLocale::English);
    EXPECT_EQ(AppI18n::localeFor(QStringLiteral("xx")).language(), QLocale::English);
    EXPECT_EQ(AppI18n::localeFor(QStringLiteral("de")).language(), QLocale::German);
    EXPECT_EQ(AppI18n::localeFor(QStringLiteral("zh")).language(), QLocale::Chinese);
    // Latin texts stay Latin even though the toolkit formats as English.
    EXPECT_EQ(AppI18n::pick(QStringLiteral("Retry"), QStringLiteral("la"), QStringLiteral("重试")),
        QStringLiteral("Iterum conare"));
}

TEST_F(I18nTest, LanguageListAndNormalisation)
{
    const auto &languages = AppI18n::availableLanguages();
    // The fourteen table languages plus Chinese and English. The check is fatal because front()
    // and back() below need a list that is not empty.
    ASSERT_EQ(languages.size(), 16u);
    EXPECT_EQ(languages.front().code, QStringLiteral("zh"));
    EXPECT_EQ(languages.back().nativeName, QStringLiteral("Bahasa Indonesia"));
    EXPECT_TRUE(AppI18n::isSupported(QStringLiteral("la")));
    EXPECT_FALSE(AppI18n::isSupported(QStringLiteral("DE")));
    // Codes are matched by exact case and are not lowered first, so "DE" becomes English and not
    // German.
    EXPECT_EQ(AppI18n::normalize(QStringLiteral("DE")), QStringLiteral("en"));
    EXPECT_EQ(AppI18n::normalize(QStringLiteral("hi")), QStringLiteral("hi"));
}

TEST_F(I18nTest, ListTablesAnswerOnlyTheFourteenCodesExactly)
{
    // Shows that the row exists, so the empty results in the loop below come from the language
    // code and not from an absent text.
    EXPECT_EQ(desktopFeatureTranslation(QStringLiteral("重新连接"), QStringLiteral("ru")),
        QStringLiteral("Подключиться снова"));
    // Chinese and English have no column in these tables, and "RU" shows that case matters. The
    // tables do not fall back; choosing a substitute text is left to the caller.
    for (const char *code : { "zh", "en", "RU", "fr", "" }) {
        EXPECT_FALSE(desktopFeatureTranslation(QStringLiteral("重新连接"), QString::fromLatin1(code))) << code;
        EXPECT_FALSE(featureTranslation(QStringLiteral("添加节点"), QString::fromLatin1(code))) << code;
    }
    // The reverse case: a valid code with a text that has no row.
    EXPECT_FALSE(featureTranslation(QStringLiteral("不存在"), QStringLiteral("de")));
    // The same three limits for the onboarding table, again after one hit that proves the row is
    // there: wrong case, unknown language, unknown text.
    EXPECT_EQ(onboardingTranslation(QStringLiteral("稍后再说"), QStringLiteral("ru")), QStringLiteral("Позже"));
    EXPECT_FALSE(onboardingTranslation(QStringLiteral("稍后再说"), QStringLiteral("RU")));
    EXPECT_FALSE(onboardingTranslation(QStringLiteral("稍后再说"), QStringLiteral("fr")));
    EXPECT_FALSE(onboardingTranslation(QStringLiteral("不存在"), QStringLiteral("ru")));
    // The text lookup asks the onboarding table first.
    EXPECT_EQ(AppI18n::pick(QStringLiteral("Get free nodes"), QStringLiteral("de"), QStringLiteral("获取免费节点")),
        QStringLiteral("Kostenlose Knoten holen"));
}

// A counted text takes the singular for exactly one and the form for many otherwise, in every language that has
// two; a language with one form keeps it, and a text without a singular row keeps its one row.
TEST_F(I18nTest, CountedTextsTakeTheSingularForOne)
{
    // zh is the wording that finds the row, the same for one and for many; count decides which
    // form is returned.
    struct CountCase {
        const char *language;
        qint64 count;
        const char *zh;
        const char *expected;
    };
    // Traced for 小时 in German: 1 gives "Stunde", while 24 and 0 both give "Stunden", so zero
    // counts as many. 连接 has no singular row, so a count of 1 still gives its only text,
    // "Verbinden". The {count} token is returned unfilled, as the link rows show.
    const CountCase cases[] = {
        { "de", 1, "小时", "Stunde" },
        { "de", 24, "小时", "Stunden" },
        { "de", 0, "小时", "Stunden" },
        { "de", 1, "{count} 个链接", "{count} Link" },
        { "de", 3, "{count} 个链接", "{count} Links" },
        { "ru", 1, "条规则", "правило" },
        { "ru", 5, "条规则", "правил" },
        { "ar", 1, "个节点", "عقدة" },
        { "ar", 7, "个节点", "عقد" },
        { "es", 1, "个节点链接", "enlace de nodo" },
        { "es", 2, "个节点链接", "enlaces de nodos" },
        { "ja", 1, "小时", "時間" },
        { "en", 1, "小时", "hour" },
        { "en", 2, "小时", "hours" },
        { "zh", 1, "小时", "小时" },
        { "de", 1, "连接", "Verbinden" },
    };
    for (const CountCase &c : cases) {
        // "hour" and "hours" are passed in every case, even for links and rules. They decide the
        // result only in the English rows; the table languages go by the Chinese text, and Chinese
        // returns it as it is.
        EXPECT_EQ(AppI18n::pickCount(c.count, QStringLiteral("hour"), QStringLiteral("hours"),
                      QString::fromLatin1(c.language), QString::fromUtf8(c.zh)),
            QString::fromUtf8(c.expected))
            << c.language << " " << c.count << " " << c.zh;
    }
}

TEST_F(I18nTest, MalformedListRowGivesNoResult)
{
    // A row holds fourteen entries, one per table language in a fixed order, with German ninth,
    // Italian tenth and Indonesian last. The rows are, in turn, one entry short, with an empty
    // ninth entry, with a number as ninth entry, and complete.
    const auto table = detail::parseListTable(QByteArrayLiteral(
        R"({"短行": ["a","b","c","d","e","f","g","h","i","j","k","l","m"],
            "空项": ["a","b","c","d","e","f","g","h","","j","k","l","m","n"],
            "数字": ["a","b","c","d","e","f","g","h",9,"j","k","l","m","n"],
            "正常": ["a","b","c","d","e","f","g","h","i","j","k","l","m","n"]})"));
    // The row has only thirteen entries. Russian is not the last column, yet it gets nothing: a
    // row of the wrong length is refused as a whole, because its entries can no longer be matched
    // to languages.
    EXPECT_FALSE(detail::listTranslation(table, QStringLiteral("短行"), QStringLiteral("ru")));
    EXPECT_FALSE(detail::listTranslation(table, QStringLiteral("空项"), QStringLiteral("de")));
    // An empty entry costs only its own language; Italian, right after it, still reads "j".
    EXPECT_EQ(detail::listTranslation(table, QStringLiteral("空项"), QStringLiteral("it")), QStringLiteral("j"));
    // A non-text entry keeps its place, so the languages after it do not shift.
    EXPECT_FALSE(detail::listTranslation(table, QStringLiteral("数字"), QStringLiteral("de")));
    // If the number were dropped, the row would shrink to thirteen entries and "n" would no longer
    // be the fourteenth.
    EXPECT_EQ(detail::listTranslation(table, QStringLiteral("数字"), QStringLiteral("id")), QStringLiteral("n"));
    EXPECT_EQ(detail::listTranslation(table, QStringLiteral("正常"), QStringLiteral("id")), QStringLiteral("n"));
    // Input that is not JSON yields an empty table, so later lookups simply find nothing.
    EXPECT_TRUE(detail::parseListTable(QByteArrayLiteral("not json")).isEmpty());
}

} // namespace
} // namespace vesk
