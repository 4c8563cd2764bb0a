/*
 * Converts a subscription record between its JSON map and NodeSubscription, and compares two
 * records. Reading is strict about the map itself, about numeric settings and about the node list,
 * where a wrong type throws TypeError, but lenient about the download details, where a wrong type
 * leaves the field at its default. Both paths look keys up through one helper that treats null as
 * absent, so defaults cover either case. Writing covers fewer fields than reading: the left-out
 * details and the user node ids are read but not written, so they do not survive a round trip.
 */
#include "client/features/nodes/models/node_subscription.h"

#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/node_parameter_field.h"
#include "client/shared/iso_time.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// A null value counts as a missing key. The pointer refers into `map`, so it must not outlive the
// map or a change to it.
const Json *member(const Json &map, const char *key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

// A JSON number made an integer by dropping its fraction; none when it is no number or lies
// outside the 64-bit range.
std::optional<qint64> integerOf(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::number_integer:
        return value.get<qint64>();
    case Json::value_t::number_unsigned: {
        const auto raw = value.get<std::uint64_t>();
        // An unsigned value above the signed maximum would turn negative in the cast, so it gives
        // none.
        if (raw > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            return std::nullopt;
        }
        return static_cast<qint64>(raw);
    }
    case Json::value_t::number_float: {
        const double raw = std::trunc(value.get<double>());
        // The bounds are 2^63 and -2^63 as doubles. The upper one is excluded because the largest
        // qint64 is 2^63 - 1, while the lower one fits exactly. Without this check the cast would
        // be undefined.
        if (!std::isfinite(raw) || raw >= 9.2233720368547758e18 || raw < -9.2233720368547758e18) {
            return std::nullopt;
        }
        return static_cast<qint64>(raw);
    }
    default:
        return std::nullopt;
    }
}

qint64 readNumber(const Json &map, const char *key, qint64 fallback)
{
    const Json *value = member(map, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_number()) {
        throw TypeError(
            u"Subscription key \"%1\" holds %2, expected a number"_s.arg(QLatin1String(key), jsonTypeName(*value)));
    }
    // A number beyond the 64-bit range is clamped rather than refused.
    if (const auto number = integerOf(*value)) {
        return *number;
    }
    // Only numbers that integerOf could not fit get here, so the sign alone picks the limit: 1e30
    // gives the maximum, -1e30 the minimum.
    return value->get<double>() < 0 ? std::numeric_limits<qint64>::min() : std::numeric_limits<qint64>::max();
}

std::vector<qint64> readNodeIds(const Json &map)
{
    const Json *value = member(map, "node_ids");
    if (!value) {
        return {};
    }
    if (!value->is_array()) {
        throw TypeError(u"Subscription key \"node_ids\" holds %1, expected a list"_s.arg(jsonTypeName(*value)));
    }
    std::vector<qint64> ids;
    ids.reserve(value->size());
    for (const auto &item : *value) {
        // Entries that give no integer are dropped, not clamped as in readNumber: [7, 2.9, 1e30]
        // becomes [7, 2]. Order and duplicates are kept.
        std::optional<qint64> id = item.is_number() ? integerOf(item) : parseFormInteger(jsonText(item));
        if (id) {
            ids.push_back(*id);
        }
    }
    return ids;
}

} // namespace

Json NodeSubscription::toJson() const
{
    Json map = Json::object();
    map["id"] = id;
    map["name"] = toUtf8(name);
    map["url"] = toUtf8(url);
    map["node_ids"] = nodeIds;
    map["auto_update_interval"] = autoUpdateInterval;
    // An unset time is written as null, which fromJson reads back as unset.
    map["updated_at"] = updatedAt ? Json(toUtf8(formatIsoUtc(*updatedAt))) : Json(nullptr);
    return map;
}

NodeSubscription NodeSubscription::fromJson(const Json &map)
{
    if (!map.is_object()) {
        throw TypeError(u"Subscription record holds %1, expected a map"_s.arg(jsonTypeName(map)));
    }
    NodeSubscription subscription;
    subscription.id = readNumber(map, "id", 0);
    const Json *name = member(map, "name");
    subscription.name = name ? jsonText(*name) : u"Subscription"_s;
    const Json *url = member(map, "url");
    subscription.url = url ? jsonText(*url) : QString();
    subscription.nodeIds = readNodeIds(map);
    subscription.autoUpdateInterval = readNumber(map, "auto_update_interval", kDefaultSubscriptionUpdateInterval);
    if (const Json *updated = member(map, "updated_at")) {
        subscription.updatedAt = parseIsoTime(jsonText(*updated));
    }
    // What a download left out is shown beside the subscription; a value of another type shows nothing.
    if (const Json *count = member(map, "left_out_count"); count && count->is_number_integer()) {
        // Limits the count to what an int holds from zero up: -5 becomes 0 and 3000000000 becomes
        // 2147483647.
        subscription.leftOutCount = int(std::clamp<qint64>(count->get<qint64>(), 0, std::numeric_limits<int>::max()));
    }
    if (const Json *users = member(map, "user_node_ids"); users && users->is_array()) {
        for (const Json &item : *users) {
            // Only numbers count here; a text such as "12" is skipped, whereas readNodeIds would
            // try to parse it.
            if (const std::optional<qint64> id = item.is_number() ? integerOf(item) : std::nullopt) {
                subscription.userNodeIds.push_back(*id);
            }
        }
    }
    if (const Json *reason = member(map, "left_out_reason"); reason && reason->is_string()) {
        subscription.leftOutReason = QString::fromStdString(reason->get<std::string>());
    }
    return subscription;
}

// Also compares the fields toJson leaves out, so two records with equal JSON can still differ. Id
// lists must match in order too: [1, 2] is not [2, 1].
bool NodeSubscription::operator==(const NodeSubscription &other) const
{
    return id == other.id && name == other.name && url == other.url && nodeIds == other.nodeIds
        && autoUpdateInterval == other.autoUpdateInterval && updatedAt == other.updatedAt
        && leftOutCount == other.leftOutCount && leftOutReason == other.leftOutReason
        && userNodeIds == other.userNodeIds;
}

} // namespace vesk
