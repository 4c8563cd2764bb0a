#pragma once

#include "client/core/async/serial_queue.h"
#include "client/core/async/shared_task.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/process_rules/models/process_rule.h"
#include "client/features/process_rules/scanner/process_scanner.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class AppStorage;
class ProcessRoutingEnabledNotifier;
class ProcessRulesCache;
class ProcessRulesService;

// The user's process rules, read once from the store at first use. Every change is stored before it becomes
// the state; while routing is on it is also pushed into a running core (a failed push is ignored: the next
// connect uses the stored rules). Changes run one after another, each on the latest list, so two quick
// edits never overwrite each other. Event-loop thread only; emits changed() after every new list.
class ProcessRulesNotifier : public Notifier {
    Q_OBJECT
public:
    // `routingSwitch` gives the master switch (made on demand: the switch reads this list in turn).
    ProcessRulesNotifier(std::shared_ptr<ProcessRulesService> service,
        std::function<std::shared_ptr<ProcessRoutingEnabledNotifier>()> routingSwitch);

    const std::vector<ProcessRule> &rules() const { return m_rules; }

    // Appends the rules; an empty batch does nothing at all.
    QCoro::Task<> addBatch(std::vector<ProcessRule> rules);
    // Drag-list convention: the rule at `oldIndex` goes to `newIndex`, or `newIndex` − 1 when it came from
    // above.
    QCoro::Task<> reorder(int oldIndex, int newIndex);
    QCoro::Task<> toggleEnabled(QString id);
    QCoro::Task<> remove(QString id);
    // Replaces the rule of the same id; without one the list stays as it is (and is still stored).
    QCoro::Task<> update(ProcessRule rule);

private:
    QCoro::Task<> change(std::function<std::vector<ProcessRule>(std::vector<ProcessRule>)> edit);
    QCoro::Task<> persist(std::vector<ProcessRule> rules);

    std::shared_ptr<ProcessRulesService> m_service;
    std::function<std::shared_ptr<ProcessRoutingEnabledNotifier>()> m_routingSwitch;
    std::vector<ProcessRule> m_rules;
    SerialQueue m_queue;
};

// The process-routing master switch: on only while the stored switch is on and a rule exists. A stored
// switch that is on without any rule is turned off in the store at first use. Event-loop thread only.
class ProcessRoutingEnabledNotifier : public Notifier {
    Q_OBJECT
public:
    ProcessRoutingEnabledNotifier(std::shared_ptr<AppStorage> storage, std::shared_ptr<ProcessRulesService> service,
        std::function<bool()> hasRules);

    bool value() const { return m_value; }
    // Stores the switch, then takes it as the state. Switching on without any rule is a StateError
    // ("Create a process routing rule first"); nothing is stored then. The running core is not touched.
    QCoro::Task<> setEnabled(bool enabled);

private:
    std::shared_ptr<AppStorage> m_storage;
    std::function<bool()> m_hasRules;
    bool m_value = false;
};

// The installed applications: from the cache while it is fresh (icons refreshed, the scan time kept), else
// a new scan that renews the cache. Computed once per run. Event-loop thread only.
class InstalledAppsState : public Notifier {
    Q_OBJECT
public:
    InstalledAppsState(std::shared_ptr<ProcessRulesCache> cache, std::shared_ptr<ProcessScanner> scanner);
    // The list; concurrent callers share one computation. Fails when a cached entry cannot be read.
    QCoro::Task<std::vector<InstalledApp>> apps();

private:
    QCoro::Task<std::vector<InstalledApp>> compute();

    std::shared_ptr<ProcessRulesCache> m_cache;
    std::shared_ptr<ProcessScanner> m_scanner;
    SharedTask<std::vector<InstalledApp>> m_run;
    std::optional<std::vector<InstalledApp>> m_apps;
};

// The running processes, one per name (a later one with an icon replaces an earlier one without), sorted by
// lower-cased name. Computed at first use and again after refresh(). Event-loop thread only.
class RunningProcessesState : public Notifier {
    Q_OBJECT
public:
    explicit RunningProcessesState(std::shared_ptr<ProcessScanner> scanner);
    QCoro::Task<std::vector<RunningProcess>> processes();
    // Drops the list; the next read scans again. Emits changed().
    void refresh();

    static std::vector<RunningProcess> deduplicate(std::vector<RunningProcess> processes);

private:
    std::shared_ptr<ProcessScanner> m_scanner;
    SharedTask<std::vector<RunningProcess>> m_run;
    std::optional<std::vector<RunningProcess>> m_processes;
    quint64 m_generation = 0;
};

// Rule id → PNG path: through the rule's executable, else its full path, else the installed (or running)
// program of its process name; else the rule's stored icon. Recomputed after every change of the rules
// (emits changed() when a new map is ready). Event-loop thread only.
class ProcessRuleIconsState : public Notifier {
    Q_OBJECT
public:
    ProcessRuleIconsState(std::shared_ptr<ProcessRulesNotifier> rules, std::shared_ptr<InstalledAppsState> apps,
        std::shared_ptr<ProcessScanner> scanner);
    const std::map<QString, QString> &icons() const { return m_icons; }
    // Computes the map for the current rules (callers may await the first one).
    QCoro::Task<std::map<QString, QString>> refresh();

private:
    std::shared_ptr<ProcessRulesNotifier> m_rules;
    std::shared_ptr<InstalledAppsState> m_apps;
    std::shared_ptr<ProcessScanner> m_scanner;
    std::map<QString, QString> m_icons;
    quint64 m_generation = 0;
};

// The icon lookup of the rules: see ProcessRuleIconsState.
QCoro::Task<std::map<QString, QString>> resolveProcessRuleIcons(
    std::vector<InstalledApp> apps, std::vector<ProcessRule> rules, std::shared_ptr<ProcessScanner> scanner);

// "Full path" / "完整路径", "Process name" / "进程名".
QString processRuleMatchTypeLabel(RuleMatchType type);
// "🔴 Block", "⚪ Direct", "🟢 Proxy" (with the word in the active language).
QString processRuleActionLabel(ProcessRuleAction action);

extern const Provider<ProcessRulesNotifier> processRulesProvider;
extern const Provider<ProcessRoutingEnabledNotifier> processRoutingEnabledProvider;
extern const Provider<InstalledAppsState> installedAppsProvider;
extern const Provider<RunningProcessesState> runningProcessesProvider;
extern const Provider<ProcessRuleIconsState> processRuleIconsProvider;

} // namespace vesk
