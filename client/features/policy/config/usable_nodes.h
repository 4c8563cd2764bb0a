#pragma once

#include "client/features/nodes/models/node.h"
#include "client/features/policy/config/translated_entries.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

// The one rule of which stored nodes become proxies of a configuration. The builder writes one proxy per
// usable node in node order, and everything that pairs the i-th proxy with a node (usage crediting, the exit
// map) walks the same list, so the two can never drift apart. Pure; any thread.

// Why the node cannot be a proxy: "" for a blank share link; the translator's message for a link it refuses,
// or the field's message ("<key>: <message>") for an entry holding a choice value the app does not offer;
// none when the node is usable.
std::optional<QString> unusableNodeReason(const Node &node);
inline bool isUsableNode(const Node &node) { return !unusableNodeReason(node).has_value(); }
// The usable nodes, in input order.
std::vector<const Node *> usableNodes(const std::vector<Node> &nodes);
// The translated entry of a usable node; null otherwise, with `reason` set as unusableNodeReason() gives it.
std::shared_ptr<const core_config::TranslatedEntry> usableNodeEntry(const Node &node, QString &reason);

} // namespace vesk
