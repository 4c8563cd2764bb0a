#include "tests/client/features/policy/store/policy_store_fixture.h"

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

Rule rule(const QString &id, RuleType type = RuleType::geosite, const QString &value = u"cn"_s)
{
    return Rule(RuleAction::direct, type, value, id);
}

Policy policy(std::optional<qint64> id, std::vector<Rule> rules)
{
    Policy p;
    p.id = id;
    p.name = u"P"_s;
    p.emoji = u"⚡"_s;
    p.rules = std::move(rules);
    return p;
}

std::vector<QString> ruleIds(const Policy &p)
{
    std::vector<QString> ids;
    for (const Rule &r : p.rules) {
        ids.push_back(r.id);
    }
    return ids;
}

TEST(PolicyDraft, Dirtiness)
{
    const Policy base = policy(1001, { rule(u"a"_s), rule(u"b"_s, RuleType::match, {}) });
    const PolicyDraft clean = PolicyDraft::clean(base);
    EXPECT_FALSE(clean.isDirty());
    EXPECT_TRUE(PolicyDraft::clean(policy(std::nullopt, {})).isDirty());

    // Rule ids and the built-in flag are not compared.
    Policy sameContent = base;
    sameContent.rules[0].id = u"other"_s;
    sameContent.isBuiltin = true;
    EXPECT_FALSE(clean.withDraft(sameContent).isDirty());

    const std::function<void(Policy &)> edits[] = {
        [](Policy &p) { p.name = u"Q"_s; },
        [](Policy &p) { p.description = u"d"_s; },
        [](Policy &p) { p.emoji = u"🌐"_s; },
        [](Policy &p) { p.rules.pop_back(); },
        [](Policy &p) { p.rules[0].matchValue = u"gfw"_s; },
        [](Policy &p) { p.rules[0].type = RuleType::geoip; },
        [](Policy &p) { p.rules[0].action = RuleAction::proxy; },
        [](Policy &p) { p.rules[0].dnsMode = RuleDnsMode::china; },
        [](Policy &p) { p.rules[0].network = RuleNetwork::udp; },
        [](Policy &p) { p.rules[0].port = u"53"_s; },
        [](Policy &p) { std::swap(p.rules[0], p.rules[1]); },
    };
    for (const auto &edit : edits) {
        Policy edited = base;
        edit(edited);
        EXPECT_TRUE(clean.withDraft(edited).isDirty());
    }
}

class PolicyDraftNotifierTest : public ::testing::Test {
protected:
    PolicyDraftNotifierTest()
        : m_notifier([this] { return m_selectedId; }, [this] { return m_selected; })
    { }

    void select(std::optional<Policy> p)
    {
        m_selectedId = p ? p->id : std::nullopt;
        m_selected = std::move(p);
        m_notifier.rebuild();
    }

    std::optional<qint64> m_selectedId;
    std::optional<Policy> m_selected;
    PolicyDraftNotifier m_notifier;
};

TEST_F(PolicyDraftNotifierTest, RuleOperations)
{
    select(policy(1001, { rule(u"a"_s), rule(u"b"_s), rule(u"c"_s) }));
    m_notifier.reorder(0, 3);
    EXPECT_EQ(ruleIds(m_notifier.draft()->draft()), (std::vector<QString> { u"b"_s, u"c"_s, u"a"_s }));
    m_notifier.undo();
    m_notifier.reorder(2, 0);
    EXPECT_EQ(ruleIds(m_notifier.draft()->draft()), (std::vector<QString> { u"c"_s, u"a"_s, u"b"_s }));
    m_notifier.reorder(5, 0); // out of range: nothing
    EXPECT_EQ(ruleIds(m_notifier.draft()->draft()), (std::vector<QString> { u"c"_s, u"a"_s, u"b"_s }));
    m_notifier.deleteRule(u"a"_s);
    m_notifier.addRule(rule(u"d"_s));
    m_notifier.updateRule(u"c"_s, rule(u"c"_s, RuleType::domain, u"x.test"_s));
    const Policy &edited = m_notifier.draft()->draft();
    EXPECT_EQ(ruleIds(edited), (std::vector<QString> { u"c"_s, u"b"_s, u"d"_s }));
    EXPECT_EQ(edited.rules[0].matchValue, u"x.test"_s);
    EXPECT_TRUE(m_notifier.isDirty());
    m_notifier.undo();
    EXPECT_FALSE(m_notifier.isDirty());
    EXPECT_EQ(ruleIds(m_notifier.draft()->draft()), (std::vector<QString> { u"a"_s, u"b"_s, u"c"_s }));
}

TEST_F(PolicyDraftNotifierTest, WithoutADraftOperationsDoNothing)
{
    select(std::nullopt);
    m_notifier.addRule(rule(u"a"_s));
    m_notifier.update(policy(1, {}));
    m_notifier.undo();
    EXPECT_FALSE(m_notifier.draft().has_value());
    EXPECT_FALSE(m_notifier.markSaved(policy(1, {}), PolicyDraft::clean(policy(1, {}))));
    m_notifier.startNew(policy(std::nullopt, { rule(u"a"_s) }));
    ASSERT_TRUE(m_notifier.draft().has_value());
    EXPECT_TRUE(m_notifier.isDirty()); // a new policy is unsaved at once
}

TEST_F(PolicyDraftNotifierTest, FollowsTheSelectionUnlessItHoldsEdits)
{
    const Policy one = policy(1, { rule(u"a"_s) });
    const Policy two = policy(2, { rule(u"b"_s) });
    select(one);
    m_notifier.update(one.copyWith({ .name = u"edited"_s }));

    // The same selection rebuilt (a list reload): the edits stay.
    m_selected = one.copyWith({ .rules = std::vector<Rule> { rule(u"fresh id"_s) } });
    m_notifier.rebuild();
    EXPECT_EQ(m_notifier.draft()->draft().name, u"edited"_s);

    // Another policy selected: a clean draft of it.
    select(two);
    EXPECT_EQ(m_notifier.draft()->draft().id, 2);
    EXPECT_FALSE(m_notifier.isDirty());

    // A clean draft follows a reload of the same policy.
    m_selected = two.copyWith({ .name = u"renamed"_s });
    m_notifier.rebuild();
    EXPECT_EQ(m_notifier.draft()->draft().name, u"renamed"_s);

    // A dirty draft whose policy is the selected one stays even when the id came another way.
    m_notifier.update(two.copyWith({ .name = u"dirty"_s }));
    m_selectedId = std::nullopt; // the selection falls back to the first policy, which is `two`
    m_notifier.rebuild();
    EXPECT_EQ(m_notifier.draft()->draft().name, u"dirty"_s);

    m_notifier.discard();
    EXPECT_EQ(m_notifier.draft()->draft().name, u"renamed"_s);
}

TEST_F(PolicyDraftNotifierTest, MarkSaved)
{
    const Policy fresh = policy(std::nullopt, { rule(u"a"_s) });
    m_notifier.startNew(fresh);
    const PolicyDraft saving = *m_notifier.draft();
    const Policy saved = fresh.copyWith({ .id = 1001 });

    // Saved as it was: clean, under the new id.
    EXPECT_TRUE(m_notifier.markSaved(saved, saving));
    EXPECT_FALSE(m_notifier.isDirty());
    EXPECT_EQ(m_notifier.draft()->draft().id, 1001);

    // Edits made during the save stay, with the saved id, and stay unsaved.
    const PolicyDraft saving2 = *m_notifier.draft();
    m_notifier.update(saved.copyWith({ .name = u"typed meanwhile"_s }));
    const Policy saved2 = saved.copyWith({ .description = u"v2"_s });
    EXPECT_TRUE(m_notifier.markSaved(saved2, saving2));
    EXPECT_EQ(m_notifier.draft()->draft().name, u"typed meanwhile"_s);
    EXPECT_EQ(m_notifier.draft()->baseline().description, u"v2"_s);
    EXPECT_TRUE(m_notifier.isDirty());

    // A save of a draft whose baseline is gone (another policy was started) changes nothing.
    m_notifier.startNew(policy(5, {}));
    EXPECT_FALSE(m_notifier.markSaved(saved2, saving2));
    EXPECT_EQ(m_notifier.draft()->draft().id, 5);
}

class PolicyProvidersTest : public test::PolicyStoreFixture { };

TEST_F(PolicyProvidersTest, SelectionDraftAndDirtyFlag)
{
    put("desktop_custom_policies_v1", Json::array({ policy(1001, { rule(u"a"_s) }).toJson() }));
    put("last_policy_id", Json(1001));
    auto list = m_container->read(policyListProvider);
    runTask(list->loaded());
    auto selected = m_container->read(selectedPolicyProvider);
    auto draft = m_container->read(policyDraftProvider);
    auto dirty = m_container->read(policyDirtyProvider);
    EXPECT_EQ(m_container->read(selectedPolicyIdProvider)->value(), 1001);
    EXPECT_EQ(selected->value()->id, 1001);
    EXPECT_EQ(draft->draft()->draft().id, 1001);
    EXPECT_FALSE(dirty->value());
    EXPECT_EQ(m_container->read(activatingPolicyIdProvider)->value(), std::nullopt);

    draft->update(selected->value()->copyWith({ .name = u"edited"_s }));
    EXPECT_TRUE(dirty->value());
    // Selecting another policy replaces an edited draft only when it is not the selected one any more.
    m_container->read(selectedPolicyIdProvider)->setValue(2);
    EXPECT_EQ(selected->value()->id, 2);
    EXPECT_EQ(draft->draft()->draft().id, 2);
    EXPECT_FALSE(dirty->value());

    // An id that names no policy selects the first one.
    m_container->read(selectedPolicyIdProvider)->setValue(999);
    EXPECT_EQ(selected->value()->id, 1);
    m_container->read(activePolicyIdProvider)->setValue(3);
    EXPECT_EQ(m_container->read(activePolicyProvider)->value()->id, 3);

    // A rebuild in another language gives built-ins new rule ids: a clean draft is still clean.
    runTask(m_container->read(appStorageProvider)->setLocale(u"zh"_s));
    ASSERT_TRUE(test::spinUntil([&] { return selected->value()->name == u"智能分流"_s; }));
    EXPECT_EQ(draft->draft()->draft().name, u"智能分流"_s);
    EXPECT_FALSE(dirty->value());
}

} // namespace
} // namespace vesk
