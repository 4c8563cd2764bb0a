#include "client/features/policy/config/usable_nodes.h"

#include "client/core/errors/app_exception.h"

#include <exception>

namespace vesk {
namespace {

// Whether the link is empty once trimmed as a text is. Most links begin with a letter of their scheme, which
// settles it at the first byte without making a text of the link.
bool isBlank(const Utf8Text &link)
{
    for (const char c : link.utf8()) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) {
            return link.trimmed().isEmpty(); // white space beyond ASCII
        }
        if (byte != ' ' && (byte < '\t' || byte > '\r')) {
            return false;
        }
    }
    return true;
}

} // namespace

std::shared_ptr<const core_config::TranslatedEntry> usableNodeEntry(const Node &node, QString &reason)
{
    reason.clear();
    if (isBlank(node.link)) {
        return nullptr;
    }
    try {
        return core_config::translatedEntry(node);
    } catch (const std::exception &error) {
        reason = errorText(error);
    }
    return nullptr;
}

std::optional<QString> unusableNodeReason(const Node &node)
{
    QString reason;
    if (usableNodeEntry(node, reason)) {
        return std::nullopt;
    }
    return reason;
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
