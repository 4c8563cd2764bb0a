// Local network sharing in each state, on the settings page (its card and the sidebar footer) and on the deployment
// page (the server's sharing row): off, starting, healthy, failed, and run by the system service.
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/storage/secure_storage.h"
#include "client/features/deployment/models/deployment_records.h"
#include "client/features/settings/ui/settings_screen.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "client/platform/runner_link.h"
#include "engine/in_memory_messenger.h"
#include "engine/method_channel.h"
#include "tools/screenshots/scenes/deployment_fixture.h"
#include "tools/screenshots/shot_support.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QScrollArea>
#include <QScrollBar>

#include <map>
#include <optional>

namespace vesk::shots {
namespace {

using namespace vesk::deployment;
using network_sharing::NetworkSharingService;
using network_sharing::SharingChannelState;

// Runs the network sharing service against fixtures and pictures it in five states, first on the
// settings page and then on the deployment page. The state given to shoot() decides what the
// runner channel answers, which service executable is set and whether the stored configuration is
// enabled. The sharing service then gets there by itself, and the scene waits for it before
// building the app. This device id ties the parts together: the stored identity, the
// configuration, the server's share and link, and the service's status report all carry it.
const QString kDevice = QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// Starting, healthy and failed share the same stored configuration and executables; only the
// runner's answer about the physical network tells them apart.
enum class State { off, starting, healthy, failed, service };

// The runner's sharing channel: a physical network (none when failed); while starting, the question stays open.
class Runner {
public:
    Runner(BinaryMessenger &end, State state)
        : m_channel("vesk/network_sharing", end)
    {
        // The handler captures this to reach m_held, so a Runner must stay where it was built for
        // as long as calls can arrive.
        m_channel.setMethodCallHandler([this, state](const MethodCall &call, MethodReply reply) {
            if (call.method == "physicalNetwork") {
                if (state == State::starting) {
                    // Stored and left unanswered, which keeps the service connecting for as long
                    // as the pictures take.
                    m_held.push_back(reply);
                } else if (state == State::failed) {
                    // A successful reply with an empty map, not an error: the question was
                    // answered, and there is no network.
                    reply.success(ChannelMap {});
                } else {
                    reply.success(ChannelMap { { "name", "Ethernet" }, { "signature", "Ethernet|192.168.1.20" },
                        { "ipv4", true }, { "ipv6", true } });
                }
            } else if (call.method == "backgroundServiceInstalled") {
                reply.success(false);
            } else {
                // Other methods get an empty success, so that no caller is left waiting for a
                // reply.
                reply.success();
            }
        });
    }

private:
    MethodChannel m_channel;
    // Declared after the channel and so destroyed before it: the held replies go while the channel
    // still exists.
    std::vector<MethodReply> m_held;
};

// Extends the Frankfurt fixture with one share and one link that leaves through it. The link's
// egressDeviceId equals the share's deviceId, which is this device.
DeploymentServer server()
{
    DeploymentServer ready = fixtureFrankfurtServer();
    DeploymentNetworkShare share;
    share.deviceId = kDevice;
    share.deviceName = QStringLiteral("studio-pc");
    share.uuid = QStringLiteral("3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c");
    share.probePort = 42000;
    share.port = 24443;
    // Key, short id and SNI are copied from the server, so the share stays consistent with it if
    // the fixture changes.
    share.publicKey = ready.publicKey;
    share.shortId = ready.shortId;
    share.sni = ready.sni;
    ready.networkShares = { share };
    DeploymentLink home;
    home.name = QStringLiteral("Frankfurt · Home exit");
    home.uuid = QStringLiteral("0b7f2a44-3c1d-4f7e-9a51-6c2d8e1f0a93");
    home.egressDeviceId = kDevice;
    home.egressDeviceName = QStringLiteral("studio-pc");
    ready.links = { home };
    return ready;
}

// A stand-in for the service program that reports a configured service running the tunnel.
QString serviceProgram(const QString &folder)
{
    const QString path = QDir(folder).filePath(QStringLiteral("vesk-sharing-service"));
    QFile script(path);
    if (script.open(QIODevice::WriteOnly)) {
        // Raw string pieces joined around the device id. The result goes between single quotes in
        // the script below, so it must not contain one.
        const QByteArray status = R"({"installed":true,"configured":true,"deviceId":")" + kDevice.toUtf8()
            + R"(","enabled":true,"allowLan":true,"lanNetworks":"192.168.1.0/24","servers":["fra"],)"
              R"("nodes":[{"id":"fra","online":true}],"interface":"Ethernet"})";
        // The script reads its input to the end first, so the caller can finish writing. It prints
        // the status only when its first argument is "status"; any other command prints nothing
        // and still exits with 0.
        script.write("#!/bin/sh\ncat >/dev/null\nif [ \"$1\" = status ]; then printf '%s' '" + status + "'; fi\n");
        // Closing writes out the buffer and has to come before the program is run, since Linux
        // refuses to execute a file that is open for writing. The owner's execute permission is
        // needed as well.
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    return path;
}

// Pictures one state under two names: base for the settings page and base with "-server" for the
// deployment page. The order matters: stored values and overrides, then the sharing service, then
// the app.
void shoot(SceneContext &context, State state, const QString &base)
{
    // Each state has a scope of its own: the sharing state is made once per container.
    auto container = std::make_shared<ProviderContainer>();
    auto credentials = std::make_shared<MemoryCredentials>();
    credentials->values[QString::fromLatin1(SecureStorage::kDeviceIdKey)] = kDevice;
    credentials->values[QString::fromLatin1(SecureStorage::kDeploymentsKey)] = serversToStoredText({ server() });
    const bool on = state != State::off;
    // %1 is the device id and %2 the switch, so State::off stores "enabled":false and the other
    // four store true. The server id "fra" returns in the service's status, in stateFor() and in
    // the name of the deployment toggle; change them together.
    credentials->values[QString::fromLatin1(SecureStorage::kNetworkSharingKey)]
        = QStringLiteral(R"({"deviceId":"%1","enabled":%2,"allowLan":true,"lanNetworks":"192.168.1.0/24",)"
                         R"("servers":["fra"],"serviceMode":false})")
              .arg(kDevice, on ? QStringLiteral("true") : QStringLiteral("false"));
    container->overrideWith(secureStorageProvider, std::make_shared<SecureStorage>(credentials));
    // Declared before the runner, whose channel is attached to one of its ends, so that it is
    // destroyed after it.
    InMemoryMessenger messenger;
    Runner runner(messenger.hostEnd(), state);
    container->overrideWith(runnerMessengerProvider, borrowMessenger(messenger.appEnd()));
    auto environment = std::make_shared<SharingEnvironment>();
    environment->tunnelExecutable = QString::fromUtf8(VESK_FAKE_TUNNEL_HELPER);
    // In the other states the path names a file this scene does not create, so no service program
    // is found there.
    environment->serviceExecutable = state == State::service
        ? serviceProgram(context.dataFolder)
        : QDir(context.dataFolder).filePath(QStringLiteral("none"));
    environment->deviceName = QStringLiteral("studio-pc");
    container->overrideWith(sharingEnvironmentProvider, environment);

    // Read only after the overrides, because the service is made once and would keep whatever it
    // was built with.
    std::shared_ptr<NetworkSharingService> sharing = container->read(networkSharingProvider);
    spinUntil([&] { return !sharing->loading(); }, 10000);
    // Each state has its own sign of being reached. Healthy and service both wait for one online
    // server, the only one configured; off has nothing to wait for.
    switch (state) {
    case State::healthy:
    case State::service:
        spinUntil([&] { return sharing->onlineCount() == 1; }, 15000);
        break;
    case State::failed:
        spinUntil([&] { return sharing->error().has_value(); }, 10000);
        break;
    case State::starting:
        spinUntil([&] { return sharing->stateFor(QStringLiteral("fra")) == SharingChannelState::connecting; }, 5000);
        break;
    case State::off:
        break;
    }

    QuorvelApp app(container);
    openAt(app, context, QStringLiteral("/settings"));
    if (auto *page = qobject_cast<SettingsScreen *>(app.outlet()->currentPage())) {
        spin(200);
        if (QWidget *card = page->findChild<QWidget *>(QStringLiteral("settings-section-sharing"))) {
            // The card may be nested, so its position is mapped to the scrolled content instead of
            // taken from y(), which is relative to its parent. A top of 640 scrolls to 628.
            const QPoint top = card->mapTo(page->scrollArea()->widget(), QPoint(0, 0));
            page->scrollArea()->verticalScrollBar()->setValue(top.y() - 12);
        }
    }
    spin(300);
    context.shooter.save(app, context.name(base));

    await(app.router()->go(QStringLiteral("/deployment")));
    app.outlet()->finishChange();
    if (auto *toggle = app.findChild<QAbstractButton *>(QStringLiteral("deployment-toggle-fra"))) {
        toggle->click();
    }
    spin(300);
    context.shooter.save(app, context.name(base + QStringLiteral("-server")));
    // The tunnels end before the scene's runner link goes.
    await(sharing->shutdown());
    // Work still under way after the shutdown is allowed to end before the container it belongs to
    // is disposed of.
    spinUntil([&] { return !sharing->refreshing() && !sharing->busy(); }, 10000);
    container->dispose();
}

// One scene runs all five states in turn. None depends on the one before, since each call builds
// its own container, credentials and runner.
const bool registered = registerScene(QStringLiteral("sharing"), [](SceneContext &context) {
    shoot(context, State::off, QStringLiteral("sharing-off"));
    shoot(context, State::starting, QStringLiteral("sharing-starting"));
    shoot(context, State::healthy, QStringLiteral("sharing-healthy"));
    shoot(context, State::failed, QStringLiteral("sharing-failed"));
    shoot(context, State::service, QStringLiteral("sharing-service"));
});

} // namespace
} // namespace vesk::shots
