#pragma once

#include "client/features/node_groups/models/node_group_strategy.h"
#include "client/features/nodes/models/node.h"

#include <QString>

#include <utility>
#include <vector>

class QWidget;

namespace vesk {

// A strategy's label (a fixed symbol, a blank and the name) and its one-line description, in the language in
// force for `context`.
QString nodeGroupStrategyLabel(const QWidget *context, NodeGroupStrategy strategy);
QString nodeGroupStrategyDescription(const QWidget *context, NodeGroupStrategy strategy);

// The members' countries for a group's flag strip: trimmed, upper-cased two-letter codes ("UK" counts as
// "GB"), other texts left out; by count, highest first, equal counts by code.
std::vector<std::pair<QString, int>> rankNodeGroupCountries(const std::vector<Node> &members);

} // namespace vesk
