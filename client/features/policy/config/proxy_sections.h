#pragma once

#include "client/features/policy/config/yaml_builder.h"
#include "client/shared/json.h"

namespace vesk::core_config {

// The nodes with a share link that is not blank, in input order.
std::vector<const Node *> usableNodes(const std::vector<Node> &nodes);

// The "proxies" and "proxy-groups" sections of a configuration.
struct ProxySections {
    Json proxies = Json::array();
    Json groups = Json::array();
};

// One entry per usable node (the translator's entry under its unique name, with "dialer-proxy" for
// exit nodes behind a front proxy), the node groups that keep a member, then "Proxy", "Auto" and
// "Fallback". Passes the translator's FormatError on.
ProxySections buildProxySections(const YamlBuildInput &input, const std::vector<const Node *> &usable);

} // namespace vesk::core_config
