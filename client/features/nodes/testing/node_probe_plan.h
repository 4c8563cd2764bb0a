#pragma once

#include "client/features/nodes/models/node.h"

#include <QSet>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace vesk {

// The configuration of a private probe core for a list of nodes.
struct NodeProbePlan {
    // JSON text, two-space indentation.
    QString config;
    // Node id and its probe proxy name, in the order of the nodes given.
    std::vector<std::pair<qint64, QString>> proxyNames;
    // Nodes whose link could not be turned into a core proxy entry.
    QSet<qint64> invalidNodeIds;
};

inline constexpr const char *kNodeProbeGroupName = "VESK-PROBE";
inline constexpr const char *kNodeProbeUser = "vesk";

// "vesk-probe-<node id>-<position>"
QString nodeProbeProxyName(qint64 nodeId, std::size_t position);

// The probe configuration: the controller on 127.0.0.1 at `controllerPort`, guarded by
// `controllerSecret`; with a browser proxy port also an authenticated mixed listener on 127.0.0.1;
// one proxy per convertible node in a select group that every connection goes through.
NodeProbePlan buildNodeProbePlan(const std::vector<Node> &nodes, quint16 controllerPort,
    const QString &controllerSecret, std::optional<quint16> browserProxyPort = std::nullopt,
    const std::optional<QString> &browserProxyPassword = std::nullopt);

} // namespace vesk
