/*
 * Decides whether located addresses are one place on the map and gathers them into regions. The
 * pair test outletSameRegion carries the rule; the grouping and containsLocation both apply it
 * against all points of a group, so one distant or differently coded point keeps a candidate out.
 */
#include "client/features/connect/outlet_geo/outlet_geo_point.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>

namespace vesk {

namespace {

constexpr double kEarthDiameterKm = 12742.0;

// Both known and different after trimming and upper-casing.
bool codesDiffer(const QString &a, const QString &b)
{
    const QString left = a.trimmed().toUpper();
    const QString right = b.trimmed().toUpper();
    return !left.isEmpty() && !right.isEmpty() && left != right;
}

// Makes spellings comparable by dropping differences in case and spacing: "  New   York " becomes
// "new york".
QString cityKey(const QString &city)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return city.trimmed().toLower().replace(blanks, QStringLiteral(" "));
}

// Haversine great-circle distance. One degree of latitude gives 12742 * asin(sin(0.5°)), about 111
// km, which is already past the 75 km limit for a shared city.
double distanceKm(const OutletGeoPoint &a, const OutletGeoPoint &b)
{
    const double toRadians = std::numbers::pi / 180.0;
    const double latitudeA = a.latitude * toRadians;
    const double latitudeB = b.latitude * toRadians;
    const double deltaLatitude = (b.latitude - a.latitude) * toRadians;
    const double deltaLongitude = (b.longitude - a.longitude) * toRadians;
    const double sinLatitude = std::sin(deltaLatitude / 2);
    const double sinLongitude = std::sin(deltaLongitude / 2);
    // Rounding could push the sum just past 1, where asin yields NaN; the clamp keeps it in range.
    const double h = std::clamp(sinLatitude * sinLatitude
            + std::cos(latitudeA) * std::cos(latitudeB) * sinLongitude * sinLongitude,
        0.0, 1.0);
    return kEarthDiameterKm * std::asin(std::sqrt(h));
}

} // namespace

OutletMapRegion::OutletMapRegion(std::vector<OutletGeoPoint> points)
    : m_points(std::move(points))
{ }

QStringList OutletMapRegion::ips() const
{
    QStringList ips;
    for (const OutletGeoPoint &point : m_points) {
        ips.append(point.ip);
    }
    return ips;
}

bool OutletMapRegion::containsIp(const QString &ip) const
{
    return std::any_of(m_points.begin(), m_points.end(), [&ip](const OutletGeoPoint &p) { return p.ip == ip; });
}

// A region without points accepts any location, because all_of is true on an empty range.
bool OutletMapRegion::containsLocation(const OutletGeoPoint &point) const
{
    return std::all_of(m_points.begin(), m_points.end(),
        [&point](const OutletGeoPoint &p) { return outletSameRegion(p, point); });
}

bool outletSameRegion(const OutletGeoPoint &a, const OutletGeoPoint &b)
{
    if (codesDiffer(a.countryCode, b.countryCode) || codesDiffer(a.regionCode, b.regionCode)) {
        return false;
    }
    const QString cityA = cityKey(a.city);
    // A known city does not match an unknown one, since the empty key differs from it.
    if (cityA != cityKey(b.city)) {
        return false;
    }
    const double distance = distanceKm(a, b);
    return cityA.isEmpty() ? distance <= 1.0 : distance <= 75.0;
}

std::vector<OutletMapRegion> outletMapRegions(const std::vector<OutletGeoPoint> &points)
{
    std::map<QString, OutletGeoPoint> byAddress;
    for (const OutletGeoPoint &point : points) {
        byAddress.insert_or_assign(point.ip, point);
    }
    std::vector<std::vector<OutletGeoPoint>> groups;
    for (const auto &[address, point] : byAddress) {
        // Closeness does not carry over: with points of one city at 0, 50 and 100 km on a line,
        // the second joins the first, but the third is 100 km from the first and opens a new
        // group.
        auto joined = std::find_if(groups.begin(), groups.end(), [&point](const std::vector<OutletGeoPoint> &group) {
            return std::all_of(group.begin(), group.end(),
                [&point](const OutletGeoPoint &member) { return outletSameRegion(member, point); });
        });
        if (joined == groups.end()) {
            groups.push_back({ point });
        } else {
            joined->push_back(point);
        }
    }
    std::vector<OutletMapRegion> regions;
    regions.reserve(groups.size());
    for (auto &group : groups) {
        regions.emplace_back(std::move(group));
    }
    return regions;
}

} // namespace vesk
