#pragma once

#include "client/features/nodes/models/node.h"

#include <optional>
#include <vector>

namespace vesk {

// Copies known IP metadata (IP type, risk score and, when the receiver has none, the information
// source) to the other nodes of the same server address. A node's address is its trimmed server when
// that is an IP literal; host names are never resolved and neither give nor take. An address whose
// informed nodes disagree gives nothing. None when no node needed a change (callers then store
// nothing); otherwise the whole list, same length and order, with the changed nodes replaced.
std::optional<std::vector<Node>> fillMissingNodeIPMetadata(const std::vector<Node> &nodes);

} // namespace vesk
