#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/process_rules/models/process_rule.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

namespace vesk {

class AppStorage;
class ProcessRulesCache;

// The user's process rules, read once from the box "process_rules" at first use and sorted by their
// stored order. Event-loop thread only; emits changed() after every new list.
class ProcessRulesNotifier : public Notifier {
    Q_OBJECT
public:
    // Throws TypeError when a stored rule holds a value of the wrong type.
    explicit ProcessRulesNotifier(std::shared_ptr<ProcessRulesCache> cache);

    const std::vector<ProcessRule> &rules() const { return m_rules; }

private:
    std::shared_ptr<ProcessRulesCache> m_cache;
    std::vector<ProcessRule> m_rules;
};

// The process-routing master switch: on only while the stored switch is on and a rule exists. A stored
// switch that is on without any rule is turned off in the store at first use. Event-loop thread only.
class ProcessRoutingEnabledNotifier : public Notifier {
    Q_OBJECT
public:
    ProcessRoutingEnabledNotifier(std::shared_ptr<AppStorage> storage, std::shared_ptr<ProcessRulesNotifier> rules);

    bool value() const { return m_value; }
    // Stores the switch, then takes it as the state. Switching on without any rule is a StateError
    // ("Create a process routing rule first"); nothing is stored then.
    QCoro::Task<> setEnabled(bool enabled);

private:
    std::shared_ptr<AppStorage> m_storage;
    std::shared_ptr<ProcessRulesNotifier> m_rules;
    bool m_value = false;
};

extern const Provider<ProcessRulesNotifier> processRulesProvider;
extern const Provider<ProcessRoutingEnabledNotifier> processRoutingEnabledProvider;

} // namespace vesk
