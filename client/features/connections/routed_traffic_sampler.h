#pragma once

#include "client/features/connections/connection.h"

#include <QDateTime>
#include <QString>

#include <map>
#include <optional>

namespace vesk {

// Rates in MiB per second.
struct RoutedTrafficRate {
    double direct = 0;
    double proxy = 0; // proxied upload plus download
    double proxyUpload = 0;
    double proxyDownload = 0;

    bool operator==(const RoutedTrafficRate &) const = default;
};

// Splits the machine's throughput into direct and proxied traffic by comparing the per-connection counters
// of two successive connections reports. A connection counts from its second report on. Not thread-safe.
class RoutedTrafficSampler {
public:
    // The rates since the previous report (zero for the first one); this report becomes the previous one.
    RoutedTrafficRate sample(const ConnectionsSnapshot &snapshot, const QDateTime &time);
    // Forgets the previous report; the next sample gives the zero rate.
    void clear();

private:
    std::map<QString, Connection> m_previous;
    std::optional<QDateTime> m_previousTime;
};

} // namespace vesk
