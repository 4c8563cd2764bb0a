#pragma once

#include "client/shared/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace vesk {

// One open connection of the core's connections report.
struct Connection {
    QString id;
    QString network = QStringLiteral("tcp");
    QString host;
    QString destinationIP;
    QString destinationPort;
    QString process;
    QString processPath;
    qint64 processId = 0;
    QString iconPath; // filled in by ConnectionsService
    qint64 upload = 0;
    qint64 download = 0;
    QDateTime start;
    QStringList chains;
    QString rule;
    QString rulePayload;

    // Reads one entry of the report's "connections"; `now` is the start of an entry without a readable
    // "start". FormatError when a member has the wrong kind (null counts as absent).
    static Connection fromJson(const Json &entry, const QDateTime &now);

    // The outbound that carries the connection (first of the chains), "—" without chains.
    QString outbound() const;
    bool isRejected() const;
    bool isProxied() const;
    // "host:port", "—" without a host.
    QString targetHost() const;
    // "ip:port" ("[ip]:port" for IPv6), "—" without an address.
    QString targetIp() const;
    // A copy with the icon and, where given, the process name and path replaced.
    Connection copyWithProcess(const QString &icon, const std::optional<QString> &processName = std::nullopt,
        const std::optional<QString> &path = std::nullopt) const;

    bool operator==(const Connection &) const = default;
};

// The whole connections report.
struct ConnectionsSnapshot {
    std::vector<Connection> connections;
    qint64 downloadTotal = 0;
    qint64 uploadTotal = 0;

    // FormatError when the report is unreadable (a member of the wrong kind, or not an object).
    static ConnectionsSnapshot fromJson(const Json &report, const QDateTime &now = QDateTime::currentDateTime());
    ConnectionsSnapshot copyWithConnections(std::vector<Connection> list) const;

    bool operator==(const ConnectionsSnapshot &) const = default;
};

enum class ConnectionFilter { all, proxy, direct, reject };

bool connectionFilterMatches(ConnectionFilter filter, const Connection &connection);

// The connections page's search text and route filter.
struct ConnectionsFilter {
    QString query;
    ConnectionFilter routeFilter = ConnectionFilter::all;

    ConnectionsFilter copyWith(
        const std::optional<QString> &newQuery, const std::optional<ConnectionFilter> &newRoute) const;
    bool operator==(const ConnectionsFilter &) const = default;
};

struct ConnectionCounts {
    int total = 0;
    int proxied = 0;
    int direct = 0;
    int rejected = 0;

    bool operator==(const ConnectionCounts &) const = default;
};

// The connections that pass the filter, in order. The query matches host, destination address, process
// name and rule payload as lower-case substrings, and the process id only as the whole number.
std::vector<Connection> filterConnections(const std::vector<Connection> &connections, const ConnectionsFilter &filter);
// Connections without an outbound count only in the total.
ConnectionCounts countConnections(const std::vector<Connection> &connections);

} // namespace vesk
