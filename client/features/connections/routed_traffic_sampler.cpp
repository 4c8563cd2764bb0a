/*
 * Derives direct and proxied transfer rates from the byte counters of successive snapshots. Each
 * sample compares connections by id with those kept from the previous one, sums the growth per
 * route and divides it by the time elapsed. It then becomes the new baseline, so samples have to
 * be passed in time order.
 */
#include "client/features/connections/routed_traffic_sampler.h"

namespace vesk {

namespace {

constexpr double kBytesPerMib = 1048576.0;

// A counter that went backwards, say from 500 to 200, counts as no growth and not as -300.
qint64 growth(qint64 current, qint64 previous)
{
    const qint64 delta = current - previous;
    return delta > 0 ? delta : 0;
}

} // namespace

RoutedTrafficRate RoutedTrafficSampler::sample(const ConnectionsSnapshot &snapshot, const QDateTime &time)
{
    const double seconds = m_previousTime ? static_cast<double>(m_previousTime->msecsTo(time)) / 1000.0 : 0.0;

    qint64 direct = 0;
    qint64 proxyUp = 0;
    qint64 proxyDown = 0;
    std::map<QString, Connection> noted;
    for (const Connection &connection : snapshot.connections) {
        if (connection.id.isEmpty()) {
            continue;
        }
        // Noted even without an earlier entry, so that the next sample can measure it. Ids missing
        // from this report drop out of the baseline.
        noted.insert_or_assign(connection.id, connection);
        const auto before = m_previous.find(connection.id);
        if (before == m_previous.end() || seconds <= 0) {
            continue;
        }
        const qint64 up = growth(connection.upload, before->second.upload);
        const qint64 down = growth(connection.download, before->second.download);
        const QString route = connection.outbound().toUpper();
        if (route == QLatin1String("DIRECT")) {
            // Connections that are neither direct nor proxied add to no rate.
            direct += up + down;
        } else if (connection.isProxied() && !route.startsWith(QLatin1String("REJECT"))) {
            proxyUp += up;
            proxyDown += down;
        }
    }
    m_previous = std::move(noted);
    m_previousTime = time;

    if (seconds <= 0) {
        return {};
    }
    RoutedTrafficRate rate;
    // For example, 1 MiB up and 2 MiB down through a proxy in 2 seconds give 0.5 and 1.0, and 1.5
    // for both together.
    rate.direct = static_cast<double>(direct) / kBytesPerMib / seconds;
    rate.proxy = static_cast<double>(proxyUp + proxyDown) / kBytesPerMib / seconds;
    rate.proxyUpload = static_cast<double>(proxyUp) / kBytesPerMib / seconds;
    rate.proxyDownload = static_cast<double>(proxyDown) / kBytesPerMib / seconds;
    return rate;
}

void RoutedTrafficSampler::clear()
{
    m_previous.clear();
    m_previousTime.reset();
}

} // namespace vesk
