#pragma once

#include "client/features/policy/config/document_text.h"
#include "client/features/policy/config/yaml_builder.h"

namespace vesk::core_config {

// The "proxies" and "proxy-groups" sections of a configuration, as text for the document's first
// level of members.
struct ProxySections {
    DocumentWriter proxies { 1 };
    DocumentWriter groups { 1 };
};

// One entry per usable node (the translator's entry under its unique name, with "dialer-proxy" for
// exit nodes behind a front proxy), the node groups that keep a member, then "Proxy", "Auto" and
// "Fallback". Passes the translator's FormatError on.
ProxySections buildProxySections(const YamlBuildInput &input, const std::vector<const Node *> &usable);

} // namespace vesk::core_config
