#pragma once

#include "client/core/mihomo/listener/proxy_listener_settings.h"
#include "client/features/node_groups/models/node_group.h"
#include "client/features/nodes/models/node.h"
#include "client/features/policy/models/policy.h"
#include "client/features/process_rules/models/process_rule.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace vesk {

// Everything one configuration of the proxy core is made from.
struct YamlBuildInput {
    qint64 apiPort = 9090; // the core's REST controller
    bool enableTun = false;
    std::optional<qint64> frontProxyNodeId; // node through which the exit nodes are reached
    qint64 mixedPort = 7890; // local mixed (HTTP and SOCKS) listener
    std::vector<NodeGroup> nodeGroups; // written as proxy groups
    std::vector<Node> nodes; // written as proxies, in this order
    Policy policy; // the active routing policy
    bool processRoutingEnabled = false;
    std::vector<ProcessRule> processRules; // in list order
    ProxyListenerSettings proxyListeners; // the LAN listener choice
    std::optional<QString> secret; // the per-run controller secret
    std::optional<NodeGroup> selectedNodeGroup; // the exit when a group is chosen
    std::optional<qint64> selectedNodeId; // the exit when no group is chosen
    qint64 sourceGeoPort = 0; // loopback listener that goes out directly
    qint64 speedTestPort = 0; // loopback listener that goes through "Proxy"
    // Source of the per-run listener credentials (n random bytes). None uses the system's
    // cryptographically secure generator; tests give a fixed one.
    std::function<QByteArray(int)> randomBytes;
};

// The user name and password a loopback listener asks of its clients (HTTP proxy basic auth).
struct ListenerCredentials {
    QString username;
    QString password;

    bool operator==(const ListenerCredentials &) const = default;
};

struct YamlBuildResult {
    // The configuration document in UTF-8: JSON (valid YAML for the core) indented by two spaces,
    // non-ASCII characters as they are. Stored as it is as "config.yaml". (Bytes rather than text:
    // the document of a large account runs to megabytes and only ever goes to a file or a parser.)
    QByteArray text;
    // Fresh for every build: the app's own clients of the listeners "vesk-map-source" (exit location)
    // and "vesk-speed-test" (speed test) must send these; no other local program can use them.
    ListenerCredentials mapSourceCredentials;
    ListenerCredentials speedTestCredentials;
};

// Writes the complete configuration of the proxy core for one connection. Stateless; any thread.
class YamlBuilder {
public:
    YamlBuilder() = delete;

    // Nodes whose link cannot be used are left out with a WARNING. Fails, before anything is made, with the
    // first of: FormatError naming a node of the chosen exit (the selected node, the first refused member of a
    // selected group none of whose members can be used, the front proxy) whose link cannot be used;
    // FormatError "没有可用于连接的节点" when no node is left;
    // ArgumentError "speedTestPort" or "sourceGeoPort" for a port outside 1..65535 or equal to an
    // earlier port; ArgumentError "port" or "lanAddress" from the listener settings.
    static YamlBuildResult build(const YamlBuildInput &input);
};

} // namespace vesk
