// The stored process rules and the master switch, which is on only while a rule exists.

#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// Installs a real store in a temporary folder as the local store, so the providers and the test's
// own box pointers work on the same data.
class ProcessRulesStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store = std::make_shared<BoxStore>(m_dir.path());
        m_settings = runTask(m_store->openBox(u"settings"_s));
        m_rules = runTask(m_store->openBox(u"process_rules"_s));
        // Must come before a test reads a provider, since the providers get their data from this
        // store.
        setLocalStore(m_store);
    }
    void TearDown() override
    {
        // The providers go first, while the store they use is still open; closing it comes last.
        m_container.dispose();
        setLocalStore(nullptr);
        runTask(m_store->close());
    }

    QTemporaryDir m_dir;
    std::shared_ptr<BoxStore> m_store;
    // Plain pointers to boxes opened from m_store, usable as long as it is.
    Box *m_settings = nullptr;
    Box *m_rules = nullptr;
    ProviderContainer m_container;
};

Json rule(const char *id, const char *value, qint64 order)
{
    return ProcessRule(u"App"_s, RuleMatchType::processName, QString::fromLatin1(value), ProcessRuleAction::direct,
        std::nullopt, std::nullopt, std::nullopt, QString::fromLatin1(id), true, order)
        .toJson();
}

TEST_F(ProcessRulesStateTest, SwitchStoredOnWithoutRulesReadsOffAndIsRepaired)
{
    runTask(m_settings->put(u"process_rules_enabled"_s, Json(true)));
    auto enabled = m_container.read(processRoutingEnabledProvider);
    EXPECT_FALSE(enabled->value());
    // Reading the provider doesn't wait for the corrected value to be written, so the test spins
    // until it shows up in the box.
    ASSERT_TRUE(test::spinUntil([this] { return m_settings->get(u"process_rules_enabled"_s) == Json(false); }));
    // Turning the switch on without a rule throws and leaves the stored value off.
    EXPECT_THROW(runTask(enabled->setEnabled(true)), StateError);
    EXPECT_EQ(m_settings->get(u"process_rules_enabled"_s), Json(false));
}

TEST_F(ProcessRulesStateTest, RulesComeInTheirStoredOrderAndLetTheSwitchOn)
{
    // Stored in reverse on purpose: "second.exe" has order 1 and "first.exe" order 0, so the
    // sequence must follow the order field and not the array.
    runTask(m_rules->put(u"rules"_s, Json::array({ rule("b", "second.exe", 1), rule("a", "first.exe", 0) })));
    runTask(m_settings->put(u"process_rules_enabled"_s, Json(true)));
    const auto rules = m_container.read(processRulesProvider)->rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].matchValue, u"first.exe"_s);
    auto enabled = m_container.read(processRoutingEnabledProvider);
    EXPECT_TRUE(enabled->value());
    runTask(enabled->setEnabled(false));
    EXPECT_FALSE(enabled->value());
    EXPECT_EQ(m_settings->get(u"process_rules_enabled"_s), Json(false));
}

} // namespace
} // namespace vesk
