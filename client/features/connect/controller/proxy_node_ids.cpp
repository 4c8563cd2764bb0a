/*
 * Recovers which node stands behind a proxy name in a written configuration, by parsing it and
 * walking its object entries and the usable nodes side by side.
 */
#include "client/features/connect/controller/proxy_node_ids.h"

#include "client/features/policy/config/usable_nodes.h"
#include "client/shared/json.h"
#include "client/shared/json_text.h"

namespace vesk {

std::map<QString, qint64> proxyNodeIdsFromConfig(const QByteArray &configuration, const std::vector<Node> &nodes)
{
    std::map<QString, qint64> ids;
    const Json document
        = tryParseJsonText(std::string_view(configuration.constData(), std::size_t(configuration.size())))
              .value_or(Json(Json::value_t::discarded));
    // A failed parse leaves a discarded value, which is not an object, so it ends here too.
    if (!document.is_object()) {
        return ids;
    }
    const auto proxies = document.find("proxies");
    if (proxies == document.end() || !proxies->is_array()) {
        return ids;
    }
    std::vector<const Json *> entries;
    for (const Json &entry : *proxies) {
        if (entry.is_object()) {
            entries.push_back(&entry);
        }
    }
    const std::vector<const Node *> linked = usableNodes(nodes);
    if (entries.size() != linked.size()) {
        return ids;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // An entry without a text name adds nothing but still uses up its position, so later pairs
        // stay aligned; a repeated name keeps the last id.
        const auto name = entries[i]->find("name");
        if (name != entries[i]->end() && name->is_string()) {
            ids[fromUtf8(name->get<std::string>())] = linked[i]->id;
        }
    }
    return ids;
}

} // namespace vesk
