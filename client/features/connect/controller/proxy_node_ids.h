#pragma once

#include "client/features/nodes/models/node.h"

#include <QByteArray>
#include <QString>

#include <map>
#include <vector>

namespace vesk {

// Core proxy name → id of the node it was written from. The configuration's "proxies" are the usable
// nodes (usableNodes), in node order, so they pair up by position; an unreadable configuration,
// or a different count, gives an empty map.
std::map<QString, qint64> proxyNodeIdsFromConfig(const QByteArray &configuration, const std::vector<Node> &nodes);

} // namespace vesk
