// The bodies of the connection fixture, compiled once per test program.
// N.B. Every function here awaits tasks (directly or through runTask). Defined inline in a header that several
// sources of one program include, GCC 12 at -O3 puts a coroutine frame's destroy function into the comdat group
// of the inline caller; the linker keeps another source's copy of that group and the reference dangles.

#include "tests/client/features/connect/controller/connection_test_support.h"

#include "tests/support/settle_app_work.h"

namespace vesk::test {

// Wires a complete connection controller for each test and takes it apart again. SetUp builds from
// the bottom up (settings store, registry, recording proxy, bridge, controller) and puts the
// pieces into one provider container, so the controller and the helpers reach the same objects.
// RecordingSystemProxy notes a call before forwarding it, so a call that then fails is still on
// record. TearDown stops the core first and closes the store last. The helpers wait through
// runTask, so their effect is complete when they return.
QCoro::Task<> RecordingSystemProxy::enable(QString host, int port)
{
    calls << QStringLiteral("enable");
    co_await m_inner->enable(std::move(host), port);
}

QCoro::Task<> RecordingSystemProxy::disable()
{
    // The core's state is taken before the inner call is awaited, so the record shows the order of
    // stopping the core and clearing the proxy. Without a callback the core counts as stopped.
    calls << (m_coreRunning && m_coreRunning() ? QStringLiteral("disable(core running)")
                                               : QStringLiteral("disable(core stopped)"));
    co_await m_inner->disable();
}

QCoro::Task<> RecordingSystemProxy::recoverStaleProxy()
{
    // This one is not recorded, so calls holds only enable and disable entries.
    co_await m_inner->recoverStaleProxy();
}

// Both strings are taken by value: the coroutine's frame keeps them across the wait, where a
// reference could outlive the caller's string.
QCoro::Task<std::optional<QByteArray>> fetchThrough(QString url, QString server)
{
    QNetworkAccessManager network;
    const int colon = server.lastIndexOf(QLatin1Char(':'));
    network.setProxy(QNetworkProxy(
        QNetworkProxy::HttpProxy, server.left(colon), static_cast<quint16>(server.mid(colon + 1).toUInt())));
    QNetworkRequest request { QUrl(url) };
    // Setting this header by hand also turns off Qt's own decompression, so the body arrives as
    // the server sent it.
    request.setRawHeader("Accept-Encoding", "identity");
    request.setTransferTimeout(15000);
    QNetworkReply *reply = network.get(request);
    auto waiter = qCoro(reply);
    co_await waiter.waitForFinished();
    // A successful but empty answer gives an empty array, which stays distinct from no value after
    // an error or timeout.
    std::optional<QByteArray> body;
    if (reply->error() == QNetworkReply::NoError) {
        body = reply->readAll();
    }
    reply->deleteLater();
    co_return body;
}

void ConnectionFixture::SetUp()
{
    ASSERT_TRUE(m_dir.isValid());
    m_delaysFile = m_dir.filePath(QStringLiteral("delays.txt"));
    // This also fills m_delaysPath, which the environment variable below is made from, so it must
    // run first.
    writeDelays({});
    m_environment
        = std::make_unique<ScopedEnvironment>(std::initializer_list<std::pair<const char *, const char *>> {
            { "STANDIN_DELAYS_FILE", m_delaysPath.c_str() } });

    m_mixedPort = freePort();
    // Drawn again until the two differ, since the proxy and the API cannot listen on the same
    // port.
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

    // The registry is kept in the test's temporary folder, so the machine's own proxy settings are
    // not touched.
    m_registry
        = std::make_shared<platform::JsonFileRegistry>(m_dir.filePath(QStringLiteral("registry")).toStdString());
    m_proxySettings = std::make_unique<RegistryProxySettings>(m_registry, [] {});
    m_proxySettings->write("ProxyEnable", 0);
    m_proxySettings->write("ProxyServer", "corp.example:3128");

    m_container = std::make_shared<ProviderContainer>();
    m_container->overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
    auto windows = std::make_shared<WindowsSystemProxy>(m_mixedPort, *m_proxySettings);
    // The bridge is created further down, so the callback checks the pointer and reports a stopped
    // core until then.
    m_systemProxy = std::make_shared<RecordingSystemProxy>(
        windows, [this] { return m_bridge && m_bridge->runtime().isRunning(); });
    m_container->overrideWith(systemProxyProvider, std::shared_ptr<SystemProxy>(m_systemProxy));

    std::shared_ptr<AppStorage> storage = m_container->read(appStorageProvider);
    MihomoBridge::Options options;
    options.api = m_container->read(mihomoControllerApiProvider);
    options.messenger = &m_runner.appEnd();
    // Bridge messages go to the process-wide log, which expectChoosingRestartsNothing searches.
    options.log = [](const QString &level, const QString &category, const QString &message) {
        processConnectionLog()->record(level, category, message);
    };
    // The closure holds its own pointer to the recorder instead of the fixture, so the recorder
    // lives as long as the bridge's options do.
    std::shared_ptr<RecordingSystemProxy> proxy = m_systemProxy;
    options.disableSystemProxy = [proxy] { return proxy->disable(); };
    options.killSwitchEnabled = [storage] { return storage->killSwitch(); };
    options.findExecutable = [] { return std::optional<QString>(standinPath()); };
    options.workingFolder = m_dir.filePath(QStringLiteral("core"));
    options.healthInterval = m_healthInterval;
    // Deletion is left to the event loop, so the bridge outlives its last pointer until events are
    // next processed.
    m_bridge = std::shared_ptr<MihomoBridge>(
        new MihomoBridge(std::move(options)), [](MihomoBridge *bridge) { bridge->deleteLater(); });
    m_container->overrideWith(mihomoBridgeProvider, m_bridge);

    DesktopConnectionController::Options controllerOptions;
    // The flag is read at each call, so a test can change it after SetUp.
    controllerOptions.isAdministrator = [this]() -> QCoro::Task<bool> { co_return m_administrator; };
    controllerOptions.restartElevated = [this]() -> QCoro::Task<> {
        ++m_elevatedRestarts;
        if (m_elevate) {
            co_await m_elevate();
        }
    };
    m_controller = std::make_shared<DesktopConnectionController>(*m_container, controllerOptions);
    m_container->overrideWith(desktopConnectionControllerProvider, m_controller);
}

void ConnectionFixture::TearDown()
{
    // A test may end with the core still up. It is stopped while the container and store still
    // exist, and an error here must not keep the rest of the clean-up from running.
    if (m_bridge && m_bridge->state().value().status() != MihomoStatus::disconnected) {
        try {
            runTask(m_bridge->stop());
        } catch (...) { }
    }
    m_controller.reset();
    m_container->dispose();
    settleAppWork();
    // The global pointer is withdrawn before the store closes, so nobody can fetch a closed store
    // through it.
    setLocalStore(nullptr);
    try {
        runTask(m_store->close());
    } catch (...) { }
    settleAppWork();
}

void ConnectionFixture::put(const QString &key, Json value)
{
    runTask(m_store->box(QStringLiteral("settings"))->put(key, std::move(value)));
}

void ConnectionFixture::writeDelays(const std::map<QString, int> &delays)
{
    m_delaysPath = QFile::encodeName(m_delaysFile).toStdString();
    QFile file(m_delaysFile);
    // Truncating replaces the whole table: names left out of `delays` lose their earlier entry.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    for (const auto &[name, delay] : delays) {
        file.write(QStringLiteral("%1=%2\n").arg(name).arg(delay).toUtf8());
    }
}

std::vector<Node> ConnectionFixture::importNodes(const QStringList &names, int serverPort)
{
    QStringList links;
    for (const QString &name : names) {
        links << QStringLiteral("trojan://pw-%1@127.0.0.1:%2?sni=localhost#%1").arg(name).arg(serverPort);
    }
    std::shared_ptr<NodesNotifier> nodes = m_container->read(nodesProvider);
    runTask(nodes->loaded());
    // Every link must be imported, so a refused one shows up here. The return value is the full
    // node list, including nodes from earlier calls.
    EXPECT_EQ(runTask(nodes->importNodes(links.join(QLatin1Char('\n')), QString())), names.size());
    return nodes->nodes();
}

void ConnectionFixture::expectChoosingRestartsNothing(const std::function<void()> &choose)
{
    const qint64 pid = m_bridge->runtime().processId();
    const QStringList proxyCalls = m_systemProxy->calls;
    // Cleared so that a restart logged before the choice is not taken for a new one.
    runTask(processConnectionLog()->clear());
    QStringList statuses;
    // Declared after statuses and therefore destroyed first, which cuts the connection before the
    // list it writes to is gone.
    QObject context;
    QObject::connect(&m_bridge->state(), &Notifier::changed, &context,
        [this, &statuses] { statuses << mihomoStatusName(status()); });

    choose();
    // A restart would begin within moments of the choice; none comes.
    EXPECT_FALSE(spinUntil(
        [&] {
            // Either sign ends the wait early and fails the check; a pass takes the full two
            // seconds.
            return !statuses.isEmpty()
                || !processConnectionLog()->entries().filter(QStringLiteral("Configuration restart requested")).isEmpty();
        },
        std::chrono::seconds(2)))
        << statuses.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(status(), MihomoStatus::connected);
    EXPECT_EQ(m_bridge->runtime().processId(), pid);
    EXPECT_EQ(m_systemProxy->calls, proxyCalls);
}

NodeGroup ConnectionFixture::saveGroup(const QString &name, std::vector<qint64> members)
{
    NodeGroup group;
    group.name = name;
    group.strategy = NodeGroupStrategy::fallback;
    group.nodeIds = std::move(members);
    group.healthCheckUrl = QStringLiteral("http://127.0.0.1:9/generate_204");
    std::shared_ptr<NodeGroupsNotifier> groups = m_container->read(nodeGroupsProvider);
    runTask(groups->loaded());
    // No id is set above, so callers should use the returned group when they need one.
    return runTask(groups->create(group));
}

} // namespace vesk::test
