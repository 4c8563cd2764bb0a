#include "client/features/policy/config/usable_nodes.h"

#include "client/core/errors/app_exception.h"
#include "client/features/policy/config/translated_entries.h"

#include <exception>

namespace vesk {

std::optional<QString> unusableNodeReason(const Node &node)
{
    if (node.link.trimmed().isEmpty()) {
        return QString();
    }
    try {
        core_config::translatedEntry(node);
    } catch (const std::exception &error) {
        return errorText(error);
    }
    return std::nullopt;
}

std::vector<const Node *> usableNodes(const std::vector<Node> &nodes)
{
    std::vector<const Node *> usable;
    usable.reserve(nodes.size());
    for (const Node &node : nodes) {
        if (isUsableNode(node)) {
            usable.push_back(&node);
        }
    }
    return usable;
}

} // namespace vesk
