/*
 * Builds the JSON configuration with which one probe core serves a whole list of nodes. Each node
 * is converted under a generated name, which goes into the select group and into the plan, so that
 * a caller can match proxies to node ids. Nodes that fail conversion are set aside by id and the
 * rest go on.
 */
#include "client/features/nodes/testing/node_probe_plan.h"

#include "client/features/policy/services/proxy_link_parser.h"
#include "client/shared/json.h"

using namespace Qt::Literals::StringLiterals;

namespace vesk {

QString nodeProbeProxyName(qint64 nodeId, std::size_t position)
{
    // The position keeps names distinct even when two nodes carry the same id.
    return u"vesk-probe-%1-%2"_s.arg(nodeId).arg(qulonglong(position));
}

NodeProbePlan buildNodeProbePlan(const std::vector<Node> &nodes, quint16 controllerPort,
    const QString &controllerSecret, std::optional<quint16> browserProxyPort,
    const std::optional<QString> &browserProxyPassword)
{
    NodeProbePlan plan;
    Json proxies = Json::array();
    Json names = Json::array();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const QString name = nodeProbeProxyName(nodes[i].id, i);
        Node named = nodes[i];
        named.name = name;
        try {
            // A value the core may not know would make it refuse the probe of every node of the batch.
            Json entry = ProxyLinkParser::parseSupported(named);
            // Set again on the finished entry, because the group below refers to the proxy by
            // exactly this name.
            entry["name"] = toUtf8(name);
            proxies.push_back(std::move(entry));
        } catch (...) {
            // The name is recorded only after a successful conversion, so the group never lists a
            // proxy that has no entry. Positions still count failed nodes: if the second of three
            // fails, the names end in 0 and 2.
            plan.invalidNodeIds.insert(nodes[i].id);
            continue;
        }
        names.push_back(toUtf8(name));
        plan.proxyNames.emplace_back(nodes[i].id, name);
    }

    Json config = Json::object();
    config["external-controller"] = toUtf8(u"127.0.0.1:"_s + QString::number(controllerPort));
    // Without it any local program could drive the probe core while it runs.
    config["secret"] = toUtf8(controllerSecret);
    if (browserProxyPort) {
        // Without a browser port the core gets no proxy listener, only the controller.
        config["mixed-port"] = *browserProxyPort;
        config["bind-address"] = "127.0.0.1";
    }
    if (browserProxyPassword) {
        config["authentication"]
            = Json::array({ toUtf8(QString::fromLatin1(kNodeProbeUser) + u":"_s + *browserProxyPassword) });
    }
    config["mode"] = "rule";
    config["log-level"] = "warning";
    config["ipv6"] = true;
    config["tcp-concurrent"] = true;
    config["unified-delay"] = true;
    // Read before the move below, which leaves the array unfit for this test.
    const bool hasProxies = !proxies.empty();
    config["proxies"] = std::move(proxies);
    // With no usable node the group is left out rather than written with an empty proxy list.
    if (hasProxies) {
        Json group = Json::object();
        group["name"] = kNodeProbeGroupName;
        group["type"] = "select";
        group["proxies"] = std::move(names);
        config["proxy-groups"] = Json::array({ std::move(group) });
    }
    config["rules"] = Json::array({ std::string("MATCH,") + kNodeProbeGroupName });
    plan.config = fromUtf8(config.dump(2));
    return plan;
}

} // namespace vesk
