/*
 * Feeds hand-built snapshots to RoutedTrafficSampler and checks the MiB per second it derives from
 * them. The sampler compares each report with the previous one, matches connections by id and adds
 * their growth to the direct or the proxied side. It carries that baseline from call to call, so
 * the order of the sample() calls matters.
 */
#include "client/features/connections/routed_traffic_sampler.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

const QDateTime kStart = QDateTime(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);

Connection counted(const char *id, const char *outbound, qint64 up, qint64 down)
{
    Connection connection;
    connection.id = QString::fromUtf8(id);
    // An empty outbound leaves the chains empty, which gives a connection without a route.
    if (*outbound) {
        connection.chains = { QString::fromUtf8(outbound) };
    }
    connection.upload = up;
    connection.download = down;
    return connection;
}

ConnectionsSnapshot snapshot(std::vector<Connection> connections)
{
    return ConnectionsSnapshot { std::move(connections), 0, 0 };
}

TEST(RoutedTrafficSamplerTest, SplitsGrowthIntoDirectAndProxiedRates)
{
    RoutedTrafficSampler sampler;
    const ConnectionsSnapshot first
        = snapshot({ counted("p", "HK", 100, 1000), counted("d", "DIRECT", 0, 0), counted("r", "reject-drop", 0, 0),
            counted("", "HK", 0, 0), counted("fall", "HK", 5000, 5000), counted("none", "", 0, 0) });
    EXPECT_EQ(sampler.sample(first, kStart), RoutedTrafficRate {}); // the first report is only the baseline

    const ConnectionsSnapshot second
        = snapshot({ counted("p", "HK", 100, 1000 + 2097152), counted("d", "direct", 1048576, 1048576),
            counted("r", "reject-drop", 4194304, 4194304), counted("", "HK", 4194304, 4194304),
            counted("fall", "HK", 1, 1), counted("none", "", 4194304, 0), counted("new", "HK", 4194304, 4194304) });
    // Over 2 s "p" gains 2 MiB down, which gives 1.0, and "d" gains 1 MiB each way, which also
    // gives 1.0. Nothing comes from the rejected "r", the blank id, "fall" with its shrunken
    // counters, "none" without a route, or "new", which the baseline lacks.
    const RoutedTrafficRate rate = sampler.sample(second, kStart.addMSecs(2000));
    EXPECT_DOUBLE_EQ(rate.proxyDownload, 1.0);
    EXPECT_DOUBLE_EQ(rate.proxyUpload, 0.0);
    EXPECT_DOUBLE_EQ(rate.proxy, 1.0);
    EXPECT_DOUBLE_EQ(rate.direct, 1.0);

    // Same time: zero rate, but the report still becomes the baseline.
    const ConnectionsSnapshot third = snapshot({ counted("new", "HK", 4194304 + 1048576, 4194304) });
    EXPECT_EQ(sampler.sample(third, kStart.addMSecs(2000)), RoutedTrafficRate {});
    const RoutedTrafficRate next
        = sampler.sample(snapshot({ counted("new", "HK", 4194304 + 2 * 1048576, 4194304) }), kStart.addMSecs(3000));
    // Measured from the second report the growth would be 2 MiB and the rate 2.0.
    EXPECT_DOUBLE_EQ(next.proxyUpload, 1.0);

    sampler.clear();
    // After clear() the next report is a baseline again, whatever came before.
    EXPECT_EQ(sampler.sample(third, kStart.addMSecs(9000)), RoutedTrafficRate {});
}

} // namespace
} // namespace vesk
