/*
 * Checks the providers behind the proxy listener settings against a real settings box in a
 * temporary folder. Writes to the box reach the settings provider as change signals, and the tests
 * count those signals as well as reading the state. The address loader and the binding check are
 * replaced through container overrides, which shows that failures reach the caller and that a
 * refresh recovers.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/connect/providers/listener_providers.h"
#include "tests/support/run_task.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

class ListenerProvidersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store = std::make_shared<BoxStore>(m_dir.path());
        m_box = runTask(m_store->openBox(u"settings"_s));
        // Makes this store the one the providers find, so it has to happen before a test reads a
        // provider from the container.
        setLocalStore(m_store);
    }

    void TearDown() override
    {
        // The container goes first, so its providers are gone before the store they listen to is
        // withdrawn and closed.
        m_container.dispose();
        setLocalStore(nullptr);
        // An error on closing is dropped, so that cleanup does not hide the result of the test
        // itself.
        try {
            runTask(m_store->close());
        } catch (...) { }
    }

    // Returns once the write has finished, which lets the tests check the signal count on the next
    // line.
    void put(const QString &key, Json value) { runTask(m_box->put(key, std::move(value))); }

    QTemporaryDir m_dir;
    std::shared_ptr<BoxStore> m_store;
    Box *m_box = nullptr;
    ProviderContainer m_container;
};

TEST_F(ListenerProvidersTest, SettingsStreamFollowsItsTwoKeys)
{
    auto settings = m_container.read(proxyListenerSettingsProvider);
    // The state holds data straight after the read, with nothing awaited, and an empty box gives
    // the default settings.
    ASSERT_TRUE(settings->state().hasData());
    EXPECT_EQ(settings->state().value(), ProxyListenerSettings {});

    QSignalSpy spy(settings.get(), &Notifier::changed);
    put(u"proxy_listeners_v1"_s, Json::object({ { "lanEnabled", true }, { "lanAddress", "192.168.1.20" } }));
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(settings->state().value(), (ProxyListenerSettings { true, u"192.168.1.20"_s }));

    // The mixed port emits the unchanged choice once more; other keys emit nothing.
    put(u"mihomo_mixed_port"_s, Json(17890));
    EXPECT_EQ(spy.count(), 2);
    EXPECT_EQ(settings->state().value(), (ProxyListenerSettings { true, u"192.168.1.20"_s }));
    put(u"kill_switch"_s, Json(true));
    EXPECT_EQ(spy.count(), 2);

    // A stored value of the wrong type is an error state, and a good one recovers.
    put(u"proxy_listeners_v1"_s, Json::object({ { "lanEnabled", "yes" } }));
    EXPECT_TRUE(settings->state().hasError());
    // A null value counts as no choice at all, so the state returns to the defaults and leaves the
    // error behind.
    put(u"proxy_listeners_v1"_s, Json());
    EXPECT_EQ(settings->state().value(), ProxyListenerSettings {});
}

TEST_F(ListenerProvidersTest, AddressesComeFromTheReplaceableLoader)
{
    // The counter is shared by pointer because the loader keeps its own copy of the lambda, and
    // the test still has to see the calls.
    auto calls = std::make_shared<int>(0);
    m_container.overrideWith(lanProxyAddressLoaderProvider,
        std::make_shared<LanProxyAddressLoader>(
            LanProxyAddressLoader { [calls]() -> QCoro::Task<std::vector<LanProxyAddress>> {
                ++*calls;
                if (*calls == 2) {
                    throw FormatError(u"listing failed"_s);
                }
                co_return std::vector<LanProxyAddress> { { u"10.0.0.%1"_s.arg(*calls), u"eth0"_s } };
            } }));
    auto addresses = m_container.read(lanProxyAddressesProvider);
    EXPECT_EQ(runTask(addresses->addresses()), (std::vector<LanProxyAddress> { { u"10.0.0.1"_s, u"eth0"_s } }));
    EXPECT_TRUE(addresses->state().hasData());
    EXPECT_EQ(*calls, 1);

    addresses->refresh();
    EXPECT_THROW(runTask(addresses->addresses()), FormatError);
    EXPECT_TRUE(addresses->state().hasError());

    addresses->refresh();
    EXPECT_EQ(runTask(addresses->addresses()).front().address, u"10.0.0.3"_s);
    EXPECT_EQ(*calls, 3);
}

TEST_F(ListenerProvidersTest, DefaultsAndReplacements)
{
    // The default loader lists this machine's LAN addresses.
    auto loader = m_container.read(lanProxyAddressLoaderProvider);
    // The list may be empty on a machine without a LAN, and the loop then checks nothing.
    for (const LanProxyAddress &address : runTask(loader->load())) {
        EXPECT_TRUE(ProxyListenerSettings::isLanAddress(address.address));
    }

    // A container of its own keeps the refusing check away from the default one that is used a few
    // lines below.
    ProviderContainer replaced;
    replaced.overrideWith(lanProxyBindingCheckProvider,
        std::make_shared<LanProxyBindingCheck>(LanProxyBindingCheck { [](QString, int) -> QCoro::Task<> {
            throw StateError(u"refused"_s);
            // Never reached, but it makes the lambda a coroutine, so the error travels in the task
            // and appears when the task is awaited.
            co_return;
        } }));
    EXPECT_THROW(runTask(replaced.read(lanProxyBindingCheckProvider)->check(u"192.168.1.20"_s, 7890)), StateError);
    // The default check really binds: loopback port 0 always can be.
    runTask(m_container.read(lanProxyBindingCheckProvider)->check(u"127.0.0.1"_s, 0));

    auto updating = m_container.read(proxyListenerUpdatingProvider);
    EXPECT_FALSE(updating->value());
    updating->setValue(true);
    // A second read returns the same shared state, so the value set through the first handle is
    // visible.
    EXPECT_TRUE(m_container.read(proxyListenerUpdatingProvider)->value());
}

} // namespace
} // namespace vesk
