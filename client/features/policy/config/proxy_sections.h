#pragma once

#include "client/features/policy/config/document_text.h"
#include "client/features/policy/config/id_index.h"
#include "client/features/policy/config/translated_entries.h"
#include "client/features/policy/config/yaml_builder.h"

#include <memory>
#include <vector>

namespace vesk::core_config {

// The usable nodes of a build in input order, each with its translated entry, and the place of the first
// usable node of each id that the input refers to (group members, the selected node, the front proxy).
struct UsableNodes {
    // Empty, with room for the usable nodes of `input`, the ids it refers to named.
    explicit UsableNodes(const YamlBuildInput &input);
    // Takes the next usable node.
    void add(const Node &node, std::shared_ptr<const TranslatedEntry> entry);

    std::vector<const Node *> nodes;
    std::vector<std::shared_ptr<const TranslatedEntry>> entries;
    IdIndex placeOfId;
};

// The members "proxies" and "proxy-groups" of the document's open first level: one entry per usable node (the
// translator's entry under its unique name, with "dialer-proxy" for exit nodes behind a front proxy), then
// the node groups that keep a member, "Proxy", "Auto" and "Fallback". Room for about as much text as they take
// and `roomAfter` bytes more is made at once: a document of megabytes is then never moved as it grows.
void writeProxySections(
    DocumentWriter &document, const YamlBuildInput &input, const UsableNodes &usable, std::size_t roomAfter);

} // namespace vesk::core_config
