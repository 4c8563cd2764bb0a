/*
 * Tests the checks that read the core's log and its running TUN settings. From log text they
 * decide whether the expected listeners are up, turn the newest startup failure into a message for
 * the user, and extract the address that was already taken. The TUN check compares requested with
 * running settings. The messages depend on the active language, which is global, so the test sets
 * it before each group of expectations.
 */
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/state/core_checks.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

// Both lines end with a newline so that they can be joined into one log.
const QString kRest = QStringLiteral("RESTful API listening at: 127.0.0.1:9090\n");
const QString kMixed = QStringLiteral("Mixed(http+socks) proxy listening at: 127.0.0.1:7890\n");

TEST(CoreListenersReady, NeedsTheMixedLineOnlyForANonZeroPort)
{
    // A port of 0, null or no port at all means that no mixed listener is expected, so the
    // controller line is enough.
    EXPECT_TRUE(coreListenersReady(QStringLiteral(R"({"mixed-port": 0})"), kRest));
    EXPECT_TRUE(coreListenersReady(QStringLiteral(R"({"mixed-port": null})"), kRest));
    EXPECT_TRUE(coreListenersReady(QStringLiteral("{}"), kRest));
    EXPECT_FALSE(coreListenersReady(QStringLiteral(R"({"mixed-port": 7890})"), kRest));
    EXPECT_TRUE(coreListenersReady(QStringLiteral(R"({"mixed-port": 7890})"), kRest + kMixed));
    // The controller line is required even when no mixed port is set; the mixed line does not
    // stand in for it.
    EXPECT_FALSE(coreListenersReady(QStringLiteral(R"({"mixed-port": 0})"), kMixed));
}

TEST(CoreListenersReady, RejectsWhatIsNotAConfiguration)
{
    // Text that is not JSON is a format error, while valid JSON of the wrong shape or with a port
    // as text is a type error.
    EXPECT_THROW(coreListenersReady(QStringLiteral("mixed-port: 1"), kRest), FormatError);
    EXPECT_THROW(coreListenersReady(QStringLiteral("[1]"), kRest), TypeError);
    EXPECT_THROW(coreListenersReady(QStringLiteral(R"({"mixed-port": "7890"})"), kRest), TypeError);
}

TEST(CoreListenerStartupError, FindsTheNewestFailure)
{
    AppI18n::setActiveLanguage(QStringLiteral("en"));
    const QString bind = QStringLiteral("level=error msg=\"Start Mixed(http+socks) server error: listen tcp "
                                        "127.0.0.1:7890: bind: address already in use\"");
    // The failure sits between unrelated lines, so the search has to look past the last line of
    // the log.
    EXPECT_EQ(coreListenerStartupError(QStringLiteral("a\n") + bind + QStringLiteral("\nb")),
        QStringLiteral("Local proxy port 127.0.0.1:7890 is already in use. Close the previous Vesk instance or the "
                       "program using this port and retry."));
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    EXPECT_EQ(coreListenerStartupError(bind),
        QStringLiteral("本地代理端口 127.0.0.1:7890被占用。请退出旧版 Vesk 或占用该端口的程序后重试。"));
    // One sentence, so the table languages translate it whole, with the address where their row puts it.
    AppI18n::setActiveLanguage(QStringLiteral("de"));
    EXPECT_EQ(coreListenerStartupError(bind),
        QStringLiteral("Der lokale Proxy-Port 127.0.0.1:7890 ist bereits belegt. Schließe die vorherige Vesk-Instanz "
                       "oder das Programm, das diesen Port nutzt, und versuche es erneut."));
    // Back to English, since the sentences expected below are English.
    AppI18n::setActiveLanguage(QStringLiteral("en"));

    // A failure other than a taken port comes back word for word. Being the later line, it wins
    // over the bind failure; in the reverse order below, the bind failure wins.
    const QString other = QStringLiteral("External controller listen error: permission denied");
    EXPECT_EQ(coreListenerStartupError(bind + QStringLiteral("\n") + other), other);
    EXPECT_EQ(coreListenerStartupError(other + QStringLiteral("\n") + bind)
                  .value_or(QString())
                  .contains(QStringLiteral("127.0.0.1:7890")),
        true);
    // Without a failure line there is no message at all, not an empty one.
    EXPECT_EQ(coreListenerStartupError(QStringLiteral("all fine\nstill fine")), std::nullopt);
    // A bind failure whose address cannot be read still names the problem, without an address.
    EXPECT_EQ(coreListenerStartupError(QStringLiteral("server error: address already in use")),
        QStringLiteral("Local proxy port is already in use. Close the previous Vesk instance or the program using "
                       "this port and retry."));
}

TEST(CoreListenerTakenAddress, NamesTheAddressOfTheNewestBindFailureOnly)
{
    struct Case {
        const char *log;
        std::optional<QString> address;
    };
    // The address keeps its port, and an IPv6 host keeps its brackets. A failure without a
    // readable address gives none, and neither does a line that reports a listener as started,
    // although it contains one.
    const Case cases[] = {
        { "level=error msg=\"Start HTTP[vesk-speed-test] server error: listen tcp 127.0.0.1:41011: bind: address "
          "already in use\"",
            QStringLiteral("127.0.0.1:41011") },
        // The real core's words on Windows.
        { "Start Mixed(http+socks) server error: listen tcp 127.0.0.1:7890: bind: Only one usage of each socket "
          "address (protocol/network address/port) is normally permitted.",
            QStringLiteral("127.0.0.1:7890") },
        { "Start SOCKS5[lan] server error: listen tcp [::1]:1080: bind: address already in use\nlater line",
            QStringLiteral("[::1]:1080") },
        // The newest failure counts: here it is no bind failure.
        { "server error: listen tcp 127.0.0.1:1: bind: address already in use\nExternal controller listen "
          "error: permission denied",
            std::nullopt },
        { "server error: address already in use", std::nullopt },
        { "Mixed(http+socks) proxy listening at: 127.0.0.1:7890", std::nullopt },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(coreListenerTakenAddress(QString::fromUtf8(c.log)), c.address) << c.log;
    }
}

TEST(TunRuntimeMatches, Table)
{
    struct Case {
        const char *requested;
        const char *running;
        bool matches;
    };
    // With TUN not requested, only a running TUN is a mismatch, so {} matches null. With it
    // requested, the named options must agree, and an option missing on the running side counts as
    // off: "strict-route": false still matches, but a requested device does not. In the last row
    // "yes" is not the boolean true, so it counts as not enabled and matches a stopped TUN.
    const Case cases[] = {
        { "{}", "null", true },
        { R"({"enable": true})", "null", false },
        { R"({"enable": false})", R"({"enable": true})", false },
        { R"({"enable": true, "strict-route": false})", R"({"enable": true})", true },
        { R"({"enable": true, "device": "Vesk"})", R"({"enable": true, "device": "Other"})", false },
        { R"({"enable": true, "device": "Vesk"})", R"({"enable": true})", false },
        { R"({"enable": true, "device": "Vesk", "auto-route": true})",
            R"({"enable": true, "device": "Vesk", "auto-route": true})", true },
        { R"({"enable": "yes"})", R"({"enable": false})", true },
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tunRuntimeMatches(Json::parse(c.requested), Json::parse(c.running)), c.matches)
            << c.requested << " vs " << c.running;
    }
}

} // namespace
} // namespace vesk
