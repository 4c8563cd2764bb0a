#include "client/features/ip_lookup/ip_lookup_providers.h"

#include "client/features/ip_lookup/node_ip_browser.h"

namespace vesk {

const Provider<NodeIPBrowserService> nodeIPBrowserProvider { "nodeIPBrowser",
    [](ProviderContainer &) -> std::shared_ptr<NodeIPBrowserService> {
        return std::make_shared<ip_lookup::NodeIPBrowser>();
    } };

} // namespace vesk
