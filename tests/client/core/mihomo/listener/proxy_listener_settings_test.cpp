/*
 * Pins how the LAN proxy setting is read from stored JSON, written back, copied and turned into
 * the listener part of a core configuration. Most tests are tables of input and expected result,
 * and each loop streams a row's name, text or dump into its failure so that the row can be found.
 * Reading forgives a stored value of the wrong overall shape but not a wrong type under a known
 * key, while configuration() throws for a setting it cannot use.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/listener/argument_error.h"
#include "client/core/mihomo/listener/proxy_listener_settings.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

TEST(ProxyListenerSettings, ReadsAnyStoredValue)
{
    struct Case {
        const char *name;
        Json stored;
        ProxyListenerSettings expected;
    };
    // A value that is not an object reads as the defaults, and so does a missing or null key. Each
    // key falls back on its own: `lanEnabled: true` alone gives true with an empty address.
    const Case cases[] = {
        { "null", Json(), {} },
        { "text", Json("lan"), {} },
        { "list", Json::array({ true, "10.0.0.2" }), {} },
        { "empty map", Json::object(), {} },
        { "both", Json::object({ { "lanEnabled", true }, { "lanAddress", "192.168.0.10" } }),
            { true, u"192.168.0.10"_s } },
        { "only switch", Json::object({ { "lanEnabled", true } }), { true, QString() } },
        { "only address", Json::object({ { "lanAddress", "10.1.2.3" } }), { false, u"10.1.2.3"_s } },
        { "null values", Json::object({ { "lanEnabled", nullptr }, { "lanAddress", nullptr } }), {} },
        { "other keys", Json::object({ { "lan", true } }), {} },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ProxyListenerSettings::fromJson(c.stored), c.expected) << c.name;
    }
}

TEST(ProxyListenerSettings, WrongTypesUnderItsKeysAreTypeErrors)
{
    // Nothing is converted: neither the text "true" nor the number 1 passes as a switch. The last
    // row has a valid switch, so a good first key must not hide a bad second one.
    const Json cases[] = {
        Json::object({ { "lanEnabled", "true" } }),
        Json::object({ { "lanEnabled", 1 } }),
        Json::object({ { "lanAddress", 19216801 } }),
        Json::object({ { "lanEnabled", true }, { "lanAddress", Json::array() } }),
    };
    for (const Json &stored : cases) {
        EXPECT_THROW(ProxyListenerSettings::fromJson(stored), TypeError) << stored.dump();
    }
}

TEST(ProxyListenerSettings, WritesItsTwoKeysInOrderAndReadsThemBack)
{
    const ProxyListenerSettings settings { true, u"192.168.1.20"_s };
    // Comparing the dumped text pins the key order as well as the values.
    EXPECT_EQ(settings.toJson().dump(), R"({"lanEnabled":true,"lanAddress":"192.168.1.20"})");
    EXPECT_EQ(ProxyListenerSettings {}.toJson().dump(), R"({"lanEnabled":false,"lanAddress":""})");
    EXPECT_EQ(ProxyListenerSettings::fromJson(settings.toJson()), settings);
}

TEST(ProxyListenerSettings, CopyWithKeepsTheAddressUnlessGiven)
{
    const ProxyListenerSettings settings { true, u"192.168.1.20"_s };
    EXPECT_EQ(settings.copyWith(false), (ProxyListenerSettings { false, u"192.168.1.20"_s }));
    EXPECT_EQ(settings.copyWith(true, u"10.0.0.2"_s), (ProxyListenerSettings { true, u"10.0.0.2"_s }));
}

TEST(ProxyListenerSettings, LanAddresses)
{
    const std::pair<const char *, bool> cases[] = {
        { "10.0.0.1", true },
        { "10.255.255.255", true },
        { "172.15.0.1", false },
        { "172.16.0.1", true },
        { "172.31.255.255", true },
        { "172.32.0.1", false },
        { "192.168.1.20", true },
        { "192.169.0.1", false },
        { "169.254.3.4", true },
        { "8.8.8.8", false },
        { "127.0.0.1", false },
        { "fe80::1", false },
        { "::ffff:192.168.1.1", false },
        { "", false },
        { "router.lan", false },
        { "192.168.1", false },
        { "192.168.1.256", false },
        { " 192.168.1.2", false },
        { "192.168.01.2", false },
        { "192.168.1.2.3", false },
    };
    for (const auto &[text, expected] : cases) {
        EXPECT_EQ(ProxyListenerSettings::isLanAddress(QString::fromUtf8(text)), expected) << text;
    }
}

TEST(ProxyListenerSettings, ListenerConfiguration)
{
    EXPECT_EQ(ProxyListenerSettings {}.configuration(7890).dump(),
        R"({"mixed-port":7890,"allow-lan":false,"bind-address":"127.0.0.1","listeners":[]})");
    // The address is kept but not used while the listener is off.
    EXPECT_EQ((ProxyListenerSettings { false, u"8.8.8.8"_s }.configuration(65535)["listeners"]), Json::array());
    // The main port stays on loopback with allow-lan false even when the listener is on. LAN
    // access comes from a separate entry that uses the same port number on the LAN address.
    EXPECT_EQ((ProxyListenerSettings { true, u"192.168.1.20"_s }).configuration(7890).dump(),
        R"({"mixed-port":7890,"allow-lan":false,"bind-address":"127.0.0.1","listeners":[)"
        R"({"name":"vesk-lan-proxy","type":"mixed","listen":"192.168.1.20","port":7890,"udp":true,"users":[]}]})");
}

TEST(ProxyListenerSettings, ListenerConfigurationErrors)
{
    struct Case {
        ProxyListenerSettings settings;
        qint64 port;
        const char *name;
        const char *message;
    };
    // Together with the 65535 that passes in the test above, these rows fix the upper port limit;
    // 0 is refused too. Text values are quoted in the message, numbers are not.
    const Case cases[] = {
        { {}, 0, "port", "Invalid argument (port): 0" },
        { {}, 65536, "port", "Invalid argument (port): 65536" },
        { { true, u"8.8.8.8"_s }, 7890, "lanAddress", "Invalid argument (lanAddress): \"8.8.8.8\"" },
        { { true, QString() }, 7890, "lanAddress", "Invalid argument (lanAddress): \"\"" },
        // The port is checked first.
        { { true, u"8.8.8.8"_s }, -1, "port", "Invalid argument (port): -1" },
    };
    for (const Case &c : cases) {
        try {
            c.settings.configuration(c.port);
            // Without this line a row that throws nothing would pass silently. It records the
            // failure and lets the remaining rows run.
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ArgumentError &error) {
            EXPECT_EQ(error.name(), QString::fromUtf8(c.name));
            EXPECT_EQ(error.message(), QString::fromUtf8(c.message));
        }
    }
}

} // namespace
} // namespace vesk
