#pragma once

#include "client/core/state/provider.h"
#include "client/features/process_rules/models/process_rule.h"

#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <vector>

namespace vesk {

class ProcessRulesCache;

// The user's process rules in the box "process_rules", their core rule lines, and the hot update of a
// running core. Event-loop thread only.
class ProcessRulesService {
public:
    // Hands rule lines to the running core (the bridge's process-rule update); fails when no core runs or
    // the update is refused.
    using PushLines = std::function<QCoro::Task<>(QStringList lines)>;

    ProcessRulesService(std::shared_ptr<ProcessRulesCache> cache, PushLines push);

    // The stored rules sorted by their order. TypeError for a stored rule of the wrong shape.
    std::vector<ProcessRule> loadRules() const;
    // Stores the list with each rule's order set to its position.
    QCoro::Task<> saveRules(std::vector<ProcessRule> rules);
    // One line per enabled rule with a non-blank value, in list order.
    static QStringList toMihomoLines(const std::vector<ProcessRule> &rules);
    // False on any failure (no core running, a refused update); nothing is shown or logged here.
    QCoro::Task<bool> tryPushToMihomo(std::vector<ProcessRule> rules);

private:
    std::shared_ptr<ProcessRulesCache> m_cache;
    PushLines m_push;
};

extern const Provider<ProcessRulesService> processRulesServiceProvider;

} // namespace vesk
