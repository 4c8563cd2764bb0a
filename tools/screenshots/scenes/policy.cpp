// The routing-policy page: a built-in policy and a custom one in the editor, and the unsaved-changes question.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/policy/ui/policy_editor_actions.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>

namespace vesk::shots {
namespace {

// Takes three pictures of the policy page: as it opens, with a custom policy selected, and with
// the question about unsaved changes. The scene first makes sure the list holds a policy that is
// not built in, saving the one built here if there is none, and only then creates the app. After
// that it works through the providers: the selected id switches the editor to the custom policy, a
// rule added to the draft makes an unsaved edit, and a click answers the question so that its task
// can finish.
Policy customPolicy()
{
    Policy policy;
    policy.name = QStringLiteral("Work laptop");
    policy.description = QStringLiteral("Office tools direct, the rest proxied");
    policy.emoji = QStringLiteral("💼");
    policy.rules = {
        Rule(RuleAction::direct, RuleType::domain, QStringLiteral("corp.example.com,full:mail.example.org")),
        Rule(RuleAction::proxy, RuleType::geosite, QStringLiteral("google,youtube,github")),
        Rule(RuleAction::block, RuleType::geosite, QStringLiteral("category-ads-all"), std::nullopt,
            RuleDnsMode::foreign),
        Rule(RuleAction::direct, RuleType::ip, QStringLiteral("10.0.0.0/8,192.168.1.0/24"), std::nullopt,
            RuleDnsMode::automatic, RuleNetwork::tcp, QStringLiteral("1000-2000")),
        Rule(RuleAction::proxy, RuleType::match, QString()),
    };
    return policy;
}

void shootPolicy(SceneContext &context)
{
    const auto container = context.container;
    const auto list = container->read(policyListProvider);
    await(list->loaded());
    // The list is a parameter, not a capture, so the coroutine frame holds its own shared_ptr
    // while it is suspended.
    auto save = [](std::shared_ptr<PolicyListNotifier> list) -> QCoro::Task<> {
        auto task = list->save(customPolicy());
        co_await std::move(task);
    };
    const std::vector<Policy> existing = list->policies();
    // Saved only when every policy is built in; otherwise each further run over the same store
    // would add another copy.
    if (std::none_of(existing.begin(), existing.end(), [](const Policy &policy) { return !policy.isBuiltin; })) {
        await(save(list));
    }
    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/policy"));
    spinUntil([&] { return container->read(policyDraftProvider)->draft().has_value(); });
    context.shooter.save(app, context.name(QStringLiteral("policy-builtin")));

    std::optional<qint64> customId;
    for (const Policy &policy : list->policies()) {
        if (!policy.isBuiltin) {
            customId = policy.id;
        }
    }
    container->read(selectedPolicyIdProvider)->setValue(customId);
    spin(200);
    context.shooter.save(app, context.name(QStringLiteral("policy-custom")));

    // An edit, then leaving: the question.
    container->read(policyDraftProvider)->addRule(Rule(RuleAction::proxy, RuleType::geosite, QString()));
    // Not awaited yet: the task waits for an answer that only the click below gives, so awaiting
    // it here would block before the click.
    auto asked = container->read(policyEditorActionsProvider)->confirmDiscard(&app);
    spinUntil([&] { return app.findChild<QWidget *>(QStringLiteral("policy-unsaved-changes-dialog")) != nullptr; });
    context.shooter.save(app, context.name(QStringLiteral("policy-unsaved-dialog")));
    if (auto *keep = app.findChild<QAbstractButton *>(QStringLiteral("policy-keep-editing"))) {
        keep->click();
    }
    // Finishes the task while app, which was passed to it by pointer, still exists.
    await(std::move(asked));
}

const bool registered = registerScene(QStringLiteral("policy"), shootPolicy);

} // namespace
} // namespace vesk::shots
