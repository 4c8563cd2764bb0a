#pragma once

#include "client/core/async/clock.h"
#include "client/core/state/provider.h"
#include "client/core/storage/box.h"
#include "client/core/storage/local_store.h"
#include "client/shared/json.h"

#include <QDateTime>
#include <QPointer>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// The per-application routing rules and the last scan of installed applications, in the open box
// "process_rules". Deals in plain maps; holds no copy of the data. Event-loop thread only. A scan may finish
// after the store is gone (the app closing, a test's store torn down): then every call fails with StateError.
//
// Keys: "rules" (list of rule maps), "installed_apps_cache" (list of application maps),
// "installed_apps_cache_version" (integer), "installed_apps_scanned_at" (UTC ISO-8601 time of the scan).
class ProcessRulesCache {
public:
    // The version written with a scan; a cache of another version is never fresh.
    static constexpr int kInstalledAppsCacheVersion = 3;

    explicit ProcessRulesCache(Box &box, Clock &clock = systemClock())
        : m_box(&box)
        , m_boxName(box.name())
        , m_clock(&clock)
    { }

    // The box; StateError once it is gone.
    Box &box() const;

    // The stored rule maps (maps only), or none.
    std::vector<Json> readRawRules() const;
    // Stores the rules as given; completes when written.
    QCoro::Task<> writeRawRules(std::vector<Json> rules);

    // The cached application maps (maps only), or none.
    std::vector<Json> readInstalledApps() const;
    // Stores the list, then the version, then the scan time (now, or `scannedAt` when a refresh keeps the
    // time of the scan): three writes, each awaited before the next. When a later one fails, the new list
    // stays with the old version and time.
    QCoro::Task<> writeInstalledApps(std::vector<Json> apps, std::optional<QDateTime> scannedAt);
    // The stored scan time; none when absent or unparsable. TypeError when it is not a text.
    std::optional<QDateTime> installedAppsScannedAt() const;
    // True when the cache has the current version and was scanned less than 24 hours ago (a time in
    // the future counts as fresh).
    bool isAppsCacheFresh() const;

private:
    QPointer<Box> m_box;
    QString m_boxName;
    Clock *m_clock;
};

inline const Provider<ProcessRulesCache> processRulesCacheProvider { "processRulesCache",
    [](ProviderContainer &) {
        return std::make_shared<ProcessRulesCache>(*localStore().box(QStringLiteral("process_rules")));
    } };

} // namespace vesk
