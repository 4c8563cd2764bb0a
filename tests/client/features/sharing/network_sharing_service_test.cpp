// The sharing state through the app's own providers: networkSharingProvider builds it over the credential store,
// the deployment service and the runner link; tunnels run as the fake tunnel helper, and service mode drives the
// real vesk-sharing-service program (its Linux form).
#include "client/core/errors/app_exception.h"
#include "client/features/sharing/services/network_sharing_provider.h"
#include "sharing-service/records.h"
#include "tests/client/features/sharing/sharing_test_support.h"
#include "tests/sharing-service/private_install.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <optional>

namespace vesk::network_sharing {
namespace {

using test::kDeviceId;
using test::sharedServer;
using test::SharingScope;
using test::storedSharing;
using test::waitFor;

// Runs the sharing service against real child processes and checks its state, the stored record
// and the processes themselves. Each test builds a SharingScope from a list of servers and a
// stored record, and loaded() hands over the service once its settings are read. The scope's
// runner keeps the process id of each core the app starts and each on or off request, so tests can
// kill a core or count restarts. Passes run in the background, so most outcomes are polled with
// waitFor; where a check follows a finished task directly, the effect must be complete by then.
// The service-mode fixture adds an installed copy of the service program.
const QString kServer = QStringLiteral("srv-1");

// Runs the task to its end and turns an AppException into its message; other exceptions pass
// through and fail the test. The marker for success matches no expected message, so a call that
// should have been refused shows up clearly in the comparison.
template<typename T> QString failureOf(QCoro::Task<T> task)
{
    try {
        test::runTask(std::move(task));
    } catch (const AppException &error) {
        return error.message();
    }
    return QStringLiteral("<succeeded>");
}

// A killed process keeps its /proc entry as a zombie until its parent collects it, so an entry
// alone does not prove life. "812 (core) Z 1" counts as dead, "812 (core) S 1" as alive, and a
// missing file as dead.
bool alive(std::int64_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    return stat.open(QIODevice::ReadOnly) && !stat.readAll().contains(") Z");
}

class NetworkSharingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(records.isValid());
        // Child processes copy the environment when they start, so the folder has to be set before
        // a scope starts its first tunnel.
        qputenv("FAKE_TUNNEL_RECORD_DIR", records.path().toUtf8());
    }
    void TearDown() override { qunsetenv("FAKE_TUNNEL_RECORD_DIR"); }

    // The configuration the newest core was given.
    Json lastCoreConfig() const
    {
        // QDir::Time sorts the newest file first, so front() is the latest record. With no record,
        // or one that cannot be opened, the result is a null value.
        QDir dir(records.path());
        const QStringList names = dir.entryList({ QStringLiteral("*.json") }, QDir::Files, QDir::Time);
        if (names.isEmpty()) {
            return {};
        }
        QFile file(dir.filePath(names.front()));
        return file.open(QIODevice::ReadOnly) ? Json::parse(file.readAll().toStdString())["config"] : Json();
    }

    // The count must be exactly one, so this does not hold while a second server is online too;
    // tests with two servers look at onlineCount() themselves.
    bool onlineWith(const std::shared_ptr<NetworkSharingService> &sharing)
    {
        return sharing->stateFor(kServer) == SharingChannelState::online && sharing->canUse(kServer, kDeviceId)
            && sharing->onlineCount() == 1;
    }

    QTemporaryDir records;
};

// Takes one tunnel through a killed core, a changed network and a lost network. Entries in the
// runner's watched list stay after a core ends, so its size tells how many cores were started: 1,
// then 2 after the kill, then 3 after the network change.
TEST_F(NetworkSharingTest, TunnelRunsFailsAndRecovers)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(true, { kServer }));
    auto sharing = scope.loaded();
    EXPECT_TRUE(sharing->enabled());
    EXPECT_FALSE(sharing->serviceMode());
    ASSERT_TRUE(waitFor([&] { return onlineWith(sharing); })) << sharing->error().value_or(QString()).toStdString();
    EXPECT_EQ(sharing->interfaceName(), QStringLiteral("eth-test"));
    EXPECT_EQ(scope.runner.enables, std::vector<bool> { true });
    // The share belongs to this device, so another device id gets no access through the same
    // online tunnel.
    EXPECT_FALSE(sharing->canUse(kServer, QStringLiteral("another-device")));
    EXPECT_EQ(sharing->deviceName(), QStringLiteral("test-host"));

    // The core dies: the state says so at once (no usable tunnel), and the next pass starts a new one.
    ASSERT_EQ(scope.runner.watched.size(), 1u);
    const auto first = scope.runner.watched.front();
    // The spy is connected before the kill, otherwise a quick notification could be missed.
    QSignalSpy changed(sharing.get(), &Notifier::changed);
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(waitFor([&] { return !sharing->canUse(kServer, kDeviceId); }));
    EXPECT_EQ(sharing->onlineCount(), 0);
    EXPECT_GE(changed.count(), 1);
    // Both conditions are needed: the size shows that a new core was started, and onlineWith that
    // it became usable.
    ASSERT_TRUE(waitFor([&] { return onlineWith(sharing) && scope.runner.watched.size() == 2; }));
    EXPECT_FALSE(alive(first));

    // A new physical network restarts the tunnel; a failed probe alone does not.
    const auto second = scope.runner.watched.back();
    scope.runner.signature = QStringLiteral("eth-test|10.0.0.3");
    ASSERT_TRUE(waitFor([&] { return scope.runner.watched.size() == 3 && onlineWith(sharing); }));
    // The new tunnel may be online before the old process has gone, so the end of the old one is
    // waited for separately.
    EXPECT_TRUE(waitFor([&] { return !alive(second); }));

    // No network: the pass fails for every server and says why; the tunnels stop. It comes back by itself.
    const auto third = scope.runner.watched.back();
    // The signature stays as it was; just the availability changes, so the error below comes from
    // the missing network.
    scope.runner.networkUp = false;
    ASSERT_TRUE(waitFor([&] { return sharing->error().has_value(); }));
    EXPECT_EQ(*sharing->error(), QStringLiteral("No Ethernet or Wi-Fi connection is available"));
    EXPECT_EQ(sharing->stateFor(kServer), SharingChannelState::offline);
    EXPECT_TRUE(waitFor([&] { return !alive(third); }));
    scope.runner.networkUp = true;
    // Recovery must also clear the error, not merely bring the tunnel back.
    ASSERT_TRUE(waitFor([&] { return onlineWith(sharing) && !sharing->error(); }));
}

TEST_F(NetworkSharingTest, SwitchingSharingOffAndOnPersistsAndStopsTunnels)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(true, { kServer }));
    auto sharing = scope.loaded();
    ASSERT_TRUE(waitFor([&] { return onlineWith(sharing); }));
    const auto pid = scope.runner.watched.back();

    test::runTask(sharing->setEnabled(false));
    EXPECT_FALSE(sharing->enabled());
    EXPECT_EQ(sharing->stateFor(kServer), SharingChannelState::off);
    // No wait here: when setEnabled(false) finishes, the core must already have ended.
    EXPECT_FALSE(alive(pid));
    EXPECT_EQ(scope.runner.enables.back(), false);
    // The record is compared as text, so key order counts as well. The server list survives
    // switching off, which is why switching on again below brings srv-1 back without choosing it
    // anew.
    EXPECT_EQ(scope.storedRecord()->dump(),
        R"({"deviceId":")" + kDeviceId.toStdString()
            + R"(","enabled":false,"allowLan":false,"lanNetworks":"","servers":["srv-1"],"serviceMode":false})");

    test::runTask(sharing->setEnabled(true));
    EXPECT_TRUE((*scope.storedRecord())["enabled"].get<bool>());
    ASSERT_TRUE(waitFor([&] { return onlineWith(sharing); }));
}

TEST_F(NetworkSharingTest, AFailedWriteTurnsSharingOff)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(false, { kServer }));
    auto sharing = scope.loaded();
    // Set after loading, so the settings are read normally and the failure hits the write made by
    // setEnabled.
    scope.credentials->failWrites = true;
    try {
        test::runTask(sharing->setEnabled(true));
        ADD_FAILURE() << "the write failed";
    } catch (const CredentialStoreError &) { }
    EXPECT_FALSE(sharing->enabled());
    EXPECT_FALSE(sharing->busy());
    EXPECT_EQ(sharing->error().value_or(QString()), QStringLiteral("Network sharing failed. Please retry."));
    // Whatever was asked of the runner during the attempt, the last request must be off, in line
    // with enabled() above.
    EXPECT_EQ(scope.runner.enables.back(), false);
}

// Without a credential store sharing cannot know its settings: it says so, and refuses with the same words.
TEST_F(NetworkSharingTest, WithoutACredentialStoreSharingSaysSo)
{
    SharingScope scope({ sharedServer(kServer) });
    // Set before loaded(), so the very first read finds no store.
    scope.credentials->missing = true;
    auto sharing = scope.loaded();
    // The expected text is taken in the current language, the same way for the shown error and for
    // the refusal below.
    const QString notice = AppI18n::pickCurrent(credentialStoreUnavailableText());
    EXPECT_EQ(sharing->error().value_or(QString()), notice);
    EXPECT_FALSE(sharing->enabled());
    EXPECT_FALSE(sharing->serviceMode()) << "nothing is known of the service";
    try {
        test::runTask(sharing->setEnabled(true));
        ADD_FAILURE() << "sharing cannot be switched on";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), notice);
    }
}

// The app ends while the settings are still being read: the failed read finds the service disposed and asks
// nothing more of the runner, whose link goes with the app.
TEST_F(NetworkSharingTest, ALoadThatFailsAfterTheDisposeLeavesTheRunnerAlone)
{
    SharingScope scope({ sharedServer(kServer) });
    scope.credentials->missing = true;
    // sharing() returns the service while it is still reading, unlike loaded(), which waits; the
    // dispose has to fall inside that gap.
    auto sharing = scope.sharing();
    ASSERT_TRUE(sharing->loading());
    const std::size_t asked = scope.runner.enables.size();
    sharing->dispose();
    // Loading must come to an end after the dispose too; the count is compared only then, when the
    // failed read has run its course.
    ASSERT_TRUE(waitFor([&] { return !sharing->loading(); }));
    EXPECT_EQ(scope.runner.enables.size(), asked);
}

// Two kinds of bad record lead to different states. One from another device is ignored as if
// nothing were stored, and sharing stays usable; one that cannot be parsed is a fault that blocks
// changes.
TEST_F(NetworkSharingTest, StoredRecordsOfAnotherDeviceOrUnreadable)
{
    {
        QString foreign = storedSharing(true, { kServer });
        foreign.replace(kDeviceId, QStringLiteral("another-device"));
        SharingScope scope({ sharedServer(kServer) }, foreign);
        auto sharing = scope.loaded();
        EXPECT_FALSE(sharing->enabled());
        EXPECT_TRUE(sharing->servers().isEmpty());
        EXPECT_FALSE(sharing->serviceFault());
        test::runTask(sharing->setLanAccess(false, QStringLiteral(" 10.1.0.0/16 ")));
        EXPECT_EQ((*scope.storedRecord())["deviceId"], kDeviceId.toStdString()) << "overwritten by the next write";
        EXPECT_EQ((*scope.storedRecord())["lanNetworks"], "10.1.0.0/16");
    }
    {
        SharingScope scope({ sharedServer(kServer) }, QStringLiteral("{not json"));
        auto sharing = scope.loaded();
        EXPECT_TRUE(sharing->serviceFault());
        // With an unreadable record the mode is reported as service mode together with the fault,
        // and each of the three changes below is refused with the same text.
        EXPECT_TRUE(sharing->serviceMode());
        EXPECT_FALSE(sharing->enabled());
        EXPECT_EQ(
            sharing->error().value_or(QString()), QStringLiteral("The stored network sharing settings are unreadable"));
        const QString service = serviceErrorText();
        EXPECT_EQ(failureOf(sharing->setEnabled(true)), service);
        EXPECT_EQ(failureOf(sharing->setNodeEnabled(kServer, true)), service);
        EXPECT_EQ(failureOf(sharing->setLanAccess(false, QString())), service);
    }
}

TEST_F(NetworkSharingTest, LanAccess)
{
    SharingScope scope({ sharedServer(kServer) }, storedSharing(true, { kServer }));
    auto sharing = scope.loaded();
    ASSERT_TRUE(waitFor([&] { return onlineWith(sharing); }));

    EXPECT_EQ(failureOf(sharing->setLanAccess(true, QStringLiteral("8.8.8.0/24"))),
        QStringLiteral("Only private LAN subnets are allowed"));
    EXPECT_FALSE(sharing->allowLan());
    EXPECT_EQ(sharing->lanNetworks(), QString());

    // Allowing a subnet restarts the tunnel with that subnet routed to the physical network.
    const auto before = scope.runner.watched.size();
    test::runTask(sharing->setLanAccess(true, QStringLiteral("  192.168.8.7/24 ")));
    EXPECT_EQ(sharing->lanNetworks(), QStringLiteral("192.168.8.7/24"));
    ASSERT_TRUE(waitFor([&] { return scope.runner.watched.size() > before && onlineWith(sharing); }));
    // The rule is found by position, so adding or moving routing rules ahead of index 4 in the
    // core configuration means changing this index.
    EXPECT_EQ(lastCoreConfig()["routing"]["rules"][4]["ip"].dump(), R"(["192.168.8.7/24"])");

    // Turning it off accepts any text and stores it trimmed.
    test::runTask(sharing->setLanAccess(false, QStringLiteral(" not a subnet ")));
    EXPECT_EQ((*scope.storedRecord())["lanNetworks"], "not a subnet");
    EXPECT_FALSE((*scope.storedRecord())["allowLan"].get<bool>());
}

// Four cases in three servers: srv-1 has two shares of this device, srv-2 has a share of another
// device, and srv-3 is not in the stored server list. One tunnel may come out of this, for srv-1.
TEST_F(NetworkSharingTest, OneDescriptorPerServerAndOnlyConnectedOnes)
{
    auto twice = sharedServer(kServer);
    twice.networkShares.push_back(
        test::shareOf(kDeviceId, QStringLiteral("9d8c7b6a-1111-4222-8333-444455556666"), 24443));
    auto other = sharedServer(QStringLiteral("srv-2"));
    other.networkShares
        = { test::shareOf(QStringLiteral("someone-else"), QStringLiteral("1b2c3d4e-0000-4000-8000-000000000001")) };
    auto unconnected = sharedServer(QStringLiteral("srv-3"));
    SharingScope scope({ twice, other, unconnected }, storedSharing(false, { kServer, QStringLiteral("srv-2") }));
    auto sharing = scope.loaded();
    // The settings are built even though sharing is off, so no core has to run for this test.
    const Json settings = sharing->serviceSettings();
    ASSERT_EQ(settings["tunnels"].size(), 1u) << settings.dump();
    const Json &tunnel = settings["tunnels"][0];
    EXPECT_EQ(tunnel["id"], "srv-1");
    EXPECT_EQ(tunnel["uuid"], "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c") << "the first share of this device";
    // The port comes from the same share as the uuid above; 24443 would mean the second share had
    // been used.
    EXPECT_EQ(tunnel["port"], 443);
    EXPECT_EQ(tunnel["healthDomain"], kDeviceId.toStdString() + ".health.vesk.invalid");
    // srv-2 stays in the list of chosen servers although it has no tunnel, so the two lists can
    // differ in length.
    EXPECT_EQ(settings["servers"].dump(), R"(["srv-1","srv-2"])");
    // The service itself accepts what the app sends.
    auto parsed = sharing::settingsFromJson(sharing::Json::parse(settings.dump()), sharing::KeyPolicy::Strict);
    // A parse result alone is not enough: validate() returns a value when it objects to the
    // content, so an empty one is the pass.
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->validate().has_value());
}

TEST_F(NetworkSharingTest, ADeletedServerLeavesAndItsTunnelStops)
{
    SharingScope scope({ sharedServer(kServer), sharedServer(QStringLiteral("srv-2")) },
        storedSharing(true, { kServer, QStringLiteral("srv-2") }));
    auto sharing = scope.loaded();
    ASSERT_TRUE(waitFor([&] { return sharing->onlineCount() == 2; }));
    ASSERT_EQ(scope.runner.watched.size(), 2u);
    // A copy, because the runner's own list grows whenever another core starts.
    const std::vector<std::int64_t> cores = scope.runner.watched;

    // The stored server list is replaced and loaded again, so the sharing service learns of the
    // deletion through the deployment service rather than by a direct call.
    scope.credentials->values[QString::fromLatin1(SecureStorage::kDeploymentsKey)]
        = deployment::serversToStoredText({ sharedServer(kServer) });
    test::runTask(scope.deployments()->load());
    ASSERT_TRUE(waitFor([&] { return sharing->servers() == QStringList { kServer }; }));
    EXPECT_EQ((*scope.storedRecord())["servers"].dump(), R"(["srv-1"])");
    // Exactly one of the two original processes must survive: the deleted server's core ends, and
    // the other keeps running without a restart.
    EXPECT_TRUE(waitFor([&] { return std::count_if(cores.begin(), cores.end(), alive) == 1; }));
    EXPECT_EQ(sharing->onlineCount(), 1);

    // A connected server that lost this device's share is reported on its own.
    auto lost = sharedServer(kServer, false);
    scope.credentials->values[QString::fromLatin1(SecureStorage::kDeploymentsKey)]
        = deployment::serversToStoredText({ lost });
    test::runTask(scope.deployments()->load());
    // The problem is looked up per server with errorFor(), as it concerns this node and not the
    // whole pass.
    ASSERT_TRUE(waitFor([&] { return sharing->errorFor(kServer).has_value(); }));
    EXPECT_EQ(*sharing->errorFor(kServer), QStringLiteral("The tunnel configuration changed. Reconnect this node."));
    EXPECT_EQ(sharing->stateFor(kServer), SharingChannelState::offline);
}

TEST_F(NetworkSharingTest, RefusalsAndUsableLinks)
{
    SharingScope scope({ sharedServer(kServer, true, true) }, storedSharing(false, {}));
    auto sharing = scope.loaded();
    // Choosing a node does not switch sharing on by itself; with sharing off it is refused.
    EXPECT_EQ(failureOf(sharing->setNodeEnabled(kServer, true)), QStringLiteral("Enable local network sharing first"));
    // A usable link does not depend on sharing being on, while canUse() below does. The second
    // scope differs in the server's last argument, and there the answer is no.
    EXPECT_TRUE(sharing->hasUsableLocalSharingLink());
    EXPECT_FALSE(sharing->canUse(kServer, kDeviceId));

    SharingScope other({ sharedServer(kServer) }, storedSharing(false, {}));
    auto plain = other.loaded();
    EXPECT_FALSE(plain->hasUsableLocalSharingLink());
}

// ---- service mode with the real service program

class ServiceModeTest : public NetworkSharingTest {
protected:
    // A skip here leaves out the test body, but TearDown still runs, possibly with no install
    // made. The variables are set before a scope exists, so each program started later inherits
    // them.
    void SetUp() override
    {
        NetworkSharingTest::SetUp();
        if (::geteuid() != 0) {
            GTEST_SKIP() << "installing the service stand-in needs root";
        }
        ASSERT_TRUE(root.isValid());
        install.emplace(std::vector<std::string> { SHARING_SERVICE_PROGRAM, FAKE_TUNNEL_HELPER });
        ASSERT_TRUE(install->valid()) << install->error();
        // Service commands must go through the copied program, so its path is taken from the
        // install and not from the build folder.
        program = QString::fromStdString(install->path(SHARING_SERVICE_PROGRAM));
        setNetwork(true);
        qputenv("VESK_SHARING_ROOT", root.filePath(QStringLiteral("service")).toUtf8());
        qputenv("VESK_SHARE_PATH", QByteArray::fromStdString(install->path(FAKE_TUNNEL_HELPER)));
        qputenv("VESK_SHARING_FAKE_NETWORK", networkFile().toUtf8());
        qputenv("VESK_SHARING_CYCLE_MS", "400");
    }
    void TearDown() override
    {
        // The optional is empty after a skip. Removal has to come first: it needs the copied
        // program, which reset() discards, and the variables that point to this test's own service
        // folder, which are cleared after that.
        if (install && install->valid()) {
            // The detached service and its cores end with the removal.
            QProcess::execute(program, { QStringLiteral("admin-remove") });
        }
        install.reset();
        for (const char *name :
            { "VESK_SHARING_ROOT", "VESK_SHARE_PATH", "VESK_SHARING_FAKE_NETWORK", "VESK_SHARING_CYCLE_MS" }) {
            qunsetenv(name);
        }
        NetworkSharingTest::TearDown();
    }

    QString networkFile() const { return root.filePath(QStringLiteral("network.json")); }
    // No network is shown by the absence of the file. A new file is written under another name and
    // then renamed, so a reader cannot meet half of it. QFile::rename does not replace an existing
    // file, hence the removal just before, which leaves a short moment without one.
    void setNetwork(bool up)
    {
        if (!up) {
            QFile::remove(networkFile());
            return;
        }
        QFile file(networkFile() + QStringLiteral(".tmp"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"name":"eth-svc","signature":"eth-svc|1","ipv4":true,"ipv6":false})");
        file.close();
        QFile::remove(networkFile());
        ASSERT_TRUE(file.rename(networkFile()));
    }

    QTemporaryDir root;
    // The service installs only from folders that only root can change: the programs are copied to one.
    std::optional<sharing::testing::PrivateInstall> install;
    QString program;
};

// The two blocks stand for two runs of the app and depend on their order: the service installed in
// the first is still there when the second starts.
TEST_F(ServiceModeTest, TheAppFollowsTheService)
{
    {
        SharingScope scope({ sharedServer(kServer) }, storedSharing(true, { kServer }), program);
        auto sharing = scope.loaded();
        EXPECT_FALSE(sharing->serviceMode()) << "no service is installed";
        ASSERT_TRUE(waitFor([&] { return onlineWith(sharing); }));
        // Remembered before the switch, since the process has to be followed to its end
        // afterwards.
        const auto local = scope.runner.watched.back();

        // Switching to service mode installs the service, ends the app's own tunnel and hands the settings over.
        test::runTask(sharing->setServiceMode(true));
        EXPECT_TRUE(sharing->serviceMode());
        EXPECT_FALSE(sharing->serviceFault());
        EXPECT_TRUE(waitFor([&] { return !alive(local); }));
        ASSERT_TRUE(waitFor([&] { return onlineWith(sharing); }, 30000))
            << sharing->error().value_or(QString()).toStdString();
        // "eth-svc" comes from the service's network file, while the app's own runner reports
        // "eth-test", so the name shows whose state is on display.
        EXPECT_EQ(sharing->interfaceName(), QStringLiteral("eth-svc"));
        EXPECT_EQ(scope.runner.watched.size(), 1u) << "the service runs the tunnel, not the app";
        EXPECT_TRUE((*scope.storedRecord())["serviceMode"].get<bool>());

        // The service loses its network: the app shows the service's own reason, and follows it back.
        setNetwork(false);
        // The error has to travel from the service to the app, so the wait is given up to 30
        // seconds.
        ASSERT_TRUE(waitFor([&] { return sharing->error().has_value(); }, 30000));
        EXPECT_EQ(*sharing->error(), QStringLiteral("The background service has no physical network; retrying"));
        EXPECT_FALSE(sharing->canUse(kServer, kDeviceId));
        setNetwork(true);
        ASSERT_TRUE(waitFor([&] { return onlineWith(sharing) && !sharing->error(); }, 30000));

        // At exit nothing is sent: the service keeps the tunnel.
        test::runTask(sharing->shutdown());
    }
    {
        // Next start: the mode follows the installed service, whose settings are taken over.
        SharingScope scope({ sharedServer(kServer) }, storedSharing(false, {}), program);
        // The stored record of this run says off, with no servers. The enabled state and srv-1
        // below can therefore have come just from the installed service.
        auto sharing = scope.loaded();
        EXPECT_TRUE(sharing->serviceMode());
        EXPECT_TRUE(sharing->enabled()) << "adopted from the service";
        EXPECT_EQ(sharing->servers(), QStringList { kServer });
        ASSERT_TRUE(waitFor([&] { return onlineWith(sharing); }, 30000));

        // Back to local mode: the service goes, the app's own tunnel starts at the next pass.
        test::runTask(sharing->setServiceMode(false));
        EXPECT_FALSE(sharing->serviceMode());
        // onlineWith alone does not tell who runs the tunnel; an entry in this new scope's watched
        // list shows that the app started one itself.
        ASSERT_TRUE(waitFor([&] { return onlineWith(sharing) && !scope.runner.watched.empty(); }, 30000));
        QProcess status;
        // The program is asked directly, so the removal is confirmed without relying on what the
        // app believes.
        status.start(program, { QStringLiteral("status") });
        ASSERT_TRUE(status.waitForFinished(30000));
        EXPECT_TRUE(status.readAllStandardOutput().startsWith(R"({"installed":false)"));
    }
}

} // namespace
} // namespace vesk::network_sharing

namespace vesk::network_sharing {
namespace {

// As at start-up: the keeper's view of sharing exists before the sharing service, which joins it when made.
TEST_F(NetworkSharingTest, ThePowerKeeperSeesTheSharingState)
{
    test::SharingScope scope(
        { test::sharedServer(QStringLiteral("srv-1")) }, test::storedSharing(true, { QStringLiteral("srv-1") }));
    const std::shared_ptr<NetworkSharingActivity> activity = scope.container->read(networkSharingActivityProvider);
    // The stored record says on, but the view reports off until the sharing service has been made
    // and has read it.
    EXPECT_FALSE(activity->enabled());
    // Connected before the service is made, so the change caused by its joining is recorded.
    QSignalSpy changes(activity.get(), &Notifier::changed);
    auto sharing = scope.loaded();
    EXPECT_TRUE(activity->enabled());
    EXPECT_FALSE(changes.isEmpty());
    test::runTask(sharing->setEnabled(false));
    // Read straight after the task, so the view must already have followed when setEnabled(false)
    // returns.
    EXPECT_FALSE(activity->enabled());
}

} // namespace
} // namespace vesk::network_sharing
