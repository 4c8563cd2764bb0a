#include "client/features/policy/config/usable_nodes.h"

#include "client/core/errors/app_exception.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <exception>

namespace vesk {

std::optional<QString> unusableNodeReason(const Node &node)
{
    if (node.link.trimmed().isEmpty()) {
        return QString();
    }
    try {
        ProxyLinkParser::parse(node);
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
