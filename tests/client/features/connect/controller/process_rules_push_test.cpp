// Process rules edited while connected through the stand-in core: every change reaches the running core's
// rules without dropping the connection, a refused update leaves the running configuration as it was, and
// edits started together all persist.

#include "client/core/storage/process_rules_cache.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/features/process_rules/state/process_rules_service.h"

#include "tests/client/features/connect/controller/connection_test_support.h"

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// The one string is passed both before and after the match type, so a rule made here is told apart
// by its process name alone, and the tests can compare lists of names.
ProcessRule rule(const QString &value, ProcessRuleAction action, std::optional<QString> target = std::nullopt)
{
    return ProcessRule(value, RuleMatchType::processName, value, action, std::move(target), std::nullopt, std::nullopt);
}

// Gives the tests two independent views of the same edits: the lines in the running configuration
// and the values in storage. A disabled or refused rule shows in the second and is missing from
// the first.
class ProcessRulesPushTest : public test::ConnectionFixture {
protected:
    // The process-rule lines of the running configuration, in order.
    QStringList coreProcessLines() const
    {
        QStringList lines;
        const Json config = runningConfig();
        for (const Json &line : config["rules"]) {
            const QString text = QString::fromStdString(line.get<std::string>());
            // Lines that mention mihomo are skipped, so the expected lists below need to name just
            // the rules the test itself added.
            if (text.startsWith(u"PROCESS-NAME,"_s) && !text.contains(u"mihomo"_s)) {
                lines << text;
            }
        }
        return lines;
    }
    // Reads through the service rather than the provider's list, so it shows what was saved and
    // not what the notifier holds in memory.
    QStringList storedValues()
    {
        QStringList values;
        for (const ProcessRule &stored : m_container->read(processRulesServiceProvider)->loadRules()) {
            values << stored.matchValue;
        }
        return values;
    }
};

TEST_F(ProcessRulesPushTest, EditsReachTheRunningCoreWithoutDroppingTheConnection)
{
    test::OriginServer origin("page");
    importNodes({ u"Alpha"_s }, origin.port());
    runTask(m_controller->selectNode(node(u"Alpha"_s)));
    runTask(m_controller->connect());
    ASSERT_EQ(status(), MihomoStatus::connected);
    // Kept for the end of the test: a restarted core would report connected again, and a changed
    // process id is what would tell the two apart.
    const qint64 pid = m_bridge->runtime().processId();

    auto rules = m_container->read(processRulesProvider);
    auto routing = m_container->read(processRoutingEnabledProvider);
    runTask(rules->addBatch({ rule(u"chrome.exe"_s, ProcessRuleAction::direct) }));
    EXPECT_TRUE(coreProcessLines().isEmpty()) << "routing is off: nothing is pushed";
    runTask(routing->setEnabled(true));

    // The comparison below also expects chrome.exe, which was added while routing was off, so a
    // push has to carry the stored list and not just the new rules.
    runTask(rules->addBatch({ rule(u"telegram.exe"_s, ProcessRuleAction::proxy), rule(u"ads.exe"_s, ProcessRuleAction::reject) }));
    EXPECT_EQ(coreProcessLines(),
        QStringList({ u"PROCESS-NAME,chrome.exe,DIRECT"_s, u"PROCESS-NAME,telegram.exe,Proxy"_s, u"PROCESS-NAME,ads.exe,REJECT"_s }));

    // From chrome, telegram, ads: chrome becomes REJECT, moving index 2 to 0 gives ads, chrome,
    // telegram, and index 1 is then chrome, which is switched off. The core loses that line while
    // storage keeps three values in the new order.
    ProcessRule edited = rules->rules()[0].copyWith({ .action = ProcessRuleAction::reject });
    runTask(rules->update(edited));
    runTask(rules->reorder(2, 0));
    runTask(rules->toggleEnabled(rules->rules()[1].id)); // chrome.exe off
    EXPECT_EQ(coreProcessLines(), QStringList({ u"PROCESS-NAME,ads.exe,REJECT"_s, u"PROCESS-NAME,telegram.exe,Proxy"_s }));
    EXPECT_EQ(storedValues(), QStringList({ u"ads.exe"_s, u"chrome.exe"_s, u"telegram.exe"_s }));

    // A target the core does not know: the update is refused, the running configuration stays, the rule is kept.
    const Json before = runningConfig();
    runTask(rules->addBatch({ rule(u"bad.exe"_s, ProcessRuleAction::proxy, u"NoSuchGroup"_s) }));
    // The whole document is compared, not just its process lines, so a partly applied update would
    // show as well.
    EXPECT_EQ(runningConfig(), before);
    EXPECT_TRUE(storedValues().contains(u"bad.exe"_s));

    // Routing off: the switch only stores; the page asks the controller to rebuild.
    runTask(routing->setEnabled(false));
    EXPECT_FALSE(routing->value());
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(m_bridge->runtime().processId(), pid) << "the core was never restarted";
    EXPECT_TRUE(runTask(test::fetchThrough(origin.url(), systemProxyServer())).has_value());
}

TEST_F(ProcessRulesPushTest, EditsStartedTogetherAllPersistAndTheLastRuleTakesTheSwitchAlong)
{
    auto rules = m_container->read(processRulesProvider);
    auto routing = m_container->read(processRoutingEnabledProvider);
    // QCoro tasks start when they are called, so the second edit begins before the first is
    // awaited. If each saved a list read before the other's change, one name would be missing
    // below.
    auto first = rules->addBatch({ rule(u"one.exe"_s, ProcessRuleAction::direct) });
    auto second = rules->addBatch({ rule(u"two.exe"_s, ProcessRuleAction::direct) });
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(storedValues(), QStringList({ u"one.exe"_s, u"two.exe"_s }));

    runTask(routing->setEnabled(true));
    auto removeOne = rules->remove(rules->rules()[0].id);
    // Index 1 is read after the first removal has started, so this line relies on that removal not
    // having shortened the list yet.
    auto removeTwo = rules->remove(rules->rules()[1].id);
    runTask(std::move(removeOne));
    runTask(std::move(removeTwo));
    EXPECT_TRUE(storedValues().isEmpty());
    // Removing the last rule turns routing off, both in the provider's value and in the stored
    // setting.
    EXPECT_FALSE(routing->value());
    EXPECT_EQ(setting(u"process_rules_enabled"_s), Json(false));
}

} // namespace
} // namespace vesk
