#include "client/features/node_groups/models/subscription_binding.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

SubscriptionBinding bound(QStringList sources, QStringList excluded = {}, QStringList extra = {})
{
    SubscriptionBinding binding;
    binding.sourceKeys = std::move(sources);
    binding.excludedKeys = std::move(excluded);
    binding.extraNodeIds = std::move(extra);
    return binding;
}

// Two subscriptions "a" and "b"; link "vless://shared" is listed by both (as nodes 2 and 3).
const SubscriptionSources kSources {
    { u"a"_s, { { 1, u"vless://one"_s }, { 2, u"vless://shared"_s } } },
    { u"b"_s, { { 3, u"vless://shared"_s }, { 4, u"trojan://four"_s } } },
};
const std::vector<SubscriptionMember> kAll { { 1, u"vless://one"_s }, { 2, u"vless://shared"_s },
    { 3, u"vless://shared"_s }, { 4, u"trojan://four"_s }, { 9, u"ss://own"_s }, { 10, u"ss://ten"_s } };

TEST(SubscriptionSourceKey, JoinsIdAndTrimmedUrl)
{
    EXPECT_EQ(subscriptionSourceKey(12, u" https://sub.example/list?t=1 \t"_s), u"12\nhttps://sub.example/list?t=1"_s);
}

TEST(SubscriptionBinding, ResolvesMembers)
{
    struct Case {
        const char *name;
        SubscriptionBinding binding;
        std::vector<qint64> expected;
    };
    const std::vector<Case> cases {
        { "sources in order, a shared link once from the first source", bound({ u"b"_s, u"a"_s }), { 3, 4, 1 } },
        { "a source without entry adds nothing", bound({ u"gone"_s, u"a"_s }), { 1, 2 } },
        { "extras follow in the order of all members", bound({ u"a"_s }, {}, { u"10"_s, u"9"_s }), { 1, 2, 9, 10 } },
        { "an excluded link stays out, even as an extra id",
            bound({ u"a"_s }, { u"vless://one"_s, u"ss://own"_s }, { u"9"_s }), { 2 } },
        { "an extra whose link a source already gave is not repeated", bound({ u"a"_s }, {}, { u"3"_s }), { 1, 2 } },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.binding.resolve(kSources, kAll), c.expected) << c.name;
    }
}

TEST(SubscriptionBinding, EditedFollowsTheSelection)
{
    SubscriptionBinding binding = bound({ u"a"_s, u"b"_s }, { u"vless://one"_s, u"vless://old"_s }, { u"7"_s });
    binding.origin = u"free"_s;

    // Everything of the sources selected: their links stop being excluded, unknown ones stay.
    const SubscriptionBinding all = binding.edited({ 1, 2, 3, 4 }, kSources);
    EXPECT_EQ(all.sourceKeys, binding.sourceKeys);
    EXPECT_EQ(all.origin, u"free"_s);
    EXPECT_EQ(all.excludedKeys, QStringList { u"vless://old"_s });
    EXPECT_TRUE(all.extraNodeIds.isEmpty());

    // Deselecting node 4 appends its link; node 3 is deselected but shares its link with selected
    // node 2, so that link stays in; node 9 of no source becomes an extra id, in selection order.
    const SubscriptionBinding some = binding.edited({ 9, 2, 1, 5 }, kSources);
    EXPECT_EQ(some.excludedKeys, (QStringList { u"vless://old"_s, u"trojan://four"_s }));
    EXPECT_EQ(some.extraNodeIds, (QStringList { u"9"_s, u"5"_s }));

    // The saved selection is what the binding resolves to.
    EXPECT_EQ(some.resolve(kSources, kAll), (std::vector<qint64> { 1, 2, 9 }));
}

} // namespace
} // namespace vesk
