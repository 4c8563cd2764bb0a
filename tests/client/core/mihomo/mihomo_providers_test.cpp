/*
 * Reads the core-control providers from a real ProviderContainer, with a settings box in a
 * temporary directory and a fake runner at the other end of the channels. The fixture overrides
 * only the storage and the messenger, so the secret, the controller client, the bridge, its state
 * mirror and the power keeper are built by the providers themselves. The tests then drive the
 * shared bridge with setState and look at what reaches the mirror and the runner.
 */
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/platform/power/network_power_keeper.h"
#include "client/platform/runner_link.h"
#include "client/platform/system_proxy.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

class ProvidersTest : public ::testing::Test {
protected:
    ProvidersTest()
        : m_store(std::make_unique<BoxStore>(m_dir.path()))
    {
        Box &settings = *test::runTask(m_store->openBox(QStringLiteral("settings")));
        Json port(4321);
        // The port has to be stored before a test reads the controller client, which is expected
        // to come up with 4321.
        test::runTask(settings.put(QStringLiteral("mihomo_api_port"), std::move(port)));
        m_container = std::make_shared<ProviderContainer>();
        m_container->overrideWith(appStorageProvider, std::make_shared<AppStorage>(settings));
        m_container->overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
    }
    ~ProvidersTest() override
    {
        // The container goes first because its AppStorage was built on a box of this store. One
        // test has disposed the container already, so dispose must accept a second call.
        m_container->dispose();
        test::runTask(m_store->close());
    }

    // Members are destroyed in reverse order: the container before the runner whose messenger it
    // borrows, and the directory after the store that has its files there.
    QTemporaryDir m_dir;
    std::unique_ptr<BoxStore> m_store;
    test::FakeRunner m_runner;
    std::shared_ptr<ProviderContainer> m_container;
};

TEST_F(ProvidersTest, OneSecretPerRunAndAClientForTheStoredPort)
{
    const QString secret = *m_container->read(mihomoControllerSecretProvider);
    EXPECT_EQ(secret.size(), 44);
    EXPECT_FALSE(secret.contains(QLatin1Char('+')) || secret.contains(QLatin1Char('/')));
    EXPECT_EQ(*m_container->read(mihomoControllerSecretProvider), secret);
    // A direct call makes a new value, so the equality above comes from the provider keeping its
    // secret, not from a constant.
    EXPECT_NE(generateControllerSecret(), secret);
    EXPECT_EQ(m_container->read(mihomoControllerApiProvider)->port(), 4321);
    EXPECT_EQ(m_container->read(mihomoBridgeProvider).get(), m_container->read(mihomoBridgeProvider).get());
    EXPECT_TRUE(std::dynamic_pointer_cast<WindowsSystemProxy>(m_container->read(systemProxyProvider)));
}

TEST_F(ProvidersTest, WatchersGetTheCurrentStateFirstThenEveryAssignment)
{
    std::shared_ptr<MihomoBridge> bridge = m_container->read(mihomoBridgeProvider);
    bridge->setState(MihomoState().copyWith({ .status = MihomoStatus::connected }));
    // The bridge is connected before the mirror is first read, so this value must come from the
    // state at creation, not from a change signal.
    std::shared_ptr<FeedMirror<MihomoState>> watch = m_container->read(mihomoStateProvider);
    EXPECT_EQ(watch->value().status(), MihomoStatus::connected);
    int changes = 0;
    QObject::connect(watch.get(), &Notifier::changed, watch.get(), [&changes] { ++changes; });
    // Assigning an equal state still notifies: this is change 1 and the disconnecting state below
    // is change 2.
    bridge->setState(bridge->state().value());
    bridge->setState(bridge->state().value().copyWith({ .status = MihomoStatus::disconnecting }));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(watch->value().status(), MihomoStatus::disconnecting);
    // A disposed mirror stops following while the bridge lives on, so the count stays at 2.
    watch->dispose();
    bridge->setState(MihomoState());
    EXPECT_EQ(changes, 2);
}

TEST_F(ProvidersTest, ThePowerKeeperFollowsTheBridgeAndReleasesAtDispose)
{
    std::shared_ptr<NetworkPowerKeeper> keeper = m_container->read(networkPowerProvider);
    std::shared_ptr<MihomoBridge> bridge = m_container->read(mihomoBridgeProvider);
    bridge->setState(MihomoState().copyWith({ .status = MihomoStatus::connecting }));
    test::runTask(keeper->idle());
    // The local pointer keeps the keeper alive past the container's dispose, so its release call
    // can still be awaited.
    m_container->dispose();
    test::runTask(keeper->idle());
    ASSERT_EQ(m_runner.powerCalls.size(), 2u);
    EXPECT_EQ(m_runner.powerCalls[0], (MethodCall { "setNeeded", true }));
    EXPECT_EQ(m_runner.powerCalls[1], (MethodCall { "setNeeded", false }));
}

} // namespace
} // namespace vesk
