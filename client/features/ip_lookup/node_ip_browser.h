#pragma once

#include "client/core/async/serial_queue.h"
#include "client/features/ip_lookup/headless_browser.h"
#include "client/features/nodes/testing/node_ip_browser.h"

#include <chrono>
#include <memory>

namespace vesk::ip_lookup {

// How long each step of a lookup may take.
struct NodeIPBrowserTimings {
    std::chrono::milliseconds createTimeout { 5000 }; // the browser answers its DevTools pipe
    std::chrono::milliseconds startTimeout { 8000 }; // a site's view is open and loading
    std::chrono::milliseconds pollDeadline { 18000 }; // a site's page is read until then
    std::chrono::milliseconds pollInterval { 500 };
    std::chrono::milliseconds scriptTimeout { 3000 };
    std::chrono::milliseconds disposeTimeout { 5000 };
};

// The headless IP-information lookup: a fresh browser with a temporary profile per lookup, whose only way
// out is the loopback relay, reads the two sites' pages and answers the first verdict that came through
// the relay. Lookups run one after another. Event-loop thread only.
class NodeIPBrowser final : public NodeIPBrowserService {
public:
    explicit NodeIPBrowser(
        std::shared_ptr<const HeadlessBrowserLocator> locator = std::make_shared<SystemBrowserLocator>(),
        NodeIPBrowserTimings timings = {});

    QCoro::Task<std::unique_ptr<NodeIPBrowserRelay>> startRelay(QString password, quint16 upstreamPort) override;
    // None when no browser is installed or neither site gave a usable verdict; never fails.
    QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy proxy) override;

private:
    std::shared_ptr<const HeadlessBrowserLocator> m_locator;
    NodeIPBrowserTimings m_timings;
    SerialQueue m_queue;
};

} // namespace vesk::ip_lookup
