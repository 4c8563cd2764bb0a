/*
 * Checks the built-in help: the order and names of the topics, the split of a section into title
 * and body, and the number of sections under each topic. The last test walks topics, table
 * languages and sections together, sending each text through AppI18n::pick. Expected names, counts
 * and sample strings are written out by hand, so a change to the help content has to be repeated
 * here.
 */
#include "client/core/help/feature_help.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/translation_tables.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(FeatureHelp, TopicsInOrderWithTheirNames)
{
    const auto &topics = allFeatureHelpTopics();
    // The loop below indexes names by the topic count, so a different size must end the test
    // before it can read past the six entries.
    ASSERT_EQ(topics.size(), 6u);
    const char *names[] = { "nodes", "policy", "processRules", "deployment", "nodeGroups", "generateLink" };
    for (std::size_t i = 0; i < topics.size(); ++i) {
        EXPECT_EQ(featureHelpTopicName(topics[i]), QString::fromLatin1(names[i]));
    }
    EXPECT_EQ(toString(FeatureHelpTopic::nodeGroups), QStringLiteral("FeatureHelpTopic.nodeGroups"));
}

TEST(FeatureHelp, SplitTakesTheFirstLineAsTitle)
{
    // Only the first newline separates title from body; the second one stays inside the body.
    EXPECT_EQ(splitHelpSection(QStringLiteral("Title\nLine one\nLine two")),
        (HelpSectionText { QStringLiteral("Title"), QStringLiteral("Line one\nLine two") }));
    EXPECT_EQ(splitHelpSection(QStringLiteral("Only a title")),
        (HelpSectionText { QStringLiteral("Only a title"), QString() }));
    EXPECT_EQ(splitHelpSection(QString()), (HelpSectionText { QString(), QString() }));
}

TEST(FeatureHelp, SectionCountsAndExamples)
{
    const std::pair<FeatureHelpTopic, std::size_t> counts[] = {
        { FeatureHelpTopic::nodes, 3 },
        { FeatureHelpTopic::policy, 5 },
        { FeatureHelpTopic::processRules, 3 },
        { FeatureHelpTopic::deployment, 5 },
        { FeatureHelpTopic::nodeGroups, 4 },
        { FeatureHelpTopic::generateLink, 4 },
    };
    for (const auto &[topic, count] : counts) {
        EXPECT_EQ(featureHelpContent(topic).sections.size(), count) << featureHelpTopicName(topic).toStdString();
    }
    const auto &nodes = featureHelpContent(FeatureHelpTopic::nodes);
    // The example is optional and is dereferenced below, so a missing one has to stop the test
    // here.
    ASSERT_TRUE(nodes.sections[1].example);
    EXPECT_TRUE(nodes.sections[1].example->contains(QStringLiteral("Hysteria2 · hysteria2:// / hy2://")));
    EXPECT_EQ(nodes.sections[1].example->count(QLatin1Char('\n')), 16); // 17 protocols, one per line
    const auto &link = featureHelpContent(FeatureHelpTopic::generateLink);
    // Compared without dereferencing, so an absent example is reported as a mismatch.
    EXPECT_EQ(link.sections[1].example, QStringLiteral("192.168.8.0/24 → 192.168.8.185"));
}

// Every help text is translated in every table language, and each translation keeps the section's shape
// (a title line and body lines), so the dialog splits every language alike.
TEST(FeatureHelp, EveryTextResolvesInEveryLanguage)
{
    for (FeatureHelpTopic topic : allFeatureHelpTopics()) {
        const FeatureHelpContent &content = featureHelpContent(topic);
        const std::string name = featureHelpTopicName(topic).toStdString();
        EXPECT_FALSE(content.title.en.isEmpty() || content.title.zh.isEmpty()) << name;
        for (const QString &language : tableLanguages()) {
            const QString title = AppI18n::pick(content.title, language);
            // pick falls back to the English text when no row matches, so equality with English is
            // taken as a missing row. A translation spelled exactly like the English would fail
            // too.
            EXPECT_NE(title, content.title.en) << name << " title in " << language.toStdString();
            for (const HelpSection &section : content.sections) {
                const QString text = AppI18n::pick(section.copy, language);
                EXPECT_NE(text, section.copy.en)
                    << name << " section \"" << splitHelpSection(section.copy.en).title.toStdString() << "\" in "
                    << language.toStdString();
                // Line breaks are compared with the Chinese text here, and the English is compared
                // with the Chinese further down, which together ties all languages to one shape.
                EXPECT_EQ(text.count(QLatin1Char('\n')), section.copy.zh.count(QLatin1Char('\n')))
                    << name << " in " << language.toStdString();
                // An equal number of line breaks does not rule out a text that starts with one,
                // which would split into an empty title.
                EXPECT_FALSE(splitHelpSection(text).title.isEmpty());
            }
        }
        for (const HelpSection &section : content.sections) {
            EXPECT_EQ(section.copy.en.count(QLatin1Char('\n')), section.copy.zh.count(QLatin1Char('\n'))) << name;
        }
    }
}

} // namespace
} // namespace vesk
