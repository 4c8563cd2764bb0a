/*
 * Checks when two exit points count as one region and how a list of points is gathered into map
 * regions. The first test runs a table of point pairs through the pairwise comparison, varying
 * codes, city and distance one at a time. The second feeds the same points in two orders, turns
 * the regions into one line of text and expects the same line both times, then asks a region about
 * addresses and locations.
 */
#include "client/features/connect/outlet_geo/outlet_geo_point.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vesk {
namespace {

// The country and region codes default to empty, which the comparison treats as unknown and not as
// a value of their own, so rows without codes are decided by city and distance.
OutletGeoPoint point(const char *ip, const char *city, double latitude, double longitude, const char *country = "",
    const char *region = "")
{
    return { QString::fromLatin1(ip), QString::fromUtf8(city), latitude, longitude, QString::fromLatin1(country),
        QString::fromLatin1(region) };
}

TEST(OutletSameRegion, FollowsCodesCityAndDistance)
{
    // Frankfurt city centre and a point about 50 km north-east of it.
    const double lat = 50.1109, lon = 8.6821, latNear = 50.45, lonNear = 9.2;
    struct Row {
        const char *what;
        OutletGeoPoint a, b;
        bool same;
    };
    // Distances by hand: the two Frankfurt points are about 38 km apart north to south and 37 km
    // east to west, so roughly 53 km in total. A step of 0.005 degrees of latitude is about 0.56
    // km, under the 1 km that empty cities allow. The Springfields are over 400 km apart, so an
    // equal name does not join them.
    const Row rows[] = {
        { "same city 50 km apart", point("1.1.1.1", "Frankfurt", lat, lon, "DE", "HE"),
            point("1.1.1.2", "Frankfurt", latNear, lonNear, "DE", "HE"), true },
        { "city compared blank-insensitively", point("1.1.1.1", " Frankfurt  am Main", lat, lon),
            point("1.1.1.2", "frankfurt am main ", lat, lon), true },
        { "empty cities 50 km apart", point("1.1.1.1", "", lat, lon), point("1.1.1.2", "", latNear, lonNear), false },
        { "empty cities within 1 km", point("1.1.1.1", "", lat, lon), point("1.1.1.2", "", lat + 0.005, lon), true },
        { "codes differing only in case and blanks", point("1.1.1.1", "X", lat, lon, " de", "he"),
            point("1.1.1.2", "X", lat, lon, "DE ", "HE"), true },
        { "different countries", point("1.1.1.1", "X", lat, lon, "DE"), point("1.1.1.2", "X", lat, lon, "FR"), false },
        { "an empty country keeps nothing apart", point("1.1.1.1", "X", lat, lon, ""),
            point("1.1.1.2", "X", lat, lon, "FR"), true },
        { "different regions", point("1.1.1.1", "X", lat, lon, "US", "CA"),
            point("1.1.1.2", "X", lat, lon, "US", "NV"), false },
        { "same city more than 75 km apart", point("1.1.1.1", "Springfield", 39.8, -89.6),
            point("1.1.1.2", "Springfield", 37.2, -93.3), false },
    };
    for (const Row &row : rows) {
        EXPECT_EQ(outletSameRegion(row.a, row.b), row.same) << row.what;
    }
}

TEST(OutletMapRegions, GroupsByRegionWhateverTheInputOrder)
{
    std::vector<OutletGeoPoint> points {
        point("9.9.9.9", "Tokyo", 35.68, 139.69, "JP"),
        point("1.0.0.2", "Frankfurt", 50.11, 8.68, "DE"),
        point("1.0.0.1", "Frankfurt", 50.12, 8.70, "DE"),
        point("5.5.5.5", "Paris", 48.85, 2.35, "FR"),
        // The same address again: the later point wins.
        point("9.9.9.9", "Osaka", 34.69, 135.50, "JP"),
    };
    // Names a region by the city of its first point and lists its addresses, so both the order of
    // regions and the order inside them are compared.
    const auto describe = [](const std::vector<OutletMapRegion> &regions) {
        QStringList text;
        for (const OutletMapRegion &region : regions) {
            text.append(region.points().front().city + QLatin1Char(':') + region.ips().join(QLatin1Char(',')));
        }
        return text.join(QLatin1Char('|'));
    };
    const QString expected = QStringLiteral("Frankfurt:1.0.0.1,1.0.0.2|Paris:5.5.5.5|Osaka:9.9.9.9");
    EXPECT_EQ(describe(outletMapRegions(points)), expected);
    // The last point stays out of the reversal and is appended again: reversed along with the
    // rest, Osaka would come before Tokyo and Tokyo would win the shared address.
    std::vector<OutletGeoPoint> reversed(points.begin(), points.end() - 1);
    std::reverse(reversed.begin(), reversed.end());
    reversed.push_back(points.back());
    EXPECT_EQ(describe(outletMapRegions(reversed)), expected);

    const auto regions = outletMapRegions(points);
    EXPECT_TRUE(regions[0].containsIp(QStringLiteral("1.0.0.2")));
    EXPECT_FALSE(regions[0].containsIp(QStringLiteral("5.5.5.5")));
    // The address is in no region, so this match rests on country, city and distance: the point
    // lies about 11 km from the Frankfurt ones.
    EXPECT_TRUE(regions[0].containsLocation(point("7.7.7.7", "Frankfurt", 50.2, 8.6, "DE")));
    EXPECT_FALSE(regions[0].containsLocation(point("7.7.7.7", "Paris", 48.85, 2.35, "FR")));
}

} // namespace
} // namespace vesk
