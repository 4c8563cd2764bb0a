#pragma once

#include "client/core/mihomo/health/proxy_egress_target.h"
#include "client/shared/json.h"

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace vesk {

// Memory of the last observation of the core's per-outbound byte counters ("veskTraffic" in the connections
// report). A download counter of the exit that grew between two observations of the same core run and path,
// not too far apart, proves that the exit carries traffic.
struct ProxyTrafficActivity {
    std::optional<QString> session;
    std::optional<QString> pathKey;
    qint64 download = 0;
    std::optional<QDateTime> observedAt;

    // Whether `connections` proves new download through `target.leaf` since the previous observation, which
    // lies at most `ageLimit` before `now`. Remembers this observation; a report without usable counters
    // (or a DIRECT/REJECT leaf) clears the memory and proves nothing.
    bool observe(const Json &connections, const ProxyEgressTarget &target, const QDateTime &now,
        std::chrono::milliseconds ageLimit);
    void clear() { *this = ProxyTrafficActivity(); }
};

} // namespace vesk
