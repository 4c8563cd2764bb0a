#pragma once

#include "client/features/nodes/models/node.h"

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <map>
#include <optional>

namespace vesk {

class NodesCache;
class NodesNotifier;

// Writes the outcome of connection tests that the connection engine ran (node id → latency, 0 failed)
// into the stored nodes and the published list: latency, test time `now` (UTC), test URL and status
// (active above 0, else unreachable). With `connectionKeys`, a node is updated only while its current
// connection key still equals the one given for its id (its settings did not change since). Stored
// fields the node record does not know are kept. An empty result map changes nothing. Fails with the
// store's error.
QCoro::Task<> recordConnectionTestResults(std::shared_ptr<NodesCache> cache, std::shared_ptr<NodesNotifier> nodes,
    std::map<qint64, qint64> results, QString url, std::optional<std::map<qint64, QString>> connectionKeys,
    QDateTime now);

} // namespace vesk
