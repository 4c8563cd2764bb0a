// The strategy texts and the country ranking of the groups page.

#include "client/features/node_groups/ui/node_group_texts.h"
#include "client/ui/components/desktop_locale_scope.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace Qt::StringLiterals;

// Gives the nodes ids from 1 in list order and stores each country text as it stands, so trimming,
// upper-casing and reading UK as GB are left to the function under test.
std::vector<Node> withCountries(const QStringList &countries)
{
    std::vector<Node> nodes;
    for (const QString &country : countries) {
        Node node;
        node.id = qint64(nodes.size()) + 1;
        node.country = country;
        nodes.push_back(node);
    }
    return nodes;
}

TEST(RankNodeGroupCountries, CountsTrimmedUpperCaseCodesWithUkAsGb)
{
    using Ranked = std::vector<std::pair<QString, int>>;
    // In the second row " jp", "JP " and "jp" fold into one code with count 3, so JP comes before
    // US with 1.
    const struct {
        QStringList countries;
        Ranked ranked;
    } rows[] = {
        { {}, {} },
        { { u" jp"_s, u"JP "_s, u"jp"_s, u"us"_s }, { { u"JP"_s, 3 }, { u"US"_s, 1 } } },
        { { u"uk"_s, u" Uk "_s, u"GB"_s }, { { u"GB"_s, 3 } } },
        // Three letters, a digit, empty and non-Latin texts are not counted.
        { { u"USA"_s, u"U1"_s, QString(), u"日本"_s, u"-"_s }, {} },
        // Equal counts by code.
        { { u"SG"_s, u"DE"_s, u"sg"_s, u"de"_s, u"SG"_s, u"DE"_s, u"hk"_s },
            { { u"DE"_s, 3 }, { u"SG"_s, 3 }, { u"HK"_s, 1 } } },
    };
    for (const auto &row : rows) {
        // Comparing whole vectors checks the order of the ranking as well as its counts.
        EXPECT_EQ(rankNodeGroupCountries(withCountries(row.countries)), row.ranked)
            << row.countries.join(u',').toStdString();
    }
}

TEST(NodeGroupStrategyTexts, LabelsKeepTheirSymbolInEveryLanguage)
{
    // Three scopes are alive at once; each label takes its language from the scope passed to it,
    // not from the one made last.
    DesktopLocaleScope english(u"en"_s);
    DesktopLocaleScope chinese(u"zh"_s);
    DesktopLocaleScope german(u"de"_s);
    EXPECT_EQ(nodeGroupStrategyLabel(&english, NodeGroupStrategy::leastPing), u"\u26A1 Lowest latency"_s);
    EXPECT_EQ(nodeGroupStrategyLabel(&chinese, NodeGroupStrategy::fallback), u"\U0001F4E6 主备切换"_s);
    EXPECT_EQ(nodeGroupStrategyLabel(&chinese, NodeGroupStrategy::loadBalance), u"\u2696\uFE0F 负载均衡"_s);
    // The German wording itself is left open: the label must keep the symbol and must differ from
    // the English text, which it would equal if the translation were absent.
    EXPECT_TRUE(nodeGroupStrategyLabel(&german, NodeGroupStrategy::loadBalance).startsWith(u"\u2696\uFE0F "_s));
    EXPECT_NE(nodeGroupStrategyLabel(&german, NodeGroupStrategy::loadBalance), u"\u2696\uFE0F Load balance"_s);
    EXPECT_EQ(nodeGroupStrategyDescription(&english, NodeGroupStrategy::fallback),
        u"Switch to backup nodes in order when the primary is unavailable"_s);
}

} // namespace
} // namespace vesk
