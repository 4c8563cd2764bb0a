/*
 * Pins down how the listener settings are read from stored JSON and written back. Reading is
 * lenient about the value as a whole and about missing or null keys, but strict about the type of
 * a key that is present.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/proxy_listener_settings.h"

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
    // A stored value that is not an object gives the defaults, switch off and address empty. Each
    // key falls back on its own, and unknown keys are ignored.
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
    // Nothing is converted: neither "true" nor 1 passes for a boolean. In the last row the valid
    // switch does not save the bad address, so no half-read settings come back.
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
    // Comparing the text also fixes the key order, which is not alphabetical; a JSON type that
    // sorts its keys would fail here.
    EXPECT_EQ(settings.toJson().dump(), R"({"lanEnabled":true,"lanAddress":"192.168.1.20"})");
    // Defaults are written out in full, not left out.
    EXPECT_EQ(ProxyListenerSettings {}.toJson().dump(), R"({"lanEnabled":false,"lanAddress":""})");
    EXPECT_EQ(ProxyListenerSettings::fromJson(settings.toJson()), settings);
}

} // namespace
} // namespace vesk
