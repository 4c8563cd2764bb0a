#include "client/features/ip_lookup/ip_lookup_providers.h"

#include "client/features/ip_lookup/node_ip_browser.h"

using namespace Qt::StringLiterals;

namespace vesk {

const Provider<NodeIPBrowserService> nodeIPBrowserProvider { "nodeIPBrowser",
    [](ProviderContainer &) -> std::shared_ptr<NodeIPBrowserService> {
        auto service = std::make_shared<ip_lookup::NodeIPBrowser>();
        // What a run that ended before its clean-up left behind (a probe core's configuration holds secrets).
        service->lookups().sweepLeftovers({ u"vesk-ip-probe-"_s, u"vesk-ip-browser-"_s, u"vesk-node-probe-"_s });
        return service;
    } };

} // namespace vesk
