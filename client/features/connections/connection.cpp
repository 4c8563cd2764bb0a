/*
 * Reads the core's connections report from JSON into value types and derives from them the route,
 * target text, filter matches and counts. ConnectionsSnapshot::fromJson passes each object in the
 * list to Connection::fromJson, which relies on the small member readers. Absent or null members
 * get defaults, but a wrong type in a strictly read member throws FormatError and ends the whole
 * parse, so no partial snapshot comes out. The first entry of a connection's chains is its
 * outbound, and whether it is proxied, direct or rejected follows from that name alone.
 */
#include "client/features/connections/connection.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/iso_time.h"

#include <cmath>
#include <limits>
#include <string>

namespace vesk {

namespace {

// Also returned as the target text when there is no host or address. isProxied() compares with it,
// so changing it in one place only would make connections without an outbound count as proxied.
const QString kNoOutbound = QStringLiteral("—");

// Being noreturn, it lets callers use the value right after their type check without a return of
// their own.
[[noreturn]] void unreadable(const char *key, const char *wanted)
{
    throw FormatError(QStringLiteral("Unreadable connections report: \"%1\" is not %2")
                          .arg(QString::fromLatin1(key), QString::fromLatin1(wanted)));
}

// The member, or none when absent or null.
const Json *memberOf(const Json &map, const char *key)
{
    const auto found = map.find(key);
    if (found == map.end() || found->is_null()) {
        return nullptr;
    }
    // Points into `map`, so the result may be used only while that object lives and is not
    // modified.
    return &*found;
}

QString textMember(const Json &map, const char *key, const QString &fallback = {})
{
    const Json *value = memberOf(map, key);
    if (!value) {
        return fallback;
    }
    if (!value->is_string()) {
        unreadable(key, "text");
    }
    return fromUtf8(value->get<std::string>());
}



// A missing counter counts as 0. Digits given as text are refused here, unlike in processIdOf.
qint64 numberMember(const Json &map, const char *key)
{
    const Json *value = memberOf(map, key);
    if (!value) {
        return 0;
    }
    if (!value->is_number()) {
        unreadable(key, "a number");
    }
    return jsonIntegerPart(*value);
}

// The first of `keys` whose value is a usable process id.
qint64 processIdOf(const Json &metadata)
{
    for (const char *key : { "processId", "processID", "pid" }) {
        const Json *value = memberOf(metadata, key);
        if (!value) {
            continue;
        }
        // A number ends the search at once, even 0. Text that is not a whole decimal number lets
        // the next key try: "abc" under processId and 42 under pid give 42.
        if (value->is_number()) {
            return jsonIntegerPart(*value);
        }
        bool ok = false;
        const qint64 parsed = jsonText(*value).trimmed().toLongLong(&ok, 10);
        if (ok) {
            return parsed;
        }
    }
    return 0;
}

// Skips members that are blank after trimming, so an empty value under one spelling does not hide
// a filled one under a later spelling. The order of `keys` is the order of preference.
QString firstText(const Json &metadata, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const Json *value = memberOf(metadata, key);
        if (!value) {
            continue;
        }
        const QString text = jsonText(*value).trimmed();
        if (!text.isEmpty()) {
            return text;
        }
    }
    return {};
}

bool looksLikePath(const QString &text)
{
    return text.contains(QLatin1Char('\\')) || text.contains(QLatin1Char('/'));
}

QString baseName(QString path)
{
    // Unifying the separators first lets both path styles be cut alike: C:\Apps\a.exe gives a.exe.
    // Without a separator lastIndexOf returns -1, so the whole text is kept; a path that ends in
    // one gives empty text.
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

Connection Connection::fromJson(const Json &entry, const QDateTime &now)
{
    if (!entry.is_object()) {
        unreadable("connections", "a list of objects");
    }
    Connection connection;
    connection.id = textMember(entry, "id");

    // Used for entries without metadata, so that the readers below need no null checks. It is
    // static because `metadata` only refers to it, and one object serves all entries.
    static const Json kEmpty = Json::object();
    const Json *metadataValue = memberOf(entry, "metadata");
    if (metadataValue && !metadataValue->is_object()) {
        unreadable("metadata", "an object");
    }
    const Json &metadata = metadataValue ? *metadataValue : kEmpty;
    connection.network = textMember(metadata, "network", QStringLiteral("tcp"));
    connection.host = textMember(metadata, "host");
    connection.destinationIP = textMember(metadata, "destinationIP");
    // The port is kept as text and, unlike the members above, is not required to be text in the
    // report.
    if (const Json *port = memberOf(metadata, "destinationPort")) {
        connection.destinationPort = jsonText(*port);
    }

    connection.processId = processIdOf(metadata);
    connection.processPath = firstText(metadata, { "processPath", "process_path", "process-path" });
    connection.process = firstText(metadata, { "process", "processName", "process_name" });
    // These two steps must stay in this order. If only process is given, as /usr/bin/curl, the
    // path is saved to processPath first and process then becomes curl; the other way round the
    // name would be taken from an empty path and the full path lost.
    if (connection.processPath.isEmpty() && looksLikePath(connection.process)) {
        connection.processPath = connection.process;
    }
    if (connection.process.isEmpty() || looksLikePath(connection.process)) {
        connection.process = baseName(connection.processPath);
    }

    connection.upload = numberMember(entry, "upload");
    connection.download = numberMember(entry, "download");

    // A start time that is missing, not text or not parsable leaves `now` in place instead of
    // failing the report.
    connection.start = now;
    if (const Json *start = memberOf(entry, "start"); start && start->is_string()) {
        if (const std::optional<QDateTime> parsed = parseIsoTime(fromUtf8(start->get<std::string>()))) {
            connection.start = parsed->toLocalTime();
        }
    }

    if (const Json *chains = memberOf(entry, "chains")) {
        if (!chains->is_array()) {
            unreadable("chains", "a list");
        }
        for (const Json &link : *chains) {
            // Links that are not text are skipped, so the outbound is the first text link.
            if (link.is_string()) {
                connection.chains.append(fromUtf8(link.get<std::string>()));
            }
        }
    }
    connection.rule = textMember(entry, "rule");
    connection.rulePayload = textMember(entry, "rulePayload");
    return connection;
}

QString Connection::outbound() const
{
    return chains.isEmpty() ? kNoOutbound : chains.first();
}

bool Connection::isRejected() const
{
    return outbound().toUpper() == QLatin1String("REJECT");
}

bool Connection::isProxied() const
{
    const QString name = outbound();
    // Proxied is what remains: any outbound name except DIRECT, REJECT and the dash of an empty
    // chain. Case does not matter for the two words.
    return name.toUpper() != QLatin1String("DIRECT") && !isRejected() && name != kNoOutbound;
}

QString Connection::targetHost() const
{
    if (host.isEmpty()) {
        return kNoOutbound;
    }
    return destinationPort.isEmpty() ? host : host + QLatin1Char(':') + destinationPort;
}

QString Connection::targetIp() const
{
    if (destinationIP.isEmpty()) {
        return kNoOutbound;
    }
    if (destinationPort.isEmpty()) {
        return destinationIP;
    }
    // A colon marks an IPv6 address, which needs brackets to set the port apart: ::1 with port 443
    // becomes [::1]:443.
    const QString address = destinationIP.contains(QLatin1Char(':'))
        ? QLatin1Char('[') + destinationIP + QLatin1Char(']')
        : destinationIP;
    return address + QLatin1Char(':') + destinationPort;
}

Connection Connection::copyWithProcess(
    const QString &icon, const std::optional<QString> &processName, const std::optional<QString> &path) const
{
    Connection copy = *this;
    // The icon is replaced even by empty text, while none for the name or path keeps the old
    // value.
    copy.iconPath = icon;
    if (processName) {
        copy.process = *processName;
    }
    if (path) {
        copy.processPath = *path;
    }
    return copy;
}

ConnectionsSnapshot ConnectionsSnapshot::fromJson(const Json &report, const QDateTime &now)
{
    if (!report.is_object()) {
        unreadable("report", "an object");
    }
    ConnectionsSnapshot snapshot;
    if (const Json *list = memberOf(report, "connections")) {
        if (!list->is_array()) {
            unreadable("connections", "a list");
        }
        for (const Json &entry : *list) {
            // Entries that are not objects are left out here, so the object check in
            // Connection::fromJson matters only to callers that use it directly.
            if (entry.is_object()) {
                snapshot.connections.push_back(Connection::fromJson(entry, now));
            }
        }
    }
    snapshot.downloadTotal = numberMember(report, "downloadTotal");
    snapshot.uploadTotal = numberMember(report, "uploadTotal");
    return snapshot;
}

ConnectionsSnapshot ConnectionsSnapshot::copyWithConnections(std::vector<Connection> list) const
{
    ConnectionsSnapshot copy = *this;
    // Only the list is replaced; the totals stay as the report gave them and are not summed from
    // the new list.
    copy.connections = std::move(list);
    return copy;
}

bool connectionFilterMatches(ConnectionFilter filter, const Connection &connection)
{
    switch (filter) {
    case ConnectionFilter::all:
        return true;
    case ConnectionFilter::proxy:
        return connection.isProxied();
    case ConnectionFilter::direct:
        return connection.outbound().toUpper() == QLatin1String("DIRECT");
    case ConnectionFilter::reject:
        return connection.isRejected();
    }
    return false;
}

ConnectionsFilter ConnectionsFilter::copyWith(
    const std::optional<QString> &newQuery, const std::optional<ConnectionFilter> &newRoute) const
{
    ConnectionsFilter copy = *this;
    // None keeps the current query, while an empty string clears it.
    if (newQuery) {
        copy.query = *newQuery;
    }
    if (newRoute) {
        copy.routeFilter = *newRoute;
    }
    return copy;
}

std::vector<Connection> filterConnections(const std::vector<Connection> &connections, const ConnectionsFilter &filter)
{
    // Prepared once for all connections; a query of only spaces becomes empty and matches
    // everything.
    const QString query = filter.query.trimmed().toLower();
    std::vector<Connection> result;
    for (const Connection &connection : connections) {
        if (!connectionFilterMatches(filter.routeFilter, connection)) {
            continue;
        }
        // Text fields match on a part, but the process id must match as a whole: 42 finds process
        // 42 and not 4242.
        const bool matches = query.isEmpty() || connection.host.toLower().contains(query)
            || connection.destinationIP.toLower().contains(query) || connection.process.toLower().contains(query)
            || QString::number(connection.processId) == query || connection.rulePayload.toLower().contains(query);
        if (matches) {
            result.push_back(connection);
        }
    }
    return result;
}

ConnectionCounts countConnections(const std::vector<Connection> &connections)
{
    ConnectionCounts counts;
    for (const Connection &connection : connections) {
        // Counted before the route is known, so the total can exceed the sum of the others: one
        // DIRECT connection and one without chains give total 2, direct 1, proxied 0 and rejected
        // 0.
        ++counts.total;
        const QString route = connection.outbound().toUpper();
        if (route == QLatin1String("REJECT")) {
            ++counts.rejected;
        } else if (route == QLatin1String("DIRECT")) {
            ++counts.direct;
        } else if (connection.isProxied()) {
            ++counts.proxied;
        }
    }
    return counts;
}

} // namespace vesk
