#pragma once

// The connection controller in a scope of its own: the four boxes in a temporary folder, the stand-in
// core behind a real bridge, the system proxy over the registry layer (with a record of its calls), a
// fake runner on the channels, and the elevation seam answered by the test.

#include "tests/support/origin_server.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/platform/json_file_registry.h"
#include "client/platform/runner_link.h"
#include "client/platform/system_proxy.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <QCoro/QCoroNetworkReply>

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace vesk::test {

// The text of the error a task ends with, or "no error".
inline std::string errorOf(QCoro::Task<> task)
{
    try {
        runTask(std::move(task));
    } catch (const std::exception &error) {
        return error.what();
    }
    return "no error";
}

// The app's system proxy, recording each call and whether the core still ran at that moment.
class RecordingSystemProxy final : public SystemProxy {
public:
    RecordingSystemProxy(std::shared_ptr<WindowsSystemProxy> inner, std::function<bool()> coreRunning)
        : m_inner(std::move(inner))
        , m_coreRunning(std::move(coreRunning))
    { }
    QCoro::Task<> enable(QString host, int port) override;
    QCoro::Task<> disable() override;
    QCoro::Task<> recoverStaleProxy() override;

    QStringList calls;

private:
    std::shared_ptr<WindowsSystemProxy> m_inner;
    std::function<bool()> m_coreRunning;
};

// Fetches `url` through the HTTP proxy at "host:port"; the body, or none when the request failed.
QCoro::Task<std::optional<QByteArray>> fetchThrough(QString url, QString server);

class ConnectionFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    void put(const QString &key, Json value);
    std::optional<Json> setting(const QString &key) const { return m_store->box(QStringLiteral("settings"))->get(key); }

    // Delay of each outbound the stand-in cores report (0: it does not answer); read at every use.
    void writeDelays(const std::map<QString, int> &delays);
    // The name a node has in a probe core testing it alone.
    static QString probeName(qint64 nodeId) { return QStringLiteral("vesk-probe-%1-0").arg(nodeId); }

    // Imports "trojan" links named `names`, all pointing at the loopback port `serverPort`.
    std::vector<Node> importNodes(const QStringList &names, int serverPort);
    Node node(const QString &name) const
    {
        for (const Node &candidate : m_container->read(nodesProvider)->nodes()) {
            if (candidate.name == name) {
                return candidate;
            }
        }
        ADD_FAILURE() << "no node " << name.toStdString();
        return {};
    }
    NodeGroup saveGroup(const QString &name, std::vector<qint64> members);
    // Runs `choose` on a connected core and checks that it restarted nothing: no status change, no
    // "Configuration restart requested", the same core process and no new system-proxy call.
    void expectChoosingRestartsNothing(const std::function<void()> &choose);

    Json runningConfig() const
    {
        const std::optional<QString> config = m_bridge->currentConfig();
        return config ? Json::parse(config->toStdString()) : Json();
    }
    QString systemProxyServer() const
    {
        return QString::fromStdString(m_proxySettings->read("ProxyServer").get<std::string>());
    }
    MihomoStatus status() const { return m_bridge->state().value().status(); }

    QTemporaryDir m_dir;
    QString m_delaysFile;
    std::string m_delaysPath;
    std::unique_ptr<ScopedEnvironment> m_environment;
    int m_mixedPort = 0;
    int m_apiPort = 0;
    std::shared_ptr<BoxStore> m_store;
    std::shared_ptr<platform::JsonFileRegistry> m_registry;
    std::unique_ptr<RegistryProxySettings> m_proxySettings;
    FakeRunner m_runner;
    std::shared_ptr<ProviderContainer> m_container;
    std::shared_ptr<RecordingSystemProxy> m_systemProxy;
    std::shared_ptr<MihomoBridge> m_bridge;
    std::shared_ptr<DesktopConnectionController> m_controller;
    bool m_administrator = true;
    // How often the bridge checks the connection's health; set before SetUp to see recovery in a test's time.
    std::chrono::milliseconds m_healthInterval { std::chrono::seconds(30) };
    int m_elevatedRestarts = 0;
    // When set, the elevated restart is this instead of the counting stand-in (e.g. the real one).
    std::function<QCoro::Task<>()> m_elevate;
};

} // namespace vesk::test
