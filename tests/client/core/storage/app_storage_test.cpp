/*
 * Tests the typed settings layer that sits on a key-value box. Most cases write through one side
 * and look from the other: raw values put in the box are read through the getters, or setters run
 * and the stored JSON is compared. Setters return tasks, which runTask drives to their end.
 * Together the cases pin key names, defaults, type checks and the more lenient reading of the
 * front proxy map.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/storage/app_storage.h"
#include "tests/client/core/storage/storage_test_support.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// Opens the "settings" box for each test and builds the storage on top of it, so a test can use
// m_storage and m_box as two views of the same data. m_box is a plain pointer that the fixture
// does not delete. After reopen(), a test works with a newly opened box and a new AppStorage
// instead of these members.
class AppStorageTest : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_box = &open(u"settings"_s);
        m_storage = std::make_unique<AppStorage>(*m_box);
    }

    Box *m_box = nullptr;
    std::unique_ptr<AppStorage> m_storage;
};

// Ties a stored key to its default and its getter and setter, held as member pointers so that one
// loop can run them all.
struct BoolSetting {
    const char *key;
    bool fallback;
    bool (AppStorage::*read)() const;
    QCoro::Task<> (AppStorage::*write)(bool);
};

// A row added here is covered by both the defaults test and the reopen test. The fallback must
// equal the getter's real default, because the reopen test writes its opposite to tell a stored
// value from a default.
const BoolSetting kBoolSettings[] = {
    { "auto_check_update", true, &AppStorage::autoCheckUpdate, &AppStorage::setAutoCheckUpdate },
    { "auto_download_update", false, &AppStorage::autoDownloadUpdate, &AppStorage::setAutoDownloadUpdate },
    { "system_proxy_enabled", true, &AppStorage::systemProxyEnabled, &AppStorage::setSystemProxyEnabled },
    { "kill_switch", false, &AppStorage::killSwitch, &AppStorage::setKillSwitch },
    { "tun_enabled", false, &AppStorage::tunEnabled, &AppStorage::setTunEnabled },
    { "process_rules_enabled", false, &AppStorage::processRulesEnabled, &AppStorage::setProcessRulesEnabled },
    { "start_minimized", false, &AppStorage::startMinimized, &AppStorage::setStartMinimized },
    { "auto_connect_on_start", false, &AppStorage::autoConnectOnStart, &AppStorage::setAutoConnectOnStart },
    { "launch_at_startup", false, &AppStorage::launchAtStartup, &AppStorage::setLaunchAtStartup },
    { "floating_window_enabled", false, &AppStorage::floatingWindowEnabled, &AppStorage::setFloatingWindowEnabled },
    { "close_to_tray", true, &AppStorage::closeToTray, &AppStorage::setCloseToTray },
};

TEST_F(AppStorageTest, EmptyBoxGivesTheDefaults)
{
    AppStorage &s = *m_storage;
    for (const BoolSetting &setting : kBoolSettings) {
        EXPECT_EQ((s.*setting.read)(), setting.fallback) << setting.key;
    }
    EXPECT_EQ(s.proxyListeners(), ProxyListenerSettings {});
    EXPECT_EQ(s.mihomoApiPort(), 9090);
    EXPECT_EQ(s.mihomoMixedPort(), 7890);
    EXPECT_EQ(s.frontProxyNodeId(u"node:1"_s), std::nullopt);
    EXPECT_EQ(s.lastNodeId(), std::nullopt);
    EXPECT_EQ(s.lastPolicyId(), std::nullopt);
    EXPECT_EQ(s.lastNodeGroupId(), std::nullopt);
    EXPECT_EQ(s.locale(), u"system"_s);
    // Reading a default must not write it into the box.
    EXPECT_TRUE(m_box->keys().isEmpty());
}

TEST_F(AppStorageTest, SettersStoreUnderTheirKeysAndSurviveAReopen)
{
    AppStorage &s = *m_storage;
    for (const BoolSetting &setting : kBoolSettings) {
        // The task is kept and run only after the read, which shows that the getter doesn't depend
        // on the write having finished. It must still run before reopen(), or the value might not
        // be there to find.
        auto write = (s.*setting.write)(!setting.fallback);
        EXPECT_EQ((s.*setting.read)(), !setting.fallback) << setting.key; // visible before it is written
        runTask(std::move(write));
    }
    runTask(s.setMihomoMixedPort(17890));
    runTask(s.setLocale(u"zh"_s));
    runTask(s.setProxyListeners({ true, u"192.168.1.5"_s }));
    runTask(s.setLastNodeId(41));
    runTask(s.setLastNodeGroupId(7));

    reopen();
    AppStorage again(open(u"settings"_s));
    for (const BoolSetting &setting : kBoolSettings) {
        // Read from the raw box rather than the getter: a getter and setter sharing the same wrong
        // key would agree with each other and hide the mistake.
        EXPECT_EQ(again.box().get(QString::fromLatin1(setting.key)), Json(!setting.fallback)) << setting.key;
    }
    EXPECT_EQ(again.mihomoMixedPort(), 17890);
    EXPECT_EQ(again.locale(), u"zh"_s);
    EXPECT_EQ(again.proxyListeners(), (ProxyListenerSettings { true, u"192.168.1.5"_s }));
    // Pins the stored form itself, including the field names and their order.
    EXPECT_EQ(again.box().get(u"proxy_listeners_v1"_s)->dump(), R"({"lanEnabled":true,"lanAddress":"192.168.1.5"})");
    EXPECT_EQ(again.lastNodeId(), 41);
    EXPECT_EQ(again.lastNodeGroupId(), 7);
    EXPECT_EQ(again.mihomoApiPort(), 9090);
}

TEST_F(AppStorageTest, NullIdsRemoveTheirKey)
{
    AppStorage &s = *m_storage;
    // Zero is a real id here and differs from no id; only nullopt removes the key.
    runTask(s.setLastPolicyId(0));
    EXPECT_EQ(s.lastPolicyId(), 0);
    runTask(s.setLastPolicyId(std::nullopt));
    EXPECT_FALSE(m_box->contains(u"last_policy_id"_s));
    EXPECT_EQ(s.lastPolicyId(), std::nullopt);
}

TEST_F(AppStorageTest, ValuesOfAnotherTypeAreTypeErrorsAndStayStored)
{
    // 7890.0 is a whole number but stored as a float, so the integer getter rejects it. The last
    // entry is a proper map with a wrongly typed field, which is an error as well.
    runTask(m_box->putAll({ { u"kill_switch"_s, "yes" }, { u"mihomo_mixed_port"_s, 7890.0 },
        { u"mihomo_api_port"_s, "9090" }, { u"locale"_s, 1 }, { u"last_node_id"_s, "4" },
        { u"proxy_listeners_v1"_s, Json::object({ { "lanEnabled", "true" } }) } }));
    AppStorage &s = *m_storage;
    const std::vector<std::pair<const char *, std::function<void()>>> reads = {
        { "killSwitch", [&] { s.killSwitch(); } },
        { "mihomoMixedPort", [&] { s.mihomoMixedPort(); } },
        { "mihomoApiPort", [&] { s.mihomoApiPort(); } },
        { "locale", [&] { s.locale(); } },
        { "lastNodeId", [&] { s.lastNodeId(); } },
        { "proxyListeners", [&] { s.proxyListeners(); } },
    };
    for (const auto &[name, read] : reads) {
        EXPECT_THROW(read(), TypeError) << name;
    }
    // The message reads as English: "an integer", "a text".
    const auto messageOf = [](const std::function<void()> &read) {
        // A read that does not throw gives "no error", so the comparison below fails with a
        // readable text.
        try {
            read();
        } catch (const TypeError &error) {
            return error.message();
        }
        return u"no error"_s;
    };
    EXPECT_EQ(messageOf([&] { s.mihomoApiPort(); }), u"Setting \"mihomo_api_port\" holds a text, not an integer"_s);
    EXPECT_EQ(messageOf([&] { s.locale(); }), u"Setting \"locale\" holds an integer, not a text"_s);
    EXPECT_EQ(m_box->get(u"kill_switch"_s), Json("yes"));
    EXPECT_TRUE(m_box->get(u"mihomo_mixed_port"_s)->is_number_float());
}

TEST_F(AppStorageTest, ListenerSettingsThatAreNoMapReadAsDefaults)
{
    // A value that is no map at all falls back to the defaults, whereas a map with a field of the
    // wrong type throws, as in the test of other types above.
    runTask(m_box->put(u"proxy_listeners_v1"_s, "garbage"));
    EXPECT_EQ(m_storage->proxyListeners(), ProxyListenerSettings {});
}

TEST_F(AppStorageTest, RawGetChecksTheWantedType)
{
    runTask(m_box->putAll({ { u"flag"_s, true }, { u"count"_s, 3 }, { u"ratio"_s, 0.5 }, { u"name"_s, "n" },
        { u"items"_s, Json::array({ 1 }) }, { u"record"_s, Json::object({ { "a", 1 } }) },
        { u"nothing"_s, nullptr } }));
    AppStorage &s = *m_storage;
    EXPECT_EQ(s.get<bool>(u"flag"_s), true);
    EXPECT_EQ(s.get<qint64>(u"count"_s), 3);
    EXPECT_EQ(s.get<double>(u"ratio"_s), 0.5);
    EXPECT_EQ(s.get<QString>(u"name"_s), u"n"_s);
    // Lists and maps are asked for by kind and come back as Json, since no separate C++ type
    // stands for either.
    EXPECT_EQ(s.get(u"items"_s, AppStorage::ValueKind::List), Json::array({ 1 }));
    EXPECT_EQ(s.get(u"record"_s, AppStorage::ValueKind::Map), Json::object({ { "a", 1 } }));
    EXPECT_EQ(s.get<Json>(u"record"_s), Json::object({ { "a", 1 } }));
    EXPECT_EQ(s.get<QString>(u"absent"_s), std::nullopt);
    // A stored null reads the same as an absent key, not as a type error.
    EXPECT_EQ(s.get<QString>(u"nothing"_s), std::nullopt);

    EXPECT_THROW(s.get<bool>(u"name"_s), TypeError);
    // Numbers are not converted in either direction: 0.5 is no integer, and the integer 3 is no
    // double.
    EXPECT_THROW(s.get<qint64>(u"ratio"_s), TypeError);
    EXPECT_THROW(s.get<double>(u"count"_s), TypeError);
    EXPECT_THROW(s.get<QString>(u"flag"_s), TypeError);
    EXPECT_THROW(s.get(u"record"_s, AppStorage::ValueKind::List), TypeError);
    EXPECT_THROW(s.get(u"items"_s, AppStorage::ValueKind::Map), TypeError);

    runTask(s.remove(u"name"_s));
    EXPECT_FALSE(m_box->contains(u"name"_s));
}

TEST_F(AppStorageTest, FrontProxyEntriesAreReadAsNodeIds)
{
    Json map = Json::object();
    map["int"] = 12;
    map["real"] = 12.9;
    // Fractions are cut toward zero, so -3.7 gives -3; rounding down would give -4.
    map["negative_real"] = -3.7;
    map["text"] = "12";
    map["spaced"] = " 12 ";
    map["abc"] = "abc";
    map["null"] = nullptr;
    map["flag"] = true;
    // Too large for a 64-bit id, so the entry reads as none instead of being held to the limit.
    map["huge"] = 1e300;
    runTask(m_box->put(u"front_proxy_by_outbound"_s, map));

    const std::vector<std::pair<QString, std::optional<qint64>>> cases = {
        { u"int"_s, 12 },
        { u"real"_s, 12 },
        { u"negative_real"_s, -3 },
        { u"text"_s, 12 },
        { u"spaced"_s, 12 },
        { u"abc"_s, {} },
        { u"null"_s, {} },
        { u"flag"_s, {} },
        { u"huge"_s, {} },
        { u"missing"_s, {} },
    };
    for (const auto &[key, expected] : cases) {
        EXPECT_EQ(m_storage->frontProxyNodeId(key), expected) << key.toStdString();
    }

    runTask(m_box->put(u"front_proxy_by_outbound"_s, Json::array({ 1 })));
    EXPECT_EQ(m_storage->frontProxyNodeId(u"int"_s), std::nullopt);
}

TEST_F(AppStorageTest, SettingAFrontProxyRewritesTheMapInOrder)
{
    Json map = Json::object();
    map["group:2"] = 5.5;
    map["bad"] = "abc";
    map["node:1"] = "8";
    runTask(m_box->put(u"front_proxy_by_outbound"_s, map));

    // Setting one entry rewrites the whole map: "group:2" keeps its place and becomes 9, "bad" is
    // dropped because it gives no id, and the text "8" is stored as the number 8.
    runTask(m_storage->setFrontProxyNodeId(u"group:2"_s, 9));
    EXPECT_EQ(m_box->get(u"front_proxy_by_outbound"_s)->dump(), R"({"group:2":9,"node:1":8})");

    // Two calls left unawaited both take effect.
    auto first = m_storage->setFrontProxyNodeId(u"subscription:a"_s, 3);
    // The second call has to build on the first one's result. If both started from the same old
    // map, the later write would lose "subscription:a".
    auto second = m_storage->setFrontProxyNodeId(u"node:1"_s, std::nullopt);
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(m_box->get(u"front_proxy_by_outbound"_s)->dump(), R"({"group:2":9,"subscription:a":3})");
}

TEST_F(AppStorageTest, ClearingAFrontProxyOnAnEmptyBoxStoresAnEmptyMap)
{
    // Removing an entry that was never there still writes the key, so the box holds an empty map
    // rather than nothing.
    runTask(m_storage->setFrontProxyNodeId(u"node:1"_s, std::nullopt));
    EXPECT_EQ(m_box->get(u"front_proxy_by_outbound"_s), Json::object());
}

} // namespace
} // namespace vesk
