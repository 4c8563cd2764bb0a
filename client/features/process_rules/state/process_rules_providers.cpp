/*
 * Holds the rule list, the routing switch, the installed and running programs and the rule icons
 * as observable state, and registers a provider for each. A rule edit goes through change() into a
 * serial queue; persist() then saves it, publishes it, switches routing off when no rule is left
 * and pushes the list if routing was on. The icon state listens to the rule list and resolves
 * paths through the installed applications, with a process scan as a fallback. Coroutines that
 * touch their object after a wait check a QPointer first, and generation counters keep outdated
 * results out of the state.
 */
#include "client/features/process_rules/state/process_rules_providers.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/process_rules_cache.h"
#include "client/features/process_rules/state/process_rules_service.h"

#include <QPointer>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

// The stored switch is turned off in the background; a failed write only means it is repaired again at
// the next start.
QCoro::Task<> storeSwitchOff(std::shared_ptr<AppStorage> storage)
{
    // The storage pointer is a by-value parameter, so the coroutine keeps the store alive although
    // its caller does not await it. For the same reason every exception is caught here: nobody is
    // waiting to receive one.
    try {
        auto writing = storage->setProcessRulesEnabled(false);
        co_await std::move(writing);
    } catch (...) { }
}

} // namespace

// --- rules

ProcessRulesNotifier::ProcessRulesNotifier(std::shared_ptr<ProcessRulesService> service,
    std::function<std::shared_ptr<ProcessRoutingEnabledNotifier>()> routingSwitch)
    : m_service(std::move(service))
    , m_routingSwitch(std::move(routingSwitch))
    , m_rules(m_service->loadRules())
{ }

// The edit runs when its turn in the queue comes, not when change() is called. It works on a copy,
// so m_rules stays as it was until persist() has saved the result.
QCoro::Task<> ProcessRulesNotifier::change(std::function<std::vector<ProcessRule>(std::vector<ProcessRule>)> edit)
{
    QPointer<ProcessRulesNotifier> self(this);
    // Each change waits for the ones before it and then edits the list as they left it.
    SharedFuture<> done = m_queue.enqueue<void>([self, edit]() -> QCoro::Task<> {
        // A queued edit may get its turn after the notifier is gone; it is then dropped without
        // being saved.
        if (!self) {
            co_return;
        }
        auto persisting = self->persist(edit(self->m_rules));
        co_await std::move(persisting);
    });
    co_await done.wait();
}

QCoro::Task<> ProcessRulesNotifier::persist(std::vector<ProcessRule> rules)
{
    QPointer<ProcessRulesNotifier> self(this);
    std::shared_ptr<ProcessRoutingEnabledNotifier> routing = m_routingSwitch ? m_routingSwitch() : nullptr;
    std::shared_ptr<ProcessRulesService> service = m_service;
    // Read before the save, because removing the last rule switches routing off further down.
    // Asked after that, the switch would say off and the empty list would not be pushed to the
    // core.
    const bool wasOn = routing && routing->value();
    auto saving = service->saveRules(rules);
    co_await std::move(saving);
    // The rules are already stored here, but without a notifier there is no state to update, so
    // the switch and the core are left alone too.
    if (!self) {
        co_return;
    }
    // A failed save throws before this line, which leaves the old list as the state and emits
    // nothing.
    m_rules = rules;
    Q_EMIT changed();
    if (rules.empty() && routing) {
        auto switching = routing->setEnabled(false);
        co_await std::move(switching);
    }
    // Uses only locals, since the notifier may have gone while the switch was being stored. The
    // result of the push is ignored, so a failed push does not undo the saved change.
    if (wasOn) {
        auto pushing = service->tryPushToMihomo(rules);
        co_await std::move(pushing);
    }
}

QCoro::Task<> ProcessRulesNotifier::addBatch(std::vector<ProcessRule> rules)
{
    if (rules.empty()) {
        co_return;
    }
    auto changing = change([rules](std::vector<ProcessRule> list) {
        list.insert(list.end(), rules.begin(), rules.end());
        return list;
    });
    co_await std::move(changing);
}

QCoro::Task<> ProcessRulesNotifier::reorder(int oldIndex, int newIndex)
{
    auto changing = change([oldIndex, newIndex](std::vector<ProcessRule> list) {
        // An old index outside the list leaves the order alone, but the list is still saved and
        // announced by persist().
        if (oldIndex < 0 || oldIndex >= int(list.size())) {
            return list;
        }
        ProcessRule moved = list[std::size_t(oldIndex)];
        list.erase(list.begin() + oldIndex);
        // Erasing shifts the later rules up by one, hence the − 1 when moving down. In [A, B, C],
        // moving 0 to 3 gives target 2 and [B, C, A]; moving 2 to 0 gives [C, A, B]. The clamp
        // uses the shortened list, so a new index that is too large means the end and a negative
        // one the start.
        const int target = std::clamp(oldIndex < newIndex ? newIndex - 1 : newIndex, 0, int(list.size()));
        list.insert(list.begin() + target, moved);
        return list;
    });
    co_await std::move(changing);
}

QCoro::Task<> ProcessRulesNotifier::toggleEnabled(QString id)
{
    auto changing = change([id](std::vector<ProcessRule> list) {
        // The loop does not stop at the first match, so rules sharing an id flip together. An
        // unknown id changes nothing, though the list is still saved.
        for (ProcessRule &rule : list) {
            if (rule.id == id) {
                rule.enabled = !rule.enabled;
            }
        }
        return list;
    });
    co_await std::move(changing);
}

QCoro::Task<> ProcessRulesNotifier::remove(QString id)
{
    auto changing = change([id](std::vector<ProcessRule> list) {
        std::erase_if(list, [&id](const ProcessRule &rule) { return rule.id == id; });
        return list;
    });
    co_await std::move(changing);
}

QCoro::Task<> ProcessRulesNotifier::update(ProcessRule rule)
{
    auto changing = change([rule](std::vector<ProcessRule> list) {
        for (ProcessRule &existing : list) {
            if (existing.id == rule.id) {
                existing = rule;
            }
        }
        return list;
    });
    co_await std::move(changing);
}

// --- master switch

ProcessRoutingEnabledNotifier::ProcessRoutingEnabledNotifier(
    std::shared_ptr<AppStorage> storage, std::shared_ptr<ProcessRulesService> service, std::function<bool()> hasRules)
    : m_storage(std::move(storage))
    , m_hasRules(std::move(hasRules))
{
    // The store is asked, not the rule list's state: the list may not have been read yet.
    bool stored = false;
    bool storeHasRules = false;
    try {
        stored = m_storage->processRulesEnabled();
    } catch (const TypeError &) {
        stored = false;
    }
    try {
        // Rules that fail to load with an AppException count as no rules, which also makes a
        // stored "on" be turned off below.
        storeHasRules = !service->loadRules().empty();
    } catch (const AppException &) {
        storeHasRules = false;
    }
    // Not awaited, because a constructor cannot suspend. The value set below does not depend on
    // the write, so the switch reads as off at once.
    if (stored && !storeHasRules) {
        storeSwitchOff(m_storage);
    }
    m_value = stored && storeHasRules;
}

QCoro::Task<> ProcessRoutingEnabledNotifier::setEnabled(bool enabled)
{
    // Only switching on needs a rule. Switching off skips the check, which lets persist() do it
    // when the list has just become empty.
    if (enabled && !m_hasRules()) {
        throw StateError(AppI18n::pickCurrent(u"Create a process routing rule first"_s, u"请先创建一条进程分流规则"_s));
    }
    QPointer<ProcessRoutingEnabledNotifier> self(this);
    std::shared_ptr<AppStorage> storage = m_storage;
    auto writing = storage->setProcessRulesEnabled(enabled);
    co_await std::move(writing);
    // The write comes first, so if it throws, the value stays as it was. Setting the current value
    // again is written once more but emits nothing.
    if (self && m_value != enabled) {
        m_value = enabled;
        Q_EMIT changed();
    }
}

// --- installed applications

InstalledAppsState::InstalledAppsState(std::shared_ptr<ProcessRulesCache> cache, std::shared_ptr<ProcessScanner> scanner)
    : m_cache(std::move(cache))
    , m_scanner(std::move(scanner))
{ }

QCoro::Task<std::vector<InstalledApp>> InstalledAppsState::apps()
{
    if (m_apps) {
        co_return *m_apps;
    }
    QPointer<InstalledAppsState> self(this);
    auto running = m_run.run([self]() -> QCoro::Task<std::vector<InstalledApp>> {
        if (!self) {
            co_return std::vector<InstalledApp> {};
        }
        auto computing = self->compute();
        std::vector<InstalledApp> apps = co_await std::move(computing);
        // If the state object has gone, the list is still returned and only keeping and announcing
        // it are skipped. When compute() throws, this is not reached and m_apps stays unset.
        if (self) {
            self->m_apps = apps;
            Q_EMIT self->changed();
        }
        co_return apps;
    });
    co_return co_await std::move(running);
}

QCoro::Task<std::vector<InstalledApp>> InstalledAppsState::compute()
{
    // The code after each wait uses these local pointers and no members, so the computation can
    // finish even if the state object is destroyed meanwhile.
    std::shared_ptr<ProcessRulesCache> cache = m_cache;
    std::shared_ptr<ProcessScanner> scanner = m_scanner;
    if (cache->isAppsCacheFresh()) {
        std::vector<InstalledApp> cached;
        for (const Json &map : cache->readInstalledApps()) {
            cached.push_back(InstalledApp::fromJson(map));
        }
        // A fresh but empty cache is treated like a missing one and falls through to the scan.
        if (!cached.empty()) {
            // New icons are optional: when the lookup or the cache write throws, the cached list
            // is returned as it was read instead of failing the call.
            try {
                QStringList paths;
                for (const InstalledApp &app : cached) {
                    paths.append(app.executablePath);
                }
                auto lookup = scanner->iconsForExecutables(paths);
                const std::map<QString, QString> icons = co_await std::move(lookup);
                std::vector<InstalledApp> refreshed = cached;
                bool changedIcons = false;
                for (InstalledApp &app : refreshed) {
                    // The icon map is searched by trimmed, lower-cased path, so "C:\Tools\App.EXE"
                    // is looked up as "c:\tools\app.exe". An application without a match keeps its
                    // cached icon.
                    const auto found = icons.find(app.executablePath.trimmed().toLower());
                    if (found != icons.end() && app.iconPath != found->second) {
                        app.iconPath = found->second;
                        changedIcons = true;
                    }
                }
                if (changedIcons) {
                    std::vector<Json> maps;
                    for (const InstalledApp &app : refreshed) {
                        maps.push_back(app.toJson());
                    }
                    // New icons do not make the list newer: the scan time stays, so new installations
                    // still show up once the cache is a day old.
                    auto writing = cache->writeInstalledApps(std::move(maps), cache->installedAppsScannedAt());
                    co_await std::move(writing);
                }
                co_return refreshed;
            } catch (const std::exception &) {
                co_return cached;
            }
        }
    }
    auto scanning = scanner->scanInstalled();
    std::vector<InstalledApp> apps = co_await std::move(scanning);
    std::vector<Json> maps;
    for (const InstalledApp &app : apps) {
        maps.push_back(app.toJson());
    }
    // Unlike the icon refresh above, this passes no old scan time, because the list comes from a
    // new scan.
    auto writing = cache->writeInstalledApps(std::move(maps), std::nullopt);
    co_await std::move(writing);
    co_return apps;
}

// --- running processes

RunningProcessesState::RunningProcessesState(std::shared_ptr<ProcessScanner> scanner)
    : m_scanner(std::move(scanner))
{ }

std::vector<RunningProcess> RunningProcessesState::deduplicate(std::vector<RunningProcess> processes)
{
    std::vector<RunningProcess> kept;
    // Maps the trimmed, lower-cased name to an index in kept. Indexes stay valid because entries
    // are replaced in place and sorting starts only after the loop. Given "App.exe" without an
    // icon, "b.exe", then "app.exe" with one, the third takes slot 0 and two entries remain. Once
    // the kept entry has an icon, later ones of that name are dropped.
    QHash<QString, std::size_t> byName;
    for (RunningProcess &process : processes) {
        const QString key = process.name.trimmed().toLower();
        const auto found = byName.constFind(key);
        if (found == byName.constEnd()) {
            byName.insert(key, kept.size());
            kept.push_back(std::move(process));
        } else if (kept[*found].iconPath.isEmpty() && !process.iconPath.isEmpty()) {
            kept[*found] = std::move(process);
        }
    }
    std::stable_sort(kept.begin(), kept.end(),
        [](const RunningProcess &a, const RunningProcess &b) { return a.name.toLower() < b.name.toLower(); });
    return kept;
}

QCoro::Task<std::vector<RunningProcess>> RunningProcessesState::processes()
{
    if (m_processes) {
        co_return *m_processes;
    }
    QPointer<RunningProcessesState> self(this);
    // Remembers which refresh() period this scan belongs to; the number is compared again when the
    // scan ends.
    const quint64 generation = m_generation;
    std::shared_ptr<ProcessScanner> scanner = m_scanner;
    auto running = m_run.run([self, scanner, generation]() -> QCoro::Task<std::vector<RunningProcess>> {
        auto scanning = scanner->scanRunning();
        std::vector<RunningProcess> scanned = co_await std::move(scanning);
        std::vector<RunningProcess> list = deduplicate(std::move(scanned));
        // If refresh() ran during the scan, say from generation 0 to 1, the callers waiting for it
        // still get the list, but it is not kept, so it cannot pass for the refreshed one.
        if (self && self->m_generation == generation) {
            self->m_processes = list;
        }
        co_return list;
    });
    co_return co_await std::move(running);
}

void RunningProcessesState::refresh()
{
    // The signal comes last because a listener may call processes() right away: by then the old
    // list is gone, a running scan can no longer store its result, and the replaced m_run keeps
    // the new read from joining that scan.
    ++m_generation;
    m_processes.reset();
    m_run = {};
    Q_EMIT changed();
}

// --- rule icons

QCoro::Task<std::map<QString, QString>> resolveProcessRuleIcons(
    std::vector<InstalledApp> apps, std::vector<ProcessRule> rules, std::shared_ptr<ProcessScanner> scanner)
{
    QHash<QString, QString> byName;
    for (const InstalledApp &app : apps) {
        // Inserting replaces an earlier value, so of several applications with the same process
        // name the last one gives the path.
        byName.insert(app.processName.trimmed().toLower(), app.executablePath);
    }
    // The process scan runs only if some rule needs it: one without an executable path that
    // matches by name and whose name no installed application has.
    const bool needsRunning = std::any_of(rules.begin(), rules.end(), [&byName](const ProcessRule &rule) {
        return rule.executablePath.value_or(QString()).isEmpty() && rule.matchType == RuleMatchType::processName
            && !byName.contains(processNameKey(rule.matchValue));
    });
    if (needsRunning) {
        try {
            auto scanning = scanner->scanRunning();
            const std::vector<RunningProcess> running = co_await std::move(scanning);
            for (const RunningProcess &process : running) {
                const QString key = process.name.trimmed().toLower();
                // Running processes only fill gaps; a path from an installed application, or from
                // an earlier process of that name, stays. If the scan throws, the rules are
                // resolved with what is known so far.
                if (!process.executablePath.isEmpty() && !byName.contains(key)) {
                    byName.insert(key, process.executablePath);
                }
            }
        } catch (const std::exception &) {
        }
    }
    std::map<QString, QString> chosen; // rule id → path
    QStringList paths;
    for (const ProcessRule &rule : rules) {
        // The sources are tried in order and the first path that is not blank wins: the rule's own
        // executable, the match value of a full-path rule, then the program found by file name. A
        // rule with no path at all is left out of the lookup.
        QString path = rule.executablePath.value_or(QString()).trimmed();
        if (path.isEmpty() && rule.matchType == RuleMatchType::processPath) {
            path = rule.matchValue.trimmed();
        }
        if (path.isEmpty()) {
            path = byName.value(executableFileName(rule.matchValue).trimmed().toLower());
        }
        if (!path.isEmpty()) {
            chosen.emplace(rule.id, path);
            paths.append(path);
        }
    }
    auto lookup = scanner->iconsForExecutables(paths);
    const std::map<QString, QString> icons = co_await std::move(lookup);
    std::map<QString, QString> result;
    for (const ProcessRule &rule : rules) {
        const auto path = chosen.find(rule.id);
        if (path != chosen.end()) {
            // The lookup result is keyed by executablePathKey(), so the chosen path needs the same
            // conversion. A miss does not end the search: the rule then falls back to its stored
            // icon, and without one it gets no entry in the map.
            const auto icon = icons.find(executablePathKey(path->second));
            if (icon != icons.end()) {
                result.emplace(rule.id, icon->second);
                continue;
            }
        }
        if (rule.iconPath && !rule.iconPath->isEmpty()) {
            result.emplace(rule.id, *rule.iconPath);
        }
    }
    co_return result;
}

ProcessRuleIconsState::ProcessRuleIconsState(std::shared_ptr<ProcessRulesNotifier> rules,
    std::shared_ptr<InstalledAppsState> apps, std::shared_ptr<ProcessScanner> scanner)
    : m_rules(std::move(rules))
    , m_apps(std::move(apps))
    , m_scanner(std::move(scanner))
{
    // Passing this as the context ends the connection with the object. Nothing is computed here,
    // so icons() stays empty until a first refresh() has finished.
    connect(m_rules.get(), &Notifier::changed, this, [this] { refresh(); });
}

QCoro::Task<std::map<QString, QString>> ProcessRuleIconsState::refresh()
{
    QPointer<ProcessRuleIconsState> self(this);
    // Each call takes a new number, which makes any refresh still in progress outdated. The rules
    // are copied next, so edits during the waits cannot change the list being resolved.
    const quint64 generation = ++m_generation;
    const std::vector<ProcessRule> rules = m_rules->rules();
    std::map<QString, QString> icons;
    // Without rules nothing is scanned, and the empty map is published below, clearing the icons
    // of removed rules.
    if (!rules.empty()) {
        std::vector<InstalledApp> apps;
        try {
            std::shared_ptr<InstalledAppsState> installed = m_apps;
            auto reading = installed->apps();
            apps = co_await std::move(reading);
        } catch (const std::exception &) {
            // Icons can still be found without the installed list, through the rules' own paths,
            // running processes or stored icons.
            apps.clear();
        }
        if (!self) {
            co_return icons;
        }
        auto resolving = resolveProcessRuleIcons(std::move(apps), rules, m_scanner);
        icons = co_await std::move(resolving);
    }
    // Of two overlapping calls, only the later may publish, even if the earlier ends last. The
    // earlier still returns its own map to its caller.
    if (self && generation == m_generation) {
        m_icons = icons;
        Q_EMIT changed();
    }
    co_return icons;
}

// --- labels

QString processRuleMatchTypeLabel(RuleMatchType type)
{
    return type == RuleMatchType::processPath ? AppI18n::pickCurrent(u"Full path"_s, u"完整路径"_s)
                                              : AppI18n::pickCurrent(u"Process name"_s, u"进程名"_s);
}

QString processRuleActionLabel(ProcessRuleAction action)
{
    switch (action) {
    case ProcessRuleAction::reject:
        return u"🔴 "_s + AppI18n::pickCurrent(u"Block"_s, u"屏蔽"_s);
    case ProcessRuleAction::direct:
        return u"⚪ "_s + AppI18n::pickCurrent(u"Direct"_s, u"直连"_s);
    case ProcessRuleAction::proxy:
        return u"🟢 "_s + AppI18n::pickCurrent(u"Proxy"_s, u"代理"_s);
    }
    // Reached only by a value outside the three actions; the label is then empty.
    return {};
}

// --- providers

const Provider<ProcessRulesNotifier> processRulesProvider { "processRules", [](ProviderContainer &container) {
    // The rule list and the switch need each other, so each looks the other up when called, not
    // while being created, which would recurse. A null switch makes persist() save the rules
    // without switching or pushing.
    QPointer<ProviderContainer> scope(&container);
    return std::make_shared<ProcessRulesNotifier>(container.read(processRulesServiceProvider),
        [scope]() -> std::shared_ptr<ProcessRoutingEnabledNotifier> {
            if (!scope || scope->isDisposed()) {
                return nullptr;
            }
            return scope->read(processRoutingEnabledProvider);
        });
} };

const Provider<ProcessRoutingEnabledNotifier> processRoutingEnabledProvider { "processRoutingEnabled",
    [](ProviderContainer &container) {
        QPointer<ProviderContainer> scope(&container);
        return std::make_shared<ProcessRoutingEnabledNotifier>(container.read(appStorageProvider),
            container.read(processRulesServiceProvider), [scope] {
                // A container that is gone counts as having no rules, so switching on is then
                // refused with the StateError in setEnabled().
                return scope && !scope->isDisposed() && !scope->read(processRulesProvider)->rules().empty();
            });
    } };

const Provider<InstalledAppsState> installedAppsProvider { "installedApps", [](ProviderContainer &container) {
    return std::make_shared<InstalledAppsState>(container.read(processRulesCacheProvider), container.read(processScannerProvider));
} };

const Provider<RunningProcessesState> runningProcessesProvider { "runningProcesses", [](ProviderContainer &container) {
    return std::make_shared<RunningProcessesState>(container.read(processScannerProvider));
} };

const Provider<ProcessRuleIconsState> processRuleIconsProvider { "processRuleIcons", [](ProviderContainer &container) {
    return std::make_shared<ProcessRuleIconsState>(container.read(processRulesProvider), container.read(installedAppsProvider),
        container.read(processScannerProvider));
} };

} // namespace vesk
