/*
 * Converts process rules between their cached JSON form and the list the app edits, and hands them
 * to the running core as rule lines. Position in the list is what counts: saving numbers the rules
 * by position and loading sorts by that number. Pushing goes through a function given at
 * construction, so the service itself does not know the bridge.
 */
#include "client/features/process_rules/state/process_rules_service.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/process_rules_cache.h"

#include <QPointer>

#include <algorithm>

namespace vesk {

ProcessRulesService::ProcessRulesService(std::shared_ptr<ProcessRulesCache> cache, PushLines push)
    : m_cache(std::move(cache))
    , m_push(std::move(push))
{ }

std::vector<ProcessRule> ProcessRulesService::loadRules() const
{
    std::vector<ProcessRule> rules;
    for (const Json &map : m_cache->readRawRules()) {
        rules.push_back(ProcessRule::fromJson(map));
    }
    // Stable, so rules with equal order values keep their stored sequence.
    std::stable_sort(rules.begin(), rules.end(), [](const ProcessRule &a, const ProcessRule &b) { return a.order < b.order; });
    return rules;
}

QCoro::Task<> ProcessRulesService::saveRules(std::vector<ProcessRule> rules)
{
    std::vector<Json> maps;
    maps.reserve(rules.size());
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // Renumbers a copy: rules with orders 5 and 2, in that sequence, are stored as 0 and 1 and
        // load back the same way.
        ProcessRule placed = rules[i];
        placed.order = qint64(i);
        maps.push_back(placed.toJson());
    }
    std::shared_ptr<ProcessRulesCache> cache = m_cache;
    auto writing = cache->writeRawRules(std::move(maps));
    co_await std::move(writing);
}

QStringList ProcessRulesService::toMihomoLines(const std::vector<ProcessRule> &rules)
{
    return processRuleLines(rules);
}

QCoro::Task<bool> ProcessRulesService::tryPushToMihomo(std::vector<ProcessRule> rules)
{
    // Building the lines and starting the push are inside the try as well, so any failure becomes
    // false.
    try {
        auto pushing = m_push(toMihomoLines(rules));
        co_await std::move(pushing);
        co_return true;
    } catch (...) {
        co_return false;
    }
}

const Provider<ProcessRulesService> processRulesServiceProvider { "processRulesService", [](ProviderContainer &container) {
    QPointer<ProviderContainer> scope(&container);
    ProcessRulesService::PushLines push = [scope](QStringList lines) -> QCoro::Task<> {
        // Checked at each push, since the service may outlive the container. tryPushToMihomo()
        // turns this error into false.
        if (!scope || scope->isDisposed()) {
            throw StateError(QStringLiteral("The app is shutting down"));
        }
        std::shared_ptr<MihomoBridge> bridge = scope->read(mihomoBridgeProvider);
        auto updating = bridge->updateProcessRules(std::move(lines));
        co_await std::move(updating);
    };
    return std::make_shared<ProcessRulesService>(container.read(processRulesCacheProvider), std::move(push));
} };

} // namespace vesk
