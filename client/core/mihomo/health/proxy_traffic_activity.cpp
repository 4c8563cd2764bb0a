/*
 * Compares the exit's download counter in a connections report with the one remembered from the
 * previous call. The report is first reduced to a session and a byte count, or to nothing when it
 * cannot be used; only then is it compared and stored as the new baseline. Proof therefore takes
 * at least two usable reports in a row.
 */
#include "client/core/mihomo/health/proxy_traffic_activity.h"

namespace vesk {

bool ProxyTrafficActivity::observe(
    const Json &connections, const ProxyEgressTarget &target, const QDateTime &now, std::chrono::milliseconds ageLimit)
{
    const Json *counters = nullptr;
    if (connections.is_object()) {
        const auto found = connections.find("veskTraffic");
        if (found != connections.end() && found->is_object()) {
            counters = &*found;
        }
    }
    const auto usable = [&]() -> std::optional<std::pair<QString, qint64>> {
        if (!counters) {
            return std::nullopt;
        }
        const auto version = counters->find("version");
        const auto sessionValue = counters->find("session");
        const auto outbounds = counters->find("outbounds");
        if (version == counters->end() || !version->is_number_integer() || version->get<qint64>() != 1
            || sessionValue == counters->end() || !sessionValue->is_string() || sessionValue->get<std::string>().empty()
            || outbounds == counters->end() || !outbounds->is_object()) {
            return std::nullopt;
        }
        const QString leaf = target.leaf.trimmed().toUpper();
        // The test ignores case and covers REJECT-DROP by its prefix, while the lookup below needs
        // the leaf's exact spelling.
        if (leaf.isEmpty() || leaf == QStringLiteral("DIRECT") || leaf.startsWith(QStringLiteral("REJECT"))) {
            return std::nullopt;
        }
        const auto entry = outbounds->find(toUtf8(target.leaf));
        if (entry == outbounds->end() || !entry->is_object()) {
            return std::nullopt;
        }
        const auto downloadValue = entry->find("download");
        if (downloadValue == entry->end() || !downloadValue->is_number_integer() || downloadValue->get<qint64>() < 0) {
            return std::nullopt;
        }
        return std::pair { fromUtf8(sessionValue->get<std::string>()), downloadValue->get<qint64>() };
    }();
    // After clearing, the next usable report can only set a new baseline.
    if (!usable) {
        clear();
        return false;
    }
    const auto &[newSession, newDownload] = *usable;
    bool proven = false;
    // 1000 bytes followed by 1500 within the limit is proof; 1000 followed by 1000 is not. A clock
    // set back gives a negative age, which proves nothing.
    if (session == newSession && pathKey == target.pathKey && observedAt) {
        const qint64 age = observedAt->msecsTo(now);
        proven = age >= 0 && age <= ageLimit.count() && download >= 0 && download < newDownload;
    }
    // Stored whatever the verdict, so the next call measures growth from this report.
    session = newSession;
    pathKey = target.pathKey;
    download = newDownload;
    observedAt = now;
    return proven;
}

} // namespace vesk
