/*
 * Runs the app's own sharing and deployment providers on top of fakes for what they take from
 * outside: an in-memory credential store, a runner at the far end of an in-memory messenger, and a
 * helper program for the tunnel. SharingScope seeds the store and installs its overrides in its
 * constructor, so the services read prepared data when a test first asks for them. Tests then
 * change the fakes' public fields to cause failures and read the same fields to see what the app
 * did. On destruction the sharing service is shut down and its running work awaited before the
 * container and the fakes go.
 */
#pragma once

#include "client/core/state/provider_container.h"
#include "client/core/storage/secure_storage.h"
#include "client/features/deployment/models/deployment_records.h"
#include "client/features/deployment/services/deployment_provider.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/platform/runner_link.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "tests/support/run_task.h"

#include <QTest>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

namespace vesk::test {

// Each test file's own (unnamed namespace): optimised GCC 12 builds must not share the waits' coroutine frames.
namespace {

// The credential store in memory.
class MemoryCredentials final : public CredentialStore {
public:
    // A key that was not stored gives an empty optional, which differs from a stored empty string.
    // With `missing` set, the error comes after a short suspension, so callers meet it while other
    // events are being handled.
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        if (missing) {
            // As the system's store answers: later, from the event loop.
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            throw CredentialStoreUnavailableError();
        }
        const auto found = values.find(key);
        co_return found == values.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        // Checked before failWrites, so an absent store wins when both flags are set.
        if (missing) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(20));
            throw CredentialStoreUnavailableError();
        }
        // Thrown before the map is touched: the earlier value stays, as after a write that was
        // refused.
        if (failWrites) {
            throw CredentialStoreError(QStringLiteral("store locked"));
        }
        values[key] = value;
        co_return;
    }
    // Open to the tests, which seed records and inspect them without going through SecureStorage.
    std::map<QString, QString> values;
    bool failWrites = false;
    // The system has no credential store.
    bool missing = false;
};

// The runner's end of "vesk/network_sharing": the physical network the test sets, and what the app asked for.
class FakeSharingRunner {
public:
    // The handler captures this object, so it must stay at its address while calls can arrive. It
    // reads the fields at each call, which lets a test change them between two calls.
    explicit FakeSharingRunner(BinaryMessenger &hostEnd)
        : m_channel("vesk/network_sharing", hostEnd)
    {
        m_channel.setMethodCallHandler([this](const MethodCall &call, MethodReply reply) {
            if (call.method == "physicalNetwork") {
                // No network is a successful reply with an empty map, not a channel error.
                if (!networkUp) {
                    reply.success(ChannelMap {});
                    return;
                }
                reply.success(ChannelMap { { "name", "eth-test" }, { "signature", signature.toStdString() },
                    { "ipv4", true }, { "ipv6", false } });
            } else if (call.method == "setEnabled") {
                enables.push_back(call.arguments.toBool());
                reply.success();
            } else if (call.method == "watchProcess") {
                watched.push_back(call.arguments.toInt());
                reply.success();
            } else if (call.method == "backgroundServiceInstalled") {
                reply.success(serviceInstalled);
            } else {
                // A method the fake does not know is not answered with success, so a new runner
                // call in the app has to be added here as well.
                reply.notImplemented();
            }
        });
    }

    bool networkUp = true;
    // Returned with the network's name; a test can change it to present a changed network under
    // the same adapter name.
    QString signature = QStringLiteral("eth-test|10.0.0.2");
    bool serviceInstalled = false;
    // Each requested state in order of arrival, repeats included.
    std::vector<bool> enables;
    // Process ids in order of arrival, so the last one belongs to the newest core.
    std::vector<std::int64_t> watched;

private:
    MethodChannel m_channel;
};

// One id used for the stored device, the share, the link's exit and the sharing record. They have
// to agree for the app to recognise the server's share as its own.
inline const QString kDeviceId = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// Marked as possibly unused, like its neighbours, because each test file gets its own copy in the
// unnamed namespace and need not call them all.
[[maybe_unused]] deployment::DeploymentNetworkShare shareOf(
    const QString &deviceId, const QString &uuid, qint64 port = 443)
{
    deployment::DeploymentNetworkShare share;
    share.deviceId = deviceId;
    share.deviceName = QStringLiteral("test-host");
    share.uuid = uuid;
    share.probePort = 42000;
    share.port = port;
    // Key, short id and server name repeat the values in sharedServer(), and the configuration
    // tests compare them as literal text, so a change has to be made in each place.
    share.publicKey = QStringLiteral("Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e");
    share.shortId = QStringLiteral("6ba85179");
    share.sni = QStringLiteral("www.example.com");
    return share;
}

// A deployed server that holds this device's share (and, with `link`, a local-network link exiting here).
[[maybe_unused]] deployment::DeploymentServer sharedServer(const QString &id, bool withShare = true, bool link = false)
{
    deployment::DeploymentServer server;
    server.id = id;
    server.name = QStringLiteral("Server ") + id;
    server.host = QStringLiteral("203.0.113.7");
    server.username = QStringLiteral("root");
    server.password = QStringLiteral("secret");
    server.sni = QStringLiteral("www.example.com");
    server.fingerprint = QStringLiteral("SHA256:abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG");
    server.status = QStringLiteral("ready");
    server.privateKey = QStringLiteral("cPrivateKeyBase64urlAAAAAAAAAAAAAAAAAAAAAAAA");
    server.publicKey = QStringLiteral("Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e");
    server.shortId = QStringLiteral("6ba85179");
    // Without the share the server is deployed but does not yet serve this device.
    if (withShare) {
        server.networkShares.push_back(shareOf(kDeviceId, QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c")));
    }
    // The link has a uuid of its own and names this device as its exit, so link and share can be
    // told apart on the same server.
    if (link) {
        deployment::DeploymentLink local;
        local.name = QStringLiteral("Home exit");
        local.uuid = QStringLiteral("4a2d3b0f-6c8e-4f32-8b1d-8e6f4c2a3b7d");
        local.egressDeviceId = kDeviceId;
        local.egressDeviceName = QStringLiteral("test-host");
        server.links.push_back(local);
    }
    return server;
}

// The stored sharing record of this device.
[[maybe_unused]] QString storedSharing(
    bool enabled, const QStringList &servers, bool allowLan = false, const QString &lan = {})
{
    // Produces the text form in which the record lies in the credential store. The server order is
    // kept and service mode is off.
    Json record = Json::object();
    record["deviceId"] = toUtf8(kDeviceId);
    record["enabled"] = enabled;
    record["allowLan"] = allowLan;
    record["lanNetworks"] = toUtf8(lan);
    Json ids = Json::array();
    for (const QString &id : servers) {
        ids.push_back(toUtf8(id));
    }
    record["servers"] = ids;
    record["serviceMode"] = false;
    return fromUtf8(record.dump());
}

// What network sharing stands on in the app: the credential store (in memory, with this device's id), the stored
// server list, the runner link with a fake runner end, and the sharing environment pointing at the fake tunnel
// helper. The providers themselves are the app's own.
class SharingScope {
public:
    // By default there are no servers, no sharing record and a service program path that does not
    // exist. The store is filled before the container learns of it, so nothing can load
    // half-prepared data.
    explicit SharingScope(std::vector<deployment::DeploymentServer> servers = {},
        std::optional<QString> stored = std::nullopt, QString serviceProgram = QStringLiteral("/nonexistent/service"))
    {
        credentials->values[QString::fromLatin1(SecureStorage::kDeviceIdKey)] = kDeviceId;
        credentials->values[QString::fromLatin1(SecureStorage::kDeploymentsKey)]
            = deployment::serversToStoredText(servers);
        // Without a record the key stays absent, which is different from storing an empty one.
        if (stored) {
            credentials->values[QString::fromLatin1(SecureStorage::kNetworkSharingKey)] = *stored;
        }
        // The overrides go in before a test can read a provider, so that the services are built on
        // the fakes.
        container->overrideWith(secureStorageProvider, std::make_shared<SecureStorage>(credentials));
        container->overrideWith(runnerMessengerProvider, borrowMessenger(messenger.appEnd()));
        auto environment = std::make_shared<SharingEnvironment>();
        environment->tunnelExecutable = QString::fromUtf8(FAKE_TUNNEL_HELPER);
        environment->serviceExecutable = serviceProgram;
        // A short interval, so periodic refreshes happen within the time a test runs.
        environment->refreshInterval = std::chrono::milliseconds(300);
        environment->deviceName = QStringLiteral("test-host");
        container->overrideWith(sharingEnvironmentProvider, environment);
    }

    ~SharingScope()
    {
        // Asks first, because reading the provider would create a service merely to shut it down.
        if (container->contains(&networkSharingProvider)) {
            auto service = container->read(networkSharingProvider);
            // An exception leaving a destructor would end the whole test program, so a failing
            // shutdown is swallowed here.
            try {
                runTask(service->shutdown());
            } catch (...) { }
            // A pass still in flight ends before the runner link it uses goes away.
            if (!QTest::qWaitFor([&] { return !service->refreshing() && !service->busy(); }, 30000)) {
                ADD_FAILURE() << "a sharing pass did not end";
            }
        }
        // Done explicitly while the messenger and the fake runner still exist.
        container->dispose();
    }

    std::shared_ptr<network_sharing::NetworkSharingService> sharing()
    {
        return container->read(networkSharingProvider);
    }
    std::shared_ptr<deployment::DeploymentService> deployments()
    {
        return container->read(deployment::deploymentProvider);
    }

    // The sharing state once loaded.
    std::shared_ptr<network_sharing::NetworkSharingService> loaded()
    {
        auto service = sharing();
        // Waits for the deployments too, since sharing works on the server list. The wait runs the
        // event loop, which the loading needs to make progress; after a timeout the service is
        // still returned and the failure is recorded.
        if (!QTest::qWaitFor([&] { return !service->loading() && !deployments()->loading(); }, 20000)) {
            ADD_FAILURE() << "network sharing did not finish loading";
        }
        return service;
    }

    // Reads the store directly, so it shows what was written and not what the service holds in
    // memory. An empty optional means that no record exists; text that is not JSON throws.
    std::optional<Json> storedRecord() const
    {
        const auto found = credentials->values.find(QString::fromLatin1(SecureStorage::kNetworkSharingKey));
        if (found == credentials->values.end()) {
            return std::nullopt;
        }
        return Json::parse(toUtf8(found->second));
    }

    // Declaration order sets the teardown: the container goes first, then the runner, and the
    // messenger after the runner whose channel uses it.
    std::shared_ptr<MemoryCredentials> credentials = std::make_shared<MemoryCredentials>();
    InMemoryMessenger messenger;
    FakeSharingRunner runner { messenger.hostEnd() };
    std::shared_ptr<ProviderContainer> container = std::make_shared<ProviderContainer>();
};

// Keeps the event loop running until the condition holds and returns false on timeout, so callers
// must check the result where it matters. The condition is evaluated repeatedly and should
// tolerate that.
template<typename F> bool waitFor(F condition, int milliseconds = 20000)
{
    return QTest::qWaitFor(condition, milliseconds);
}

} // namespace

} // namespace vesk::test
