#pragma once

#include "client/features/nodes/testing/node_ip_lookups.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vesk {

// What the IP-information sites said about a node's exit address.
struct NodeIPBrowserResult {
    QString ipType; // "idc" or "home"
    int riskScore = 0; // 0 to 100
    QString source; // "ping0" or "ippure"

    bool operator==(const NodeIPBrowserResult &) const = default;
};

// The loopback relay as the headless browser uses it: the port it listens on, whether a host was
// relayed through it, and the proxy credentials the relay asks of the browser it serves (so that no
// other local program can use it).
struct NodeIPBrowserProxy {
    quint16 port = 0;
    std::function<bool(const QString &host)> wasRelayed;
    QString browserUser = {};
    QString browserPassword = {};
    // Set by the connection tester: when it is cut, the lookup ends at once (its clean-up still runs).
    std::shared_ptr<NodeIPLookupCut> cut = {};
};

// A started loopback relay: it takes the browser's tunnel requests and forwards them through a probe
// core's authenticated mixed listener.
class NodeIPBrowserRelay {
public:
    virtual ~NodeIPBrowserRelay() = default;
    virtual NodeIPBrowserProxy browserProxy() const = 0;
    // Stops listening and ends every relayed connection.
    virtual void close() = 0;
};

// The headless IP-information lookup that the connection tester drives for one node through its probe
// core. Implemented by the IP-information feature; event-loop thread only.
class NodeIPBrowserService {
public:
    virtual ~NodeIPBrowserService() = default;
    // Starts a relay on a free 127.0.0.1 port that forwards through the mixed listener at
    // `upstreamPort`, authenticating as user "vesk" with `password`.
    virtual QCoro::Task<std::unique_ptr<NodeIPBrowserRelay>> startRelay(QString password, quint16 upstreamPort) = 0;
    // Reads the IP-information pages through `proxy`; none when they told nothing. Lookups run one at
    // a time across the app.
    virtual QCoro::Task<std::optional<NodeIPBrowserResult>> lookup(NodeIPBrowserProxy proxy) = 0;

    // The lookups under way through this service, the connection tester's probe cores included; the app's
    // shutdown cuts them short and waits for their clean-up.
    NodeIPLookups &lookups() { return m_lookups; }

private:
    NodeIPLookups m_lookups;
};

} // namespace vesk
