/*
 * Reads and writes JSON values of one box through a guarded pointer, so a box that has gone away
 * shows up as a StateError before any access. The list readers pass what they find through
 * storedMaps(), and the writers wrap their maps with jsonList(). isAppsCacheFresh() judges the
 * version and time that writeInstalledApps() stores after the list.
 */
#include "client/core/storage/process_rules_cache.h"

#include "client/core/errors/app_exception.h"
#include "client/core/storage/stored_lists.h"
#include "client/shared/iso_time.h"

#include <chrono>

namespace vesk {

namespace {

const qint64 kFreshForMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(24)).count();

Box &present(const QPointer<Box> &box, const QString &name)
{
    // The QPointer turns null by itself when the box is destroyed; the name is passed separately
    // because a missing box can't supply it.
    if (!box) {
        throw StateError(QStringLiteral("Box \"%1\" is closed").arg(name));
    }
    return *box;
}

} // namespace

Box &ProcessRulesCache::box() const
{
    return present(m_box, m_boxName);
}

std::vector<Json> ProcessRulesCache::readRawRules() const
{
    return storedMaps(box().get(QStringLiteral("rules")));
}

QCoro::Task<> ProcessRulesCache::writeRawRules(std::vector<Json> rules)
{
    return box().put(QStringLiteral("rules"), jsonList(std::move(rules)));
}

std::vector<Json> ProcessRulesCache::readInstalledApps() const
{
    return storedMaps(box().get(QStringLiteral("installed_apps_cache")));
}

QCoro::Task<> ProcessRulesCache::writeInstalledApps(std::vector<Json> apps, std::optional<QDateTime> scannedAt)
{
    // The cache object may go away while a write is pending, and so may the box (the store closing).
    const QPointer<Box> box = m_box;
    const QString name = m_boxName;
    // Settled before the first wait: m_clock is a member and must not be read once this object may
    // be gone.
    const QDateTime time = scannedAt ? *scannedAt : m_clock->nowUtc();
    co_await present(box, name).put(QStringLiteral("installed_apps_cache"), jsonList(std::move(apps)));
    co_await present(box, name).put(QStringLiteral("installed_apps_cache_version"), kInstalledAppsCacheVersion);
    co_await present(box, name).put(QStringLiteral("installed_apps_scanned_at"), toJson(formatIsoUtc(time)));
}

std::optional<QDateTime> ProcessRulesCache::installedAppsScannedAt() const
{
    const std::optional<Json> value = box().get(QStringLiteral("installed_apps_scanned_at"));
    if (!value) {
        return std::nullopt;
    }
    if (!value->is_string()) {
        throw TypeError(
            QStringLiteral("\"installed_apps_scanned_at\" holds %1, not a text").arg(jsonTypeWithArticle(*value)));
    }
    return parseIsoTime(fromUtf8(value->get<std::string>()));
}

bool ProcessRulesCache::isAppsCacheFresh() const
{
    const std::optional<Json> version = box().get(QStringLiteral("installed_apps_cache_version"));
    // Compared as JSON, so a stored version of another type is merely unequal and gives false
    // instead of throwing.
    if (!version || *version != Json(kInstalledAppsCacheVersion)) {
        return false;
    }
    const std::optional<QDateTime> scannedAt = installedAppsScannedAt();
    if (!scannedAt) {
        return false;
    }
    // 24 hours are 86,400,000 ms: a scan 86,399,999 ms old is fresh, one exactly 24 hours old is
    // not.
    return scannedAt->msecsTo(m_clock->nowUtc()) < kFreshForMs;
}

} // namespace vesk
