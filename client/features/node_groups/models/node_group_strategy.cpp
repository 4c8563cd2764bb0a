/*
 * Maps each group strategy to its stored key, its screen texts and the proxy core's type name, and
 * maps stored text back to a strategy. The functions are independent and stateless, so a new
 * strategy needs a case in each switch, an entry in the list and a branch in
 * nodeGroupStrategyFromKey. Without that branch its key would load as leastPing.
 */
#include "client/features/node_groups/models/node_group_strategy.h"

namespace vesk {

const std::array<NodeGroupStrategy, 3> &allNodeGroupStrategies()
{
    // Built once on the first call, so the returned reference stays valid for later callers.
    static const std::array<NodeGroupStrategy, 3> all { NodeGroupStrategy::leastPing, NodeGroupStrategy::fallback,
        NodeGroupStrategy::loadBalance };
    return all;
}

QString nodeGroupStrategyKey(NodeGroupStrategy strategy)
{
    switch (strategy) {
    case NodeGroupStrategy::leastPing:
        return QStringLiteral("leastPing");
    case NodeGroupStrategy::fallback:
        return QStringLiteral("fallback");
    case NodeGroupStrategy::loadBalance:
        return QStringLiteral("loadBalance");
    }
    // Reached only by a value outside the enumerators; the key given here reads back as leastPing.
    return QStringLiteral("leastPing");
}

QString nodeGroupStrategyLabel(NodeGroupStrategy strategy)
{
    switch (strategy) {
    case NodeGroupStrategy::leastPing:
        return QStringLiteral("⚡ 最快延迟");
    case NodeGroupStrategy::fallback:
        return QStringLiteral("📦 主备切换");
    case NodeGroupStrategy::loadBalance:
        return QStringLiteral("⚖️ 负载均衡");
    }
    return QString();
}

QString nodeGroupStrategyCoreType(NodeGroupStrategy strategy)
{
    switch (strategy) {
    case NodeGroupStrategy::leastPing:
        return QStringLiteral("url-test");
    case NodeGroupStrategy::fallback:
        return QStringLiteral("fallback");
    case NodeGroupStrategy::loadBalance:
        return QStringLiteral("load-balance");
    }
    return QStringLiteral("url-test");
}

QString nodeGroupStrategyDescription(NodeGroupStrategy strategy)
{
    switch (strategy) {
    case NodeGroupStrategy::leastPing:
        return QStringLiteral("定期测速，自动切换到延迟最低的节点");
    case NodeGroupStrategy::fallback:
        return QStringLiteral("主节点不可用时按顺序切换备用节点");
    case NodeGroupStrategy::loadBalance:
        return QStringLiteral("同时使用多个节点，按连接分流");
    }
    return QString();
}

NodeGroupStrategy nodeGroupStrategyFromKey(const std::optional<QString> &key)
{
    // An empty optional equals no text, so it falls through to the default. Matching is exact and
    // case-sensitive: "LoadBalance" gives leastPing.
    if (key == QStringLiteral("fallback")) {
        return NodeGroupStrategy::fallback;
    }
    if (key == QStringLiteral("loadBalance") || key == QStringLiteral("load-balance")) {
        return NodeGroupStrategy::loadBalance;
    }
    return NodeGroupStrategy::leastPing;
}

} // namespace vesk
