#pragma once

#include "client/core/mihomo/node_probe_url.h"
#include "client/features/nodes/models/node_enums.h"
#include "client/shared/json.h"
#include "client/shared/utf8_text.h"

#include <QDateTime>
#include <QString>

#include <optional>
#include <vector>

namespace vesk {

// Latency convention of every per-node latency: -1 untested, 0 failed or timed out, above 0 the
// round trip in milliseconds.
inline constexpr qint64 kLatencyUntested = -1;
inline constexpr qint64 kLatencyFailed = 0;

// One proxy node. Its share link is the one source of its connection settings; every other field is
// what the system learnt about it. A value type: a change is a copy with fields set (id, protocol,
// server, port, the monthly counters and the expiry are never changed on a copy: a node whose link
// changes is built anew by the node store).
struct Node {
    qint64 id = 0;
    QString name;
    QString country; // ISO 3166-1 alpha-2, or empty when unknown
    NodeProtocol protocol = NodeProtocol::unknown;
    NodeIpType ipType = NodeIpType::unknown;
    std::optional<int> riskScore; // 0–100
    QString ipInfoSource; // "ping0", "ippure" or empty
    QString server; // an IPv6 address without brackets
    qint64 port = 0;
    qint64 monthlyLimit = 0;
    qint64 monthlyUsed = 0;
    std::optional<QDateTime> expiresAt; // kept in the zone it was read in (UTC or local)
    Utf8Text link; // long and mostly ASCII, kept for every node: held as UTF-8
    qint64 pingLatencyMs = kLatencyUntested;
    qint64 latencyMs = kLatencyUntested; // last connection test through a probe core
    std::optional<QDateTime> connectionTestedAt; // UTC
    QString connectionTestUrl;
    NodeStatus status = NodeStatus::unknown;

    // Stored map of 19 keys in their fixed order ("latency" repeats "connection_latency").
    Json toJson() const;
    // Reads a stored map. "risk_score", "ip_source", "expires_at" and "connection_tested_at" are read
    // leniently (a bad value gives none or the empty text); any other key holding a value of the
    // wrong JSON type throws TypeError, as does a value that is not a map.
    static Node fromJson(const Json &map);

    // Stored expired or disabled stands; otherwise the connection latency decides.
    NodeStatus effectiveStatus() const;
    bool isOnline() const { return effectiveStatus() == NodeStatus::active; }
    // Server, ":" and port, without brackets around an IPv6 address.
    QString hostPort() const;
    // A successful connection test through `url` that is less than 24 hours old at `now`.
    bool hasFreshSuccessfulConnectionTest(const QDateTime &now, const QString &url = defaultNodeProbeUrl()) const;

    bool operator==(const Node &other) const;
};

// `name` with every control character (C0, DEL, C1: line breaks and tabs among them) replaced by a space: a
// name is shown on one line of a table, a menu or a tray label. Returns the text itself when it has none.
QString withoutControlCharacters(QString name);
// Whether `name` holds a control character withoutControlCharacters would replace.
bool hasControlCharacters(const QString &name);

// The stored maps of `nodes`, in their order.
std::vector<Json> nodeMaps(const std::vector<Node> &nodes);

} // namespace vesk
