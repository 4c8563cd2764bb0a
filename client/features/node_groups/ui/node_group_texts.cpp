/*
 * Turns strategies and member lists into what the node group UI shows. Two functions map a
 * strategy to its label and description through vesk::tr, which picks the text for the context
 * widget; the third reduces members to country codes with counts. They share no state and can be
 * called in any order.
 */
#include "client/features/node_groups/ui/node_group_texts.h"

#include "client/ui/components/desktop_locale_scope.h"

#include <algorithm>
#include <map>

namespace vesk {

QString nodeGroupStrategyLabel(const QWidget *context, NodeGroupStrategy strategy)
{
    switch (strategy) {
    case NodeGroupStrategy::leastPing:
        return QStringLiteral("\u26A1 ")
            + vesk::tr(context, QStringLiteral("Lowest latency"), QStringLiteral("最快延迟"));
    case NodeGroupStrategy::fallback:
        return QString::fromUtf8("\xF0\x9F\x93\xA6 ")
            + vesk::tr(context, QStringLiteral("Fallback"), QStringLiteral("主备切换"));
    case NodeGroupStrategy::loadBalance:
        return QStringLiteral("\u2696\uFE0F ")
            + vesk::tr(context, QStringLiteral("Load balance"), QStringLiteral("负载均衡"));
    }
    // Reached only by a value outside the enumerators above; the result is then a null string.
    return {};
}

QString nodeGroupStrategyDescription(const QWidget *context, NodeGroupStrategy strategy)
{
    switch (strategy) {
    case NodeGroupStrategy::leastPing:
        return vesk::tr(context, QStringLiteral("Test periodically and switch to the lowest-latency node"),
            QStringLiteral("定期测速，自动切换到延迟最低的节点"));
    case NodeGroupStrategy::fallback:
        return vesk::tr(context, QStringLiteral("Switch to backup nodes in order when the primary is unavailable"),
            QStringLiteral("主节点不可用时按顺序切换备用节点"));
    case NodeGroupStrategy::loadBalance:
        return vesk::tr(context, QStringLiteral("Distribute connections across multiple nodes"),
            QStringLiteral("同时使用多个节点，按连接分流"));
    }
    return {};
}

std::vector<std::pair<QString, int>> rankNodeGroupCountries(const std::vector<Node> &members)
{
    std::map<QString, int> counts;
    for (const Node &node : members) {
        // " uk " becomes "UK" and then "GB", so both spellings add to one count.
        QString code = node.country.trimmed().toUpper();
        if (code == QLatin1String("UK")) {
            code = QStringLiteral("GB");
        }
        // Only A to Z passes, so an empty text, "USA" or "U1" is not counted and a group may end
        // up with no countries.
        const bool letters = code.size() == 2 && std::all_of(code.begin(), code.end(), [](QChar c) {
            return c >= QLatin1Char('A') && c <= QLatin1Char('Z');
        });
        if (letters) {
            ++counts[code];
        }
    }
    // Counts of DE 2, GB 3 and US 2 come out as GB, DE, US.
    std::vector<std::pair<QString, int>> ranked(counts.begin(), counts.end());
    // The map gives ascending codes; a stable sort by count keeps them for equal counts.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    return ranked;
}

} // namespace vesk
