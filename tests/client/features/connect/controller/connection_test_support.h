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


// The app's system proxy, recording each call and whether the core still ran at that moment.
class RecordingSystemProxy final : public SystemProxy {
public:
    RecordingSystemProxy(std::shared_ptr<WindowsSystemProxy> inner, std::function<bool()> coreRunning)
        : m_inner(std::move(inner))
        , m_coreRunning(std::move(coreRunning))
    { }
    QCoro::Task<> enable(QString host, int port) override
    {
        calls << QStringLiteral("enable");
        co_await m_inner->enable(std::move(host), port);
    }
    QCoro::Task<> disable() override
    {
        calls << (m_coreRunning && m_coreRunning() ? QStringLiteral("disable(core running)")
                                                   : QStringLiteral("disable(core stopped)"));
        co_await m_inner->disable();
    }
    QCoro::Task<> recoverStaleProxy() override { co_await m_inner->recoverStaleProxy(); }

    QStringList calls;

private:
    std::shared_ptr<WindowsSystemProxy> m_inner;
    std::function<bool()> m_coreRunning;
};

// Fetches `url` through the HTTP proxy at "host:port"; the body, or none when the request failed.
inline QCoro::Task<std::optional<QByteArray>> fetchThrough(QString url, QString server)
{
    QNetworkAccessManager network;
    const int colon = server.lastIndexOf(QLatin1Char(':'));
    network.setProxy(QNetworkProxy(
        QNetworkProxy::HttpProxy, server.left(colon), static_cast<quint16>(server.mid(colon + 1).toUInt())));
    QNetworkRequest request { QUrl(url) };
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(15000);
    QNetworkReply *reply = network.get(request);
    auto waiter = qCoro(reply);
    co_await waiter.waitForFinished();
    std::optional<QByteArray> body;
    if (reply->error() == QNetworkReply::NoError) {
        body = reply->readAll();
    }
    reply->deleteLater();
    co_return body;
}

class ConnectionFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_delaysFile = m_dir.filePath(QStringLiteral("delays.txt"));
        writeDelays({});
        m_environment
            = std::make_unique<ScopedEnvironment>(std::initializer_list<std::pair<const char *, const char *>> {
                { "STANDIN_DELAYS_FILE", m_delaysPath.c_str() } });

        m_mixedPort = freePort();
        do {
            m_apiPort = freePort();
        } while (m_apiPort == m_mixedPort);

        m_store = std::make_shared<BoxStore>(m_dir.filePath(QStringLiteral("store")));
        for (const char *name : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
            runTask(m_store->openBox(QString::fromLatin1(name)));
        }
        setLocalStore(m_store);
        put(QStringLiteral("mihomo_mixed_port"), Json(m_mixedPort));
        put(QStringLiteral("mihomo_api_port"), Json(m_apiPort));
        // Country look-ups of new nodes never leave this machine.
        put(QStringLiteral("country_lookup_service_url"), Json("http://127.0.0.1:9/"));
        put(QStringLiteral("ip_geolocation_service_url"), Json("http://127.0.0.1:9/"));

        m_registry
            = std::make_shared<platform::JsonFileRegistry>(m_dir.filePath(QStringLiteral("registry")).toStdString());
        m_proxySettings = std::make_unique<RegistryProxySettings>(m_registry, [] {});
        m_proxySettings->write("ProxyEnable", 0);
        m_proxySettings->write("ProxyServer", "corp.example:3128");

        m_container = std::make_shared<ProviderContainer>();
        m_container->overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
        auto windows = std::make_shared<WindowsSystemProxy>(m_mixedPort, *m_proxySettings);
        m_systemProxy = std::make_shared<RecordingSystemProxy>(
            windows, [this] { return m_bridge && m_bridge->runtime().isRunning(); });
        m_container->overrideWith(systemProxyProvider, std::shared_ptr<SystemProxy>(m_systemProxy));

        std::shared_ptr<AppStorage> storage = m_container->read(appStorageProvider);
        MihomoBridge::Options options;
        options.api = m_container->read(mihomoControllerApiProvider);
        options.messenger = &m_runner.appEnd();
        options.log = [](const QString &level, const QString &category, const QString &message) {
            processConnectionLog()->record(level, category, message);
        };
        std::shared_ptr<RecordingSystemProxy> proxy = m_systemProxy;
        options.disableSystemProxy = [proxy] { return proxy->disable(); };
        options.killSwitchEnabled = [storage] { return storage->killSwitch(); };
        options.findExecutable = [] { return std::optional<QString>(standinPath()); };
        options.workingFolder = m_dir.filePath(QStringLiteral("core"));
        m_bridge = std::shared_ptr<MihomoBridge>(
            new MihomoBridge(std::move(options)), [](MihomoBridge *bridge) { bridge->deleteLater(); });
        m_container->overrideWith(mihomoBridgeProvider, m_bridge);

        DesktopConnectionController::Options controllerOptions;
        controllerOptions.isAdministrator = [this]() -> QCoro::Task<bool> { co_return m_administrator; };
        controllerOptions.restartElevated = [this]() -> QCoro::Task<> {
            ++m_elevatedRestarts;
            co_return;
        };
        m_controller = std::make_shared<DesktopConnectionController>(*m_container, controllerOptions);
        m_container->overrideWith(desktopConnectionControllerProvider, m_controller);
    }

    void TearDown() override
    {
        if (m_bridge && m_bridge->state().value().status() != MihomoStatus::disconnected) {
            try {
                runTask(m_bridge->stop());
            } catch (...) { }
        }
        m_controller.reset();
        m_container->dispose();
        setLocalStore(nullptr);
        try {
            runTask(m_store->close());
        } catch (...) { }
    }

    void put(const QString &key, Json value)
    {
        runTask(m_store->box(QStringLiteral("settings"))->put(key, std::move(value)));
    }
    std::optional<Json> setting(const QString &key) const { return m_store->box(QStringLiteral("settings"))->get(key); }

    // Delay of each outbound the stand-in cores report (0: it does not answer); read at every use.
    void writeDelays(const std::map<QString, int> &delays)
    {
        m_delaysPath = QFile::encodeName(m_delaysFile).toStdString();
        QFile file(m_delaysFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        for (const auto &[name, delay] : delays) {
            file.write(QStringLiteral("%1=%2\n").arg(name).arg(delay).toUtf8());
        }
    }
    // The name a node has in a probe core testing it alone.
    static QString probeName(qint64 nodeId) { return QStringLiteral("vesk-probe-%1-0").arg(nodeId); }

    // Imports "trojan" links named `names`, all pointing at the loopback port `serverPort`.
    std::vector<Node> importNodes(const QStringList &names, int serverPort)
    {
        QStringList links;
        for (const QString &name : names) {
            links << QStringLiteral("trojan://pw-%1@127.0.0.1:%2?sni=localhost#%1").arg(name).arg(serverPort);
        }
        std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
        runTask(nodes->loaded());
        EXPECT_EQ(runTask(nodes->importNodes(links.join(QLatin1Char('\n')), QString())), names.size());
        return nodes->nodes();
    }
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
    NodeGroup saveGroup(const QString &name, std::vector<qint64> members)
    {
        NodeGroup group;
        group.name = name;
        group.strategy = NodeGroupStrategy::fallback;
        group.nodeIds = std::move(members);
        group.healthCheckUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
        std::shared_ptr<NodeGroupsNotifier> groups = m_container->read(nodeGroupsProvider);
        runTask(groups->loaded());
        return runTask(groups->create(group));
    }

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
    int m_elevatedRestarts = 0;
};

} // namespace vesk::test
