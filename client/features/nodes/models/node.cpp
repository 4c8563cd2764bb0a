/*
 * Turns node records into JSON maps and back, and answers questions about a node's state from its
 * stored fields. Reading starts from a default Node and fills in what the map holds, cleaning the
 * name and passing often repeated texts through a shared table; writing emits keys that the reader
 * understands. Times keep their local or UTC kind through both directions, and equality takes that
 * kind into account. The table of shared texts is the only mutable state common to all nodes, and
 * a mutex guards it.
 */
#include "client/features/nodes/models/node.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/iso_time.h"
#include "client/shared/record_fields.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace vesk {
namespace {

// Age limit of a connection test, 24 hours or 86,400,000 ms; a test of exactly that age is no
// longer fresh.
constexpr qint64 kFreshTestMs = 24LL * 60 * 60 * 1000;

constexpr const char *kRecord = "Node";

const Json *member(const Json &map, const char *key)
{
    return record_fields::member(map, key);
}

// A number made an integer by dropping its fraction, clamped to the 64-bit range.
std::optional<qint64> readInteger(const Json &map, const char *key)
{
    return record_fields::readInteger(map, key, kRecord);
}

std::optional<QString> readText(const Json &map, const char *key)
{
    return record_fields::readText(map, key, kRecord);
}

// Texts that thousands of nodes repeat (country codes, the probe address) are held once and shared. The
// table is small by nature; past its bound, texts are simply held by each node. Any thread.
QString shared(QString text)
{
    constexpr qsizetype kMaxTexts = 1024;
    static std::mutex mutex;
    static QSet<QString> texts;
    // Empty and very long texts skip the lock and never take up a place in the table.
    if (text.isEmpty() || text.size() > 256) {
        return text;
    }
    const std::lock_guard lock(mutex);
    // The copy handed back shares its buffer with the table's entry, because QString is implicitly
    // shared; that is where the memory is saved.
    if (const auto found = texts.constFind(text); found != texts.cend()) {
        return *found;
    }
    // Entries are never removed, so this bound is what keeps the table from growing with arbitrary
    // stored texts.
    if (texts.size() < kMaxTexts) {
        texts.insert(text);
    }
    return text;
}

// ISO-8601 text kept in its zone: UTC when the text ends in "Z" or carries an offset, else local.
std::optional<QDateTime> readTime(const Json &map, const char *key)
{
    const Json *value = member(map, key);
    if (!value || !value->is_string()) {
        return std::nullopt;
    }
    const QString text = fromUtf8(value->get_ref<const std::string &>()).trimmed();
    auto parsed = parseIsoTime(text);
    if (!parsed) {
        return std::nullopt;
    }
    // The zone must stand at the very end: "...T10:00:00+02:00" and "...T10:00:00+0200" match and
    // become 08:00 UTC, while "...T10:00:00" does not and stays local.
    static const QRegularExpression zone(QStringLiteral("(Z|[+-]\\d{2}:?\\d{2})$"));
    if (!zone.match(text).hasMatch()) {
        return parsed->toLocalTime();
    }
    return parsed->toUTC();
}

// Counterpart of readTime: a local time is written without a zone suffix, so that it is read back
// as local, and an absent time becomes null.
Json timeJson(const std::optional<QDateTime> &time)
{
    if (!time) {
        return nullptr;
    }
    if (time->timeSpec() == Qt::LocalTime) {
        return toJson(time->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
    }
    return toJson(formatIsoUtc(*time));
}

// QDateTime's == compares instants only, so a local and a UTC time for the same moment would pass
// as equal although timeJson writes them differently. Two absent times are equal; one absent and
// one present are not.
bool sameTime(const std::optional<QDateTime> &a, const std::optional<QDateTime> &b)
{
    if (!a || !b) {
        return a.has_value() == b.has_value();
    }
    return *a == *b && (a->timeSpec() == Qt::LocalTime) == (b->timeSpec() == Qt::LocalTime);
}

} // namespace

// Writes the stored status, not the one effectiveStatus derives, so a derived state never ends up
// in the record.
Json Node::toJson() const
{
    Json map = Json::object();
    map["id"] = id;
    // The namespace is spelled out because the member toJson hides the free functions of that name
    // here.
    map["name"] = vesk::toJson(name);
    map["country"] = vesk::toJson(country);
    map["protocol"] = vesk::toJson(nodeProtocolKey(protocol));
    map["ip_type"] = vesk::toJson(nodeIpTypeKey(ipType));
    map["risk_score"] = riskScore ? Json(*riskScore) : Json(nullptr);
    map["ip_source"] = vesk::toJson(ipInfoSource);
    map["server"] = vesk::toJson(server);
    map["port"] = port;
    map["monthly_limit"] = monthlyLimit;
    map["monthly_used"] = monthlyUsed;
    map["expires_at"] = timeJson(expiresAt);
    map["link"] = vesk::toJson(link);
    map["ping_latency"] = pingLatencyMs;
    map["connection_latency"] = latencyMs;
    map["connection_tested_at"] = connectionTestedAt ? vesk::toJson(formatIsoUtc(*connectionTestedAt)) : Json(nullptr);
    map["connection_test_url"] = vesk::toJson(connectionTestUrl);
    // The same value as "connection_latency"; fromJson turns to this key only when the other
    // yields nothing.
    map["latency"] = latencyMs;
    map["status"] = vesk::toJson(nodeStatusKey(status));
    return map;
}

// Throws TypeError when the value is not a JSON object; fields that yield no value fall back to a
// default.
Node Node::fromJson(const Json &map)
{
    if (!map.is_object()) {
        throw TypeError(QStringLiteral("A stored node is %1, expected a map").arg(jsonTypeName(map)));
    }
    Node node;
    node.id = readInteger(map, "id").value_or(0);
    // A name stored before names were cleaned is shown and written back clean.
    node.name = withoutControlCharacters(readText(map, "name").value_or(QString()));
    node.country = shared(readText(map, "country").value_or(QString()));
    node.protocol = nodeProtocolFromKey(readText(map, "protocol"));
    node.ipType = nodeIpTypeFromKey(readText(map, "ip_type"));
    if (const Json *risk = member(map, "risk_score"); risk && risk->is_number_integer()) {
        // The range is checked at full width before narrowing to int: 4294967346 would otherwise
        // shrink to 50 and look valid. A score outside 0 to 100, or one stored as a fraction such
        // as 50.0, leaves riskScore as it was.
        const bool inRange = risk->is_number_unsigned() ? risk->get<std::uint64_t>() <= 100
                                                        : risk->get<qint64>() >= 0 && risk->get<qint64>() <= 100;
        if (inRange) {
            node.riskScore = risk->get<int>();
        }
    }
    if (const Json *source = member(map, "ip_source"); source && source->is_string()) {
        const auto &text = source->get_ref<const std::string &>();
        // Other source names are dropped, and the field keeps its default.
        if (text == "ping0" || text == "ippure") {
            node.ipInfoSource = shared(fromUtf8(text));
        }
    }
    node.server = readText(map, "server").value_or(QString());
    node.port = readInteger(map, "port").value_or(0);
    node.monthlyLimit = readInteger(map, "monthly_limit").value_or(0);
    node.monthlyUsed = readInteger(map, "monthly_used").value_or(0);
    node.expiresAt = readTime(map, "expires_at");
    if (const std::optional<std::string_view> link = record_fields::readUtf8(map, "link", kRecord)) {
        node.link = Utf8Text::fromUtf8(*link);
    }
    node.pingLatencyMs = readInteger(map, "ping_latency").value_or(kLatencyUntested);
    auto latency = readInteger(map, "connection_latency");
    // Tests for absence, not for zero: a stored 0 means unreachable and must not be replaced by
    // the value under "latency".
    if (!latency) {
        latency = readInteger(map, "latency");
    }
    node.latencyMs = latency.value_or(kLatencyUntested);
    // Test times are held in UTC even when the text had no zone, matching toJson, which writes
    // them as UTC; otherwise a node could differ from its own reloaded copy under sameTime.
    if (auto tested = readTime(map, "connection_tested_at")) {
        node.connectionTestedAt = tested->toUTC();
    }
    node.connectionTestUrl = shared(readText(map, "connection_test_url").value_or(QString()));
    node.status = nodeStatusFromKey(readText(map, "status"));
    return node;
}

// Expired and disabled win over any latency. Otherwise the last latency decides: 35 gives active,
// 0 unreachable, and a negative value unknown.
NodeStatus Node::effectiveStatus() const
{
    if (status == NodeStatus::expired || status == NodeStatus::disabled) {
        return status;
    }
    if (latencyMs > 0) {
        return NodeStatus::active;
    }
    return latencyMs == 0 ? NodeStatus::unreachable : NodeStatus::unknown;
}

QString Node::hostPort() const
{
    return server + QLatin1Char(':') + QString::number(port);
}

// True only for a successful test made against exactly this URL, on a node neither expired nor
// disabled.
bool Node::hasFreshSuccessfulConnectionTest(const QDateTime &now, const QString &url) const
{
    if (connectionTestUrl != url || latencyMs <= 0 || !connectionTestedAt) {
        return false;
    }
    if (status == NodeStatus::expired || status == NodeStatus::disabled) {
        return false;
    }
    const qint64 age = connectionTestedAt->msecsTo(now);
    // A negative age means the test lies after now, as when the clock was set back; it does not
    // count as fresh.
    return age >= 0 && age < kFreshTestMs;
}

// Compares field by field, so a new field must be added here too, or nodes differing only in it
// count as equal.
bool Node::operator==(const Node &other) const
{
    return id == other.id && name == other.name && country == other.country && protocol == other.protocol
        && ipType == other.ipType && riskScore == other.riskScore && ipInfoSource == other.ipInfoSource
        && server == other.server && port == other.port && monthlyLimit == other.monthlyLimit
        && monthlyUsed == other.monthlyUsed && sameTime(expiresAt, other.expiresAt) && link == other.link
        && pingLatencyMs == other.pingLatencyMs && latencyMs == other.latencyMs
        && sameTime(connectionTestedAt, other.connectionTestedAt) && connectionTestUrl == other.connectionTestUrl
        && status == other.status;
}

std::vector<Json> nodeMaps(const std::vector<Node> &nodes)
{
    std::vector<Json> maps;
    maps.reserve(nodes.size());
    for (const Node &node : nodes) {
        maps.push_back(node.toJson());
    }
    return maps;
}

namespace {

// Covers 0x00 to 0x1F and 0x7F to 0x9F; the space at 0x20 and the no-break space at 0xA0 are left
// alone. Surrogates lie far above, so testing single UTF-16 units cannot split a pair.
constexpr bool isControl(char16_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

} // namespace

bool hasControlCharacters(const QString &name)
{
    return std::any_of(name.cbegin(), name.cend(), [](QChar c) { return isControl(c.unicode()); });
}

// Each control character becomes one space, so the length stays the same: "a", tab, line feed, "b"
// turns into "a", two spaces, "b".
QString withoutControlCharacters(QString name)
{
    // Leaving early keeps the buffer shared, since the mutable loop below would detach the string
    // and copy it even with nothing to replace.
    if (!hasControlCharacters(name)) {
        return name;
    }
    for (QChar &c : name) {
        if (isControl(c.unicode())) {
            c = u' ';
        }
    }
    return name;
}

} // namespace vesk
