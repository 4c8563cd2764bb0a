/*
 * Turns cumulative byte counters per outbound into stored usage and computes the displayed figures
 * from it. A report enters through recordSnapshot, which compares its counters with those saved
 * under "last", adds the growth to today's bucket and the all-time totals, and saves the counters
 * as the next baseline. The summary, timeline and ranking are computed from a fresh read each
 * time, so nothing is cached here. Changes are made on a copy of the whole record that is then
 * handed to the settings box, so no suspension may come between reading the record and starting
 * its write.
 */
#include "client/features/usage/traffic_usage_store.h"

#include "client/core/async/clock.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace vesk {

namespace {

const QString kRecordKey = QStringLiteral("desktop_traffic_usage_v2");
const QString kLegacyKey = QStringLiteral("desktop_traffic_usage_v1");
constexpr double kBytesPerGb = 1073741824.0;

// The member `key` of `map` when it is a map, else an empty map.
Json mapAt(const Json &map, const char *key)
{
    if (map.is_object()) {
        const auto found = map.find(key);
        if (found != map.end() && found->is_object()) {
            // A copy is returned: a caller that edits it must store it back under its key.
            return *found;
        }
    }
    return Json::object();
}

// A number as its integer part (held to 64 bits); anything else 0.
qint64 integerOf(const Json &value)
{
    return value.is_number() ? jsonIntegerPart(value) : 0;
}

// A missing key, a map that is no object and a value that is no number all read as 0, so new
// buckets need no initial counters.
qint64 integerAt(const Json &map, const char *key)
{
    if (map.is_object()) {
        const auto found = map.find(key);
        if (found != map.end()) {
            return integerOf(*found);
        }
    }
    return 0;
}

// Missing, not a string and stored empty text all give the same empty result; callers don't tell
// them apart.
QString textAt(const Json &map, const char *key)
{
    if (map.is_object()) {
        const auto found = map.find(key);
        if (found != map.end() && found->is_string()) {
            return fromUtf8(found->get<std::string>());
        }
    }
    return {};
}

// Adds without wrapping: stored counters are trusted only as far as they are numbers.
qint64 plus(qint64 a, qint64 b)
{
    // Only two operands of the same sign can overflow, so the sign of b alone picks the limit: max
    // + 1 stays max, min + (-1) stays min.
    qint64 sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<qint64>::max() : std::numeric_limits<qint64>::min();
    }
    return sum;
}

void addTo(Json &map, const char *key, qint64 amount)
{
    map[key] = plus(integerAt(map, key), amount);
}

// Growth of one counter since the previous report; a counter that went down began again from zero.
qint64 deltaOf(qint64 current, qint64 previous)
{
    // A reading of 500 after 300 adds 200, one of 120 after 300 adds 120, and a negative one adds
    // nothing. A counter without a previous value is compared with 0 and so counts in full.
    if (current < 0) {
        return 0;
    }
    if (current < previous) {
        return current;
    }
    return current - previous;
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    // A text shorter than the prefix compares unequal, so it needs no length check of its own.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Keeps the newest 90 day buckets (by key, which sorts as the date).
void retainRecent(Json &days)
{
    // Buckets are counted, not calendar days. A day without traffic gets no bucket, so 90 buckets
    // may reach back further than 90 days.
    if (days.size() <= static_cast<std::size_t>(TrafficUsageStore::kRetainedDays)) {
        return;
    }
    // The keys are collected before anything is erased, since erasing an element during the walk
    // would invalidate the iterator. With 92 buckets the excess is 2 and the two smallest keys go.
    std::vector<std::string> keys;
    for (auto it = days.begin(); it != days.end(); ++it) {
        keys.push_back(it.key());
    }
    std::sort(keys.begin(), keys.end());
    const std::size_t excess = keys.size() - TrafficUsageStore::kRetainedDays;
    for (std::size_t i = 0; i < excess; ++i) {
        days.erase(keys[i]);
    }
}

} // namespace

namespace detail {

// The zero padding matters: 7 March 2025 gives "2025-03-07", so text order is date order for
// retainRecent, and the first eight characters are the month prefix that the summary and ranking
// filter by.
QString usageDayKey(const QDate &date)
{
    return QStringLiteral("%1-%2-%3")
        .arg(date.year(), 4, 10, QLatin1Char('0'))
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'));
}

} // namespace detail

double TrafficTimeline::totalGb() const
{
    double total = 0;
    for (const TrafficTimelinePoint &point : points) {
        total += point.upGb + point.downGb;
    }
    return total;
}

double TrafficTimeline::peakGb() const
{
    double peak = 0;
    for (const TrafficTimelinePoint &point : points) {
        peak = std::max(peak, point.upGb + point.downGb);
    }
    return peak;
}

double TrafficTimeline::averageGb() const
{
    // Days without traffic are points too and lower the average: 14 over seven points gives 2,
    // however few of them had traffic.
    return points.empty() ? 0 : totalGb() / static_cast<double>(points.size());
}

TrafficUsageStore::TrafficUsageStore(std::shared_ptr<AppStorage> storage, Clock &clock)
    : m_storage(std::move(storage))
    , m_clock(clock)
{ }

QDateTime TrafficUsageStore::localNow() const
{
    return m_clock.nowUtc().toLocalTime();
}

// Gives the record with a "legacy" member in place. While the stored record has none, it is built
// from the v1 record in memory on each call; the first write of the result makes it permanent, and
// from then on the v1 record is not looked at.
Json TrafficUsageStore::read() const
{
    Box &box = m_storage->box();
    const std::optional<Json> stored = box.get(kRecordKey);
    Json record = stored && stored->is_object() ? *stored : Json::object();
    if (record.contains("legacy")) {
        return record;
    }
    const std::optional<Json> earlierValue = box.get(kLegacyKey);
    const Json earlier = earlierValue && earlierValue->is_object() ? *earlierValue : Json::object();
    const Json earlierDays = mapAt(earlier, "days");
    Json days = Json::object();
    qint64 sum = 0;
    for (auto it = earlierDays.begin(); it != earlierDays.end(); ++it) {
        // Only the two counters of a day are carried over, as integers; a malformed day becomes a
        // day of zeros.
        const qint64 up = integerAt(*it, "up");
        const qint64 down = integerAt(*it, "down");
        days[it.key()] = Json { { "up", up }, { "down", down } };
        sum = plus(sum, plus(up, down));
    }
    // The stored total wins over the sum of the days, which serves only when the key is absent.
    // The contains check also guards the lookup, because operator[] on a const object needs an
    // existing key.
    const qint64 totalUsed = earlier.contains("totalUsed") ? integerOf(earlier["totalUsed"]) : sum;
    record["legacy"] = Json { { "totalUsed", totalUsed }, { "days", std::move(days) } };
    return record;
}

// A QCoro task starts running at once, so box.put is called before control returns to the caller.
// This keeps a read and its write together.
QCoro::Task<> TrafficUsageStore::write(Json record)
{
    // The store lives as long as its provider; the settings box outlives both.
    Box &box = m_storage->box();
    const QString key = kRecordKey;
    co_await box.put(key, std::move(record));
}

QCoro::Task<bool> TrafficUsageStore::recordSnapshot(Json snapshot, std::map<QString, TrafficNodeIdentity> identities)
{
    const Json counters = mapAt(snapshot, "veskTraffic");
    const QString session = textAt(counters, "session");
    // A refused report leaves the saved baseline untouched, so the next accepted report still
    // counts from there.
    if (integerAt(counters, "version") != 1 || session.isEmpty()) {
        co_return false;
    }
    const Json outbounds = mapAt(counters, "outbounds");

    Json record = read();
    const Json last = mapAt(record, "last");
    // Counters of another session have no relation to the saved ones, so the baseline is then
    // empty. After 1000 bytes in one session, a first reading of 50 in the next adds 50.
    const Json previous = textAt(last, "session") == session ? mapAt(last, "outbounds") : Json::object();

    // All growth since the last report goes to the current local day, even when part of it came
    // before midnight.
    const std::string today = toUtf8(detail::usageDayKey(localNow().date()));
    // These are nested copies. They must go back from the inside out: nodes into bucket, bucket
    // into days, days into the record.
    Json days = mapAt(record, "days");
    Json bucket = mapAt(days, today.c_str());
    Json nodes = mapAt(bucket, "nodes");

    bool recorded = false;
    for (auto it = outbounds.begin(); it != outbounds.end(); ++it) {
        const QString name = fromUtf8(it.key());
        // The trimmed upper-case form serves only the comparisons with fixed route names;
        // identities are looked up by the name as reported.
        const std::string route = toUtf8(name.trimmed().toUpper());
        if (route.empty() || startsWith(route, "REJECT")) {
            continue;
        }
        const Json &current = it.value();
        const Json before = mapAt(previous, it.key().c_str());
        const qint64 up = deltaOf(integerAt(current, "upload"), integerAt(before, "upload"));
        const qint64 down = deltaOf(integerAt(current, "download"), integerAt(before, "download"));
        // An idle outbound must not create a node entry or make the report count as recorded.
        if (up == 0 && down == 0) {
            continue;
        }
        if (route == "DIRECT") {
            addTo(bucket, "directUp", up);
            addTo(bucket, "directDown", down);
            addTo(record, "totalDirect", plus(up, down));
        } else {
            addTo(bucket, "proxyUp", up);
            addTo(bucket, "proxyDown", down);
            addTo(record, "totalProxy", plus(up, down));
            // An outbound without a known identity is still ranked, under its own name. The
            // "outbound:" prefix keeps its key apart from the "node:" keys.
            const auto found = identities.find(name);
            const TrafficNodeIdentity identity = found != identities.end()
                ? found->second
                : TrafficNodeIdentity { QStringLiteral("outbound:") + name, name, QString() };
            const std::string key = toUtf8(identity.key);
            Json entry = mapAt(nodes, key.c_str());
            entry["name"] = toUtf8(identity.name);
            addTo(entry, "up", up);
            addTo(entry, "down", down);
            // The name is replaced on every growth, but the country only by a known one, so an
            // earlier country survives a report without it.
            if (!identity.country.isEmpty()) {
                entry["country"] = toUtf8(identity.country);
            }
            nodes[key] = std::move(entry);
        }
        recorded = true;
    }

    // Counters of outbounds missing from this report stay until the session changes: an outbound that is
    // idle for one report and back in the next must be counted from where it was, not from zero.
    Json kept = previous;
    for (auto it = outbounds.begin(); it != outbounds.end(); ++it) {
        // An outbound at 500 that is missing once and returns at 520 therefore adds 20, not 520.
        kept[it.key()] = it.value();
    }
    record["last"] = Json { { "session", toUtf8(session) }, { "outbounds", std::move(kept) } };
    if (recorded) {
        bucket["nodes"] = std::move(nodes);
        days[today] = std::move(bucket);
        // Today's bucket is already in place here, so it counts among the retained ones.
        retainRecent(days);
        record["days"] = std::move(days);
    }
    // The write is needed even without growth, because the baseline must follow the counters. A
    // counter that falls from 300 to 0 adds nothing now, but a later 400 must add 400, not 100.
    co_await write(std::move(record));
    co_return recorded;
}

TrafficSummary TrafficUsageStore::summary() const
{
    const Json record = read();
    // The day and the month come from one reading of the clock, so they agree even when midnight
    // passes during the call.
    const QDateTime now = localNow();
    const std::string today = toUtf8(detail::usageDayKey(now.date()));
    const std::string month = today.substr(0, 8); // "YYYY-MM-"

    TrafficSummary result;
    const Json days = mapAt(record, "days");
    for (auto it = days.begin(); it != days.end(); ++it) {
        if (!startsWith(it.key(), month)) {
            continue;
        }
        const Json &bucket = it.value();
        const qint64 directUp = integerAt(bucket, "directUp");
        const qint64 directDown = integerAt(bucket, "directDown");
        const qint64 proxyUp = integerAt(bucket, "proxyUp");
        const qint64 proxyDown = integerAt(bucket, "proxyDown");
        result.monthDirect = plus(result.monthDirect, plus(directUp, directDown));
        result.monthProxy = plus(result.monthProxy, plus(proxyUp, proxyDown));
        if (it.key() == today) {
            result.todayProxyUp = proxyUp;
            result.todayProxyDown = proxyDown;
            result.todayUp = plus(directUp, proxyUp);
            result.todayDown = plus(directDown, proxyDown);
        }
    }
    const Json legacy = mapAt(record, "legacy");
    const Json legacyDays = mapAt(legacy, "days");
    for (auto it = legacyDays.begin(); it != legacyDays.end(); ++it) {
        if (startsWith(it.key(), month)) {
            result.legacyMonth = plus(result.legacyMonth, plus(integerAt(*it, "up"), integerAt(*it, "down")));
        }
    }
    // The all-time totals are counters of their own, not sums of the buckets, so they still
    // include days that retainRecent has dropped.
    result.totalDirect = integerAt(record, "totalDirect");
    result.totalProxy = integerAt(record, "totalProxy");
    result.legacyTotal = integerAt(legacy, "totalUsed");
    result.monthTotal = plus(plus(result.monthProxy, result.monthDirect), result.legacyMonth);
    return result;
}

TrafficTimeline TrafficUsageStore::timeline() const
{
    const Json days = mapAt(read(), "days");
    const QDateTime now = m_clock.nowUtc();
    TrafficTimeline result;
    // Counting down from 6 puts the oldest day first. A day without a bucket reads as zeros, so
    // there are always seven points.
    for (int n = 6; n >= 0; --n) {
        const QString day = detail::usageDayKey(now.addSecs(-n * 24 * 3600).toLocalTime().date());
        const Json bucket = mapAt(days, toUtf8(day).c_str());
        result.points.push_back(
            TrafficTimelinePoint { day, static_cast<double>(integerAt(bucket, "proxyUp")) / kBytesPerGb,
                static_cast<double>(integerAt(bucket, "proxyDown")) / kBytesPerGb });
    }
    return result;
}

std::vector<TrafficUsageItem> TrafficUsageStore::topNodes() const
{
    const Json days = mapAt(read(), "days");
    const std::string month = toUtf8(detail::usageDayKey(localNow().date())).substr(0, 8);

    std::vector<std::pair<QString, TrafficUsageItem>> items; // in order of first appearance
    for (auto day = days.begin(); day != days.end(); ++day) {
        if (!startsWith(day.key(), month)) {
            continue;
        }
        const Json nodes = mapAt(*day, "nodes");
        for (auto node = nodes.begin(); node != nodes.end(); ++node) {
            const qint64 bytes = plus(integerAt(*node, "up"), integerAt(*node, "down"));
            // An entry without bytes would otherwise take up a row in the ranking.
            if (bytes < 1) {
                continue;
            }
            const QString key = fromUtf8(node.key());
            const QString name = textAt(*node, "name").trimmed();
            const QString country = textAt(*node, "country");
            // The linear search keeps the items in order of first appearance, which the stable
            // sort below preserves between nodes with equal bytes.
            auto found
                = std::find_if(items.begin(), items.end(), [&key](const auto &item) { return item.first == key; });
            if (found == items.end()) {
                items.emplace_back(key, TrafficUsageItem { name.isEmpty() ? key : name, bytes, country });
                continue;
            }
            TrafficUsageItem &item = found->second;
            item.bytes = plus(item.bytes, bytes);
            // Entries of one key are merged over the days of the month. A later entry replaces the
            // name and country only when it has them, so a blank never hides a known value.
            if (!name.isEmpty()) {
                item.name = name;
            }
            if (!country.isEmpty()) {
                item.country = country;
            }
        }
    }
    std::vector<TrafficUsageItem> result;
    result.reserve(items.size());
    for (auto &item : items) {
        result.push_back(std::move(item.second));
    }
    std::stable_sort(result.begin(), result.end(),
        [](const TrafficUsageItem &a, const TrafficUsageItem &b) { return a.bytes > b.bytes; });
    // Cutting after the sort drops the nodes with the fewest bytes.
    if (result.size() > static_cast<std::size_t>(kTopNodes)) {
        result.resize(kTopNodes);
    }
    return result;
}

QCoro::Task<> TrafficUsageStore::resetNodeRanking()
{
    Json record = read();
    Json days = mapAt(record, "days");
    for (auto it = days.begin(); it != days.end(); ++it) {
        // A malformed bucket is replaced first, since assigning a member to a number or a string
        // would throw.
        if (!it->is_object()) {
            *it = Json::object();
        }
        (*it)["nodes"] = Json::object();
    }
    // The "last" counters stay as they are. The next report thus adds only new growth to the
    // emptied ranking, not the whole session again.
    record["days"] = std::move(days);
    co_await write(std::move(record));
}

} // namespace vesk
