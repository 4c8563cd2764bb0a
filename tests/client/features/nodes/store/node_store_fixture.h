#pragma once

// A node store on a temporary local store, with a core bridge whose status the test sets, a country
// resolver that never leaves the machine, and the loopback subscription server and proxy.

#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/testing/node_country_resolver.h"
#include "engine/in_memory_messenger.h"

#include "tests/client/features/nodes/store/loopback_http.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace vesk::test {

// "trojan://pw@<host>:<port>#<name>"
inline QString trojanLink(const QString &host, int port, const QString &name)
{
    return QStringLiteral("trojan://pw@%1:%2#%3").arg(host).arg(port).arg(name);
}

// A stored node as the store would have made it from `link`.
inline Node storedNode(qint64 id, const QString &link, const QString &name = QString())
{
    const ParsedNodeLink parsed = NodeLinkParser::parse(link);
    Node node;
    node.id = id;
    node.name = name.isEmpty() ? parsed.name : name;
    node.protocol = parsed.protocol;
    node.server = parsed.server;
    node.port = parsed.port;
    node.link = parsed.link;
    return node;
}

inline std::vector<qint64> idsOf(const std::vector<Node> &nodes)
{
    std::vector<qint64> ids;
    for (const Node &node : nodes) {
        ids.push_back(node.id);
    }
    return ids;
}

class NodeStoreFixture : public ::testing::Test {
protected:
    NodeStoreFixture()
        : m_store(std::make_unique<BoxStore>(m_dir.path()))
    {
        m_box = runTask(m_store->openBox(QStringLiteral("nodes_cache")));
        m_cache = std::make_shared<NodesCache>(*m_box);
        MihomoBridge::Options options;
        options.messenger = &m_messenger.appEnd();
        options.findExecutable = [] { return std::optional<QString>(); };
        options.workingFolder = m_dir.filePath(QStringLiteral("core"));
        m_bridge = std::make_shared<MihomoBridge>(std::move(options));
        // Host names resolve to nothing (after the test lets them go on) and the lookup services refuse:
        // only inference finds countries.
        m_resolver = std::make_shared<NodeCountryResolver>(
            CountryLookupServices {
                QStringLiteral("http://127.0.0.1:1/country/"), QStringLiteral("http://127.0.0.1:1/geo/") },
            [this](QString, std::chrono::milliseconds) -> QCoro::Task<std::optional<QList<QHostAddress>>> {
                ++m_hostLookups;
                while (m_holdHostLookups) {
                    co_await QCoro::sleepFor(std::chrono::milliseconds(10));
                }
                co_return std::nullopt;
            });
        m_service = std::make_shared<NodesService>(m_cache, m_bridge, m_resolver, m_proxy.port());
    }
    ~NodeStoreFixture() override
    {
        m_service->dispose();
        m_resolver->dispose();
        runTask(m_store->close());
    }

    void setCoreStatus(MihomoStatus status) { m_bridge->setState(MihomoState().copyWith({ .status = status })); }

    void storeNodes(const std::vector<Node> &nodes)
    {
        std::vector<Json> maps;
        for (const Node &node : nodes) {
            maps.push_back(node.toJson());
        }
        runTask(m_cache->writeNodes(std::move(maps)));
    }
    // Puts raw values as a hand-edited or older store might hold them (no fetch time is written).
    void putRaw(const QString &key, Json value) { runTask(m_box->put(key, std::move(value))); }
    std::optional<Json> raw(const QString &key) const { return m_box->get(key); }

    std::vector<Node> stored() const
    {
        std::vector<Node> nodes;
        for (const Json &map : m_cache->readNodes()) {
            nodes.push_back(Node::fromJson(map));
        }
        return nodes;
    }
    std::optional<Node> storedById(qint64 id) const
    {
        for (const Node &node : stored()) {
            if (node.id == id) {
                return node;
            }
        }
        return std::nullopt;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<BoxStore> m_store;
    Box *m_box = nullptr;
    std::shared_ptr<NodesCache> m_cache;
    InMemoryMessenger m_messenger;
    std::shared_ptr<MihomoBridge> m_bridge;
    std::shared_ptr<NodeCountryResolver> m_resolver;
    bool m_holdHostLookups = false;
    int m_hostLookups = 0;
    SubscriptionServer m_origin;
    RelayProxy m_proxy;
    std::shared_ptr<NodesService> m_service;
};

} // namespace vesk::test
