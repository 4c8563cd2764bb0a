/*
 * Checks the texts that the built-in policies carry in different languages. One test pins exact
 * German and Japanese strings, the other walks a list of languages and compares each policy with
 * its English counterpart at the same index.
 */
#include "client/features/policy/store/builtin_policies.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

TEST(BuiltinPolicies, ShowTranslatedNamesAndDescriptions)
{
    const std::vector<Policy> german = builtinPoliciesForLanguage(u"de"_s);
    // The size check has to stop the test here, because the next lines index up to german[3].
    ASSERT_EQ(german.size(), 4u);
    EXPECT_EQ(german[0].name, u"Intelligentes Routing"_s);
    EXPECT_EQ(german[3].description, u"Alle Proxy-Regeln vorübergehend umgehen."_s);

    const std::vector<Policy> japanese = builtinPoliciesForLanguage(u"ja"_s);
    ASSERT_EQ(japanese.size(), 4u);
    EXPECT_EQ(japanese[1].name, u"グローバルプロキシ"_s);
    EXPECT_EQ(japanese[2].description, u"GFW リストのドメインはプロキシ経由、それ以外は直接接続します。"_s);
}

TEST(BuiltinPolicies, EveryTableLanguageHasItsOwnTexts)
{
    const std::vector<Policy> english = builtinPoliciesForLanguage(u"en"_s);
    for (const QString &language : { u"ru"_s, u"ko"_s, u"ja"_s, u"ar"_s, u"th"_s, u"hi"_s, u"es"_s, u"la"_s, u"de"_s,
             u"it"_s, u"pt"_s, u"tr"_s, u"vi"_s, u"id"_s }) {
        const std::vector<Policy> translated = builtinPoliciesForLanguage(language);
        ASSERT_EQ(translated.size(), english.size());
        // Inequality is enough to catch a language that falls back to English, or a single name or
        // description left untranslated.
        for (std::size_t i = 0; i < translated.size(); ++i) {
            EXPECT_NE(translated[i].name, english[i].name) << language.toStdString() << " policy " << i;
            EXPECT_NE(translated[i].description, english[i].description) << language.toStdString() << " policy " << i;
        }
    }
}

} // namespace
} // namespace vesk
