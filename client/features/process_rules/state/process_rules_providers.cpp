#include "client/features/process_rules/state/process_rules_providers.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/process_rules_cache.h"

#include <algorithm>

namespace vesk {

namespace {

// The stored switch is turned off in the background; a failed write only means it is repaired again at
// the next start.
QCoro::Task<> storeSwitchOff(std::shared_ptr<AppStorage> storage)
{
    try {
        co_await storage->setProcessRulesEnabled(false);
    } catch (...) { }
}

} // namespace

ProcessRulesNotifier::ProcessRulesNotifier(std::shared_ptr<ProcessRulesCache> cache)
    : m_cache(std::move(cache))
{
    for (const Json &map : m_cache->readRawRules()) {
        m_rules.push_back(ProcessRule::fromJson(map));
    }
    std::stable_sort(
        m_rules.begin(), m_rules.end(), [](const ProcessRule &a, const ProcessRule &b) { return a.order < b.order; });
}

ProcessRoutingEnabledNotifier::ProcessRoutingEnabledNotifier(
    std::shared_ptr<AppStorage> storage, std::shared_ptr<ProcessRulesNotifier> rules)
    : m_storage(std::move(storage))
    , m_rules(std::move(rules))
{
    const bool hasRules = !m_rules->rules().empty();
    bool stored = false;
    try {
        stored = m_storage->processRulesEnabled();
    } catch (const TypeError &) {
        stored = false;
    }
    if (stored && !hasRules) {
        storeSwitchOff(m_storage);
    }
    m_value = stored && hasRules;
}

QCoro::Task<> ProcessRoutingEnabledNotifier::setEnabled(bool enabled)
{
    if (enabled && m_rules->rules().empty()) {
        throw StateError(AppI18n::pickCurrent(
            QStringLiteral("Create a process routing rule first"), QStringLiteral("请先创建一条进程分流规则")));
    }
    std::shared_ptr<AppStorage> storage = m_storage;
    co_await storage->setProcessRulesEnabled(enabled);
    if (m_value != enabled) {
        m_value = enabled;
        Q_EMIT changed();
    }
}

const Provider<ProcessRulesNotifier> processRulesProvider { "processRules", [](ProviderContainer &container) {
                                                               return std::make_shared<ProcessRulesNotifier>(
                                                                   container.read(processRulesCacheProvider));
                                                           } };

const Provider<ProcessRoutingEnabledNotifier> processRoutingEnabledProvider { "processRoutingEnabled",
    [](ProviderContainer &container) {
        return std::make_shared<ProcessRoutingEnabledNotifier>(
            container.read(appStorageProvider), container.read(processRulesProvider));
    } };

} // namespace vesk
