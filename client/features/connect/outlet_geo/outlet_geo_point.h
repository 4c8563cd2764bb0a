#pragma once

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk {

// A located address: where the map draws a source, a server or an exit.
struct OutletGeoPoint {
    QString ip; // canonical text form
    QString city; // empty when unknown
    double latitude = 0; // degrees
    double longitude = 0; // degrees
    QString countryCode; // empty when unknown
    QString regionCode; // empty when unknown

    // The name shown for the point: its city, or its address when the city is unknown.
    QString name() const { return city.isEmpty() ? ip : city; }

    bool operator==(const OutletGeoPoint &) const = default;
};

// Exits close enough to each other to be drawn as one place on the map.
class OutletMapRegion {
public:
    explicit OutletMapRegion(std::vector<OutletGeoPoint> points);

    const std::vector<OutletGeoPoint> &points() const { return m_points; }
    QStringList ips() const;
    // Some point of the region has exactly this address.
    bool containsIp(const QString &ip) const;
    // Every point of the region lies in the same region as `point`.
    bool containsLocation(const OutletGeoPoint &point) const;

private:
    std::vector<OutletGeoPoint> m_points;
};

// Same country and region codes (where both are known), the same city, and close: at most 75 km apart with a
// known city, at most 1 km when both cities are unknown.
bool outletSameRegion(const OutletGeoPoint &a, const OutletGeoPoint &b);

// Groups the points into regions: one point per address (the last one given wins), walked in address order,
// each joining the first region all of whose points share its region. The result does not depend on the
// order of the input.
std::vector<OutletMapRegion> outletMapRegions(const std::vector<OutletGeoPoint> &points);

} // namespace vesk
