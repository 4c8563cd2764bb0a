#pragma once

#include <QString>

#include <array>
#include <optional>

namespace vesk {

// How the proxy core chooses among a node group's members, in index order.
enum class NodeGroupStrategy { leastPing, fallback, loadBalance };

const std::array<NodeGroupStrategy, 3> &allNodeGroupStrategies();

// Stored form: "leastPing", "fallback", "loadBalance".
QString nodeGroupStrategyKey(NodeGroupStrategy strategy);
// The short Chinese name shown where one line must do ("⚡ 最快延迟").
QString nodeGroupStrategyLabel(NodeGroupStrategy strategy);
// The core's proxy-group type: "url-test", "fallback", "load-balance".
QString nodeGroupStrategyCoreType(NodeGroupStrategy strategy);
QString nodeGroupStrategyDescription(NodeGroupStrategy strategy);
// "fallback" gives fallback, "loadBalance" and "load-balance" give loadBalance, anything else (none
// included) gives leastPing. Never fails.
NodeGroupStrategy nodeGroupStrategyFromKey(const std::optional<QString> &key);

} // namespace vesk
