/*
 * Tests the policy list from stored settings to published state and back. A typical test seeds the
 * box with overrides and custom policies, waits for the list to load, calls save, remove or
 * restoreBuiltins, and then checks both the notifier's policies and the stored JSON. The list
 * shows the built-in policies first, with their overrides applied, followed by the custom ones in
 * stored order. The active policy id is tied to it: loading repairs it and removal consults it.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/policy/store/builtin_policies.h"
#include "tests/client/features/policy/store/policy_store_fixture.h"

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::policyIds;
using test::policyNames;
using test::runTask;

// Builds a small valid policy with a single catch-all rule. The built-in flag is left at its
// default, so tests that need a built-in policy set it through copyWith.
Policy custom(std::optional<qint64> id, const QString &name)
{
    Policy policy;
    policy.id = id;
    policy.name = name;
    policy.emoji = u"⚡"_s;
    policy.rules = { Rule(RuleAction::proxy, RuleType::match, QString()) };
    return policy;
}

// Goes through toJson so that the seeded entries have the same shape as the ones the list itself
// stores.
Json customList(std::initializer_list<std::pair<qint64, const char *>> entries)
{
    Json list = Json::array();
    for (const auto &[id, name] : entries) {
        list.push_back(custom(id, QString::fromUtf8(name)).toJson());
    }
    return list;
}

// Runs the task to its end and returns the message of the AppException it threw, or "no failure"
// if it finished. Other exception types are not caught and fail the test.
template<typename T> QString failure(QCoro::Task<T> task)
{
    try {
        runTask(std::move(task));
        return u"no failure"_s;
    } catch (const AppException &error) {
        return error.message();
    }
}

class PolicyListTest : public test::PolicyStoreFixture { };

TEST_F(PolicyListTest, FirstStartListsTheBuiltinsAndStoresTheFirstId)
{
    const std::vector<Policy> list = loadedList();
    EXPECT_EQ(policyNames(list),
        (std::vector<QString> { u"Smart Routing"_s, u"Global Proxy"_s, u"Blocked Sites"_s, u"Direct"_s }));
    EXPECT_EQ(policyIds(list), (std::vector<std::optional<qint64>> { 1, 2, 3, 4 }));
    for (const Policy &policy : list) {
        EXPECT_TRUE(policy.isBuiltin);
    }
    // Nothing was stored under this key before, so the load itself wrote the first policy's id.
    EXPECT_EQ(stored("last_policy_id"), Json(1));
}

TEST_F(PolicyListTest, BuiltinsInEachLanguage)
{
    const std::vector<Policy> zh = builtinPoliciesForLanguage(u"zh"_s);
    EXPECT_EQ(policyNames(zh), (std::vector<QString> { u"智能分流"_s, u"全局代理"_s, u"被墙代理"_s, u"全局直连"_s }));
    EXPECT_EQ(zh[3].description, u"临时关闭所有代理规则。"_s);
    const std::vector<Policy> en = builtinPoliciesForLanguage(u"en"_s);
    EXPECT_EQ(en[0].description, u"Direct for LAN and China, proxy everything else."_s);
    EXPECT_EQ(en[0].emoji, u"⚡"_s);
    EXPECT_EQ(en[1].emoji, u"🌐"_s);
    EXPECT_EQ(en[2].emoji, u"🛡"_s);
    EXPECT_EQ(en[3].emoji, u"○"_s);
    // Smart Routing: private, cn, private+cn by address, then everything through the proxy.
    ASSERT_EQ(en[0].ruleCount(), 4);
    EXPECT_EQ(en[0].rules[2].type, RuleType::geoip);
    EXPECT_EQ(en[0].rules[2].matchValue, u"private,cn"_s);
    EXPECT_EQ(en[0].rules[3].type, RuleType::match);
    EXPECT_EQ(en[2].rules[0].matchValue, u"gfw"_s);
    EXPECT_EQ(en[2].rules[1].action, RuleAction::direct);
    // Fresh rule ids at every call.
    EXPECT_NE(builtinPoliciesForLanguage(u"en"_s)[0].rules[0].id, en[0].rules[0].id);
}

TEST_F(PolicyListTest, RepairsAnActiveIdThatNamesNoPolicy)
{
    put("desktop_custom_policies_v1", customList({ { 1001, "Mine" } }));
    // The list holds the ids 1 to 4 and 1001, so 1005 names nothing and the load replaces it with
    // the first id, 1.
    put("last_policy_id", Json(1005)); // a deleted custom policy
    EXPECT_EQ(policyNames(loadedList()).back(), u"Mine"_s);
    EXPECT_EQ(stored("last_policy_id"), Json(1));
}

TEST_F(PolicyListTest, KeepsAnActiveIdThatNamesAPolicy)
{
    put("desktop_custom_policies_v1", customList({ { 1001, "Mine" } }));
    put("last_policy_id", Json(1001));
    loadedList();
    EXPECT_EQ(stored("last_policy_id"), Json(1001));
    EXPECT_EQ(m_container->read(activePolicyProvider)->value()->name, u"Mine"_s);
}

TEST_F(PolicyListTest, ReadsOverridesAndCustomPolicies)
{
    Policy edit = builtinPoliciesForLanguage(u"en"_s)[1].copyWith({ .name = u"My global"_s });
    Policy laterEdit = edit.copyWith({ .name = u"My global, later"_s });
    Policy unknownEdit = custom(9, u"Nine"_s).copyWith({ .isBuiltin = true });
    // Of these five entries only the two edits of policy 2 qualify, and the later one wins. The
    // number is skipped, and so are the entry without the built-in flag and the one whose id 9
    // belongs to no built-in policy.
    put("desktop_builtin_policy_overrides_v1",
        Json::array(
            { edit.toJson(), 5, custom(3, u"not built in"_s).toJson(), laterEdit.toJson(), unknownEdit.toJson() }));
    Json customs = customList({ { 1002, "B" }, { 1001, "A" } });
    // The string and the entry flagged as built-in are dropped without failing the load. The
    // remaining two keep their stored order, B before A, although their ids are the other way
    // round.
    customs.push_back("junk");
    customs.push_back(custom(1003, u"flagged"_s).copyWith({ .isBuiltin = true }).toJson());
    put("desktop_custom_policies_v1", customs);
    EXPECT_EQ(policyNames(loadedList()),
        (std::vector<QString> {
            u"Smart Routing"_s, u"My global, later"_s, u"Blocked Sites"_s, u"Direct"_s, u"B"_s, u"A"_s }));
}

TEST_F(PolicyListTest, StoredValuesOfTheWrongTypeFailTheList)
{
    // Entries that are not objects are skipped, but an object with a field of the wrong type makes
    // the load throw. The error is also kept in the notifier's state, and the list stays empty.
    put("desktop_custom_policies_v1", Json::array({ Json::object({ { "name", 5 } }) }));
    auto notifier = list();
    EXPECT_THROW(runTask(notifier->loaded()), TypeError);
    EXPECT_TRUE(notifier->state().hasError());
    EXPECT_TRUE(notifier->policies().empty());
}

TEST_F(PolicyListTest, LanguageChangeRenamesOnlyUneditedBuiltins)
{
    Policy edit = builtinPoliciesForLanguage(u"en"_s)[2].copyWith({ .name = u"Mine"_s });
    put("desktop_builtin_policy_overrides_v1", Json::array({ edit.toJson() }));
    auto notifier = list();
    runTask(notifier->loaded());
    runTask(m_container->read(appStorageProvider)->setLocale(u"zh"_s));
    // The list is not guaranteed to be rebuilt when setLocale finishes, so the test spins until
    // the first name has changed.
    ASSERT_TRUE(test::spinUntil([&] { return notifier->policies().front().name == u"智能分流"_s; }));
    EXPECT_EQ(policyNames(notifier->policies()),
        (std::vector<QString> { u"智能分流"_s, u"全局代理"_s, u"Mine"_s, u"全局直连"_s }));
}

TEST_F(PolicyListTest, SavesNewCustomPoliciesWithTheNextId)
{
    put("desktop_custom_policies_v1", customList({ { 1001, "A" }, { 1005, "B" } }));
    auto notifier = list();
    runTask(notifier->loaded());
    const Policy saved = runTask(notifier->save(custom(std::nullopt, u"C"_s).copyWith({ .isBuiltin = false })));
    // The new id is the highest stored one plus one: 1005 + 1 = 1006. The gap from 1002 to 1004 is
    // not filled.
    EXPECT_EQ(saved.id, 1006);
    EXPECT_FALSE(saved.isBuiltin);
    EXPECT_EQ(policyIds(notifier->policies()).back(), 1006);
    const Json storedList = *stored("desktop_custom_policies_v1");
    ASSERT_EQ(storedList.size(), 3u);
    EXPECT_EQ(storedList[2]["id"], 1006);
    EXPECT_EQ(storedList[2]["is_builtin"], false);
}

TEST_F(PolicyListTest, FirstCustomIdIs1001EvenWithSmallerIdsStored)
{
    put("desktop_custom_policies_v1", customList({ { 7, "Small" } }));
    auto notifier = list();
    runTask(notifier->loaded());
    // The highest stored id is 7, but custom ids start at 1001, so the result is 1001 and not 8.
    // This keeps new ids clear of the built-in ones.
    EXPECT_EQ(runTask(notifier->save(custom(std::nullopt, u"New"_s))).id, 1001);
}

TEST_F(PolicyListTest, SavingAnExistingCustomPolicyReplacesIt)
{
    put("desktop_custom_policies_v1", customList({ { 1001, "A" }, { 1002, "B" } }));
    auto notifier = list();
    runTask(notifier->loaded());
    const Policy saved = runTask(notifier->save(custom(1001, u"A2"_s)));
    EXPECT_EQ(saved.id, 1001);
    // Index 4 is the first place after the four built-in policies. The total of 6 shows that A was
    // replaced where it stood and not appended again.
    EXPECT_EQ(policyNames(notifier->policies()).at(4), u"A2"_s);
    EXPECT_EQ(notifier->policies().size(), 6u);
    EXPECT_EQ((*stored("desktop_custom_policies_v1"))[0]["name"], "A2");
}

TEST_F(PolicyListTest, SavesBuiltinEditsAsOverrides)
{
    auto notifier = list();
    const std::vector<Policy> before = runTask(notifier->loaded());
    Policy edit = before[0].copyWith({ .name = u"Smart (mine)"_s });
    const Policy saved = runTask(notifier->save(edit));
    EXPECT_EQ(saved, edit);
    EXPECT_EQ(notifier->policies()[0].name, u"Smart (mine)"_s);
    // A second save of the same built-in policy has to replace its override, so the stored array
    // must still hold one entry.
    runTask(notifier->save(edit.copyWith({ .name = u"Smart (again)"_s })));
    const Json overrides = *stored("desktop_builtin_policy_overrides_v1");
    ASSERT_EQ(overrides.size(), 1u);
    EXPECT_EQ(overrides[0]["name"], "Smart (again)");
    EXPECT_EQ(overrides[0]["is_builtin"], true);

    // An override needs an id that belongs to a built-in policy. Both an unknown id and a missing
    // one are refused.
    Policy unknown = custom(9, u"Nine"_s).copyWith({ .isBuiltin = true });
    EXPECT_EQ(failure(notifier->save(unknown)), u"Unknown built-in policy"_s);
    Policy noId = custom(std::nullopt, u"None"_s).copyWith({ .isBuiltin = true });
    EXPECT_THROW(runTask(notifier->save(noId)), FormatError);
}

TEST_F(PolicyListTest, RestoreBuiltinsDropsEveryEdit)
{
    put("desktop_custom_policies_v1", customList({ { 1001, "A" } }));
    auto notifier = list();
    const std::vector<Policy> before = runTask(notifier->loaded());
    runTask(notifier->save(before[3].copyWith({ .name = u"Off"_s })));
    runTask(notifier->restoreBuiltins());
    // The overrides are stored as an empty array and the key is not removed. Custom policies are
    // left alone, as the trailing A shows.
    EXPECT_EQ(*stored("desktop_builtin_policy_overrides_v1"), Json::array());
    EXPECT_EQ(policyNames(notifier->policies()),
        (std::vector<QString> { u"Smart Routing"_s, u"Global Proxy"_s, u"Blocked Sites"_s, u"Direct"_s, u"A"_s }));
}

TEST_F(PolicyListTest, Delete)
{
    put("desktop_custom_policies_v1", customList({ { 1001, "A" }, { 1002, "B" } }));
    auto notifier = list();
    runTask(notifier->loaded());
    auto active = m_container->read(activePolicyIdProvider);

    EXPECT_EQ(failure(notifier->remove(2)), u"Built-in policies cannot be deleted"_s);

    active->setValue(1001);
    // A refused removal leaves the policy in place, so the same call can be made twice, once for
    // the exception type and once for its message.
    EXPECT_THROW(runTask(notifier->remove(1001)), StateError);
    EXPECT_EQ(failure(notifier->remove(1001)), u"Activate another policy before deleting the active policy"_s);

    runTask(notifier->remove(1002));
    EXPECT_EQ(policyIds(notifier->policies()).back(), 1001);
    EXPECT_EQ(stored("desktop_custom_policies_v1")->size(), 1u);
    // Loading stored 1 here. Setting the active id to 1001 above changed the provider's value but
    // not this key, and removing 1002 did not write it either.
    EXPECT_EQ(stored("last_policy_id"), Json(1)); // untouched

    // An unknown id changes nothing.
    const Json before = *stored("desktop_custom_policies_v1");
    runTask(notifier->remove(4242));
    EXPECT_EQ(*stored("desktop_custom_policies_v1"), before);
    EXPECT_EQ(notifier->policies().size(), 5u);

    // An active id that names no policy means the first policy is active.
    active->setValue(77);
    // With 77 set, policy 1 counts as the active one, so 1001 is no longer protected and can go,
    // leaving the four built-in policies.
    runTask(notifier->remove(1001));
    EXPECT_EQ(notifier->policies().size(), 4u);
}

TEST_F(PolicyListTest, AFailedWritePublishesNothing)
{
    auto notifier = list();
    runTask(notifier->loaded());
    // Closing the store makes the write inside save throw. The list must be published only after a
    // successful write, so it still has its four entries.
    runTask(m_store->close());
    EXPECT_THROW(runTask(notifier->save(custom(std::nullopt, u"C"_s))), StateError);
    EXPECT_EQ(notifier->policies().size(), 4u);
}

} // namespace
} // namespace vesk
