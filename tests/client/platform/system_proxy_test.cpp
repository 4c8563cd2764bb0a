/*
 * Checks how the system proxy is switched on, verified, restored and cleaned up at start-up, on a
 * registry kept in a temporary folder. enable() stores the user's three proxy values and the
 * server it set in VeskProxySession; disable() restores from that record, and so does
 * recoverStaleProxy() in a later run. What they do depends on whether ProxyServer still holds the
 * server that was set. Tests seed the values, run one or more proxies over the same settings and
 * read the values back. The last test probes a real local port.
 */
#include "client/core/diagnostics/connection_log.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/platform/json_file_registry.h"
#include "client/platform/system_proxy.h"

#include "tests/support/run_task.h"

#include <QTcpServer>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <memory>

namespace vesk {
namespace {

constexpr const char *kKey = RegistryProxySettings::kKey;
const Json kOurServer = Json("127.0.0.1:7890");

// A registry whose writes of one value fail, to see a failed enable roll back.
class FailingRegistry final : public platform::Registry {
public:
    explicit FailingRegistry(std::shared_ptr<platform::Registry> inner)
        : m_inner(std::move(inner))
    { }
    std::optional<platform::RegistryValue> read(
        platform::RegistryHive h, const std::string &k, const std::string &n) override
    {
        return m_inner->read(h, k, n);
    }
    void write(
        platform::RegistryHive h, const std::string &k, const std::string &n, const platform::RegistryValue &v) override
    {
        // Compares the value name alone, whatever the hive or key. Reads and removals are passed
        // on and do not fail.
        if (n == failName) {
            failName.clear(); // one failure: the rollback after it succeeds
            throw platform::RegistryError("access denied", 5);
        }
        m_inner->write(h, k, n, v);
    }
    void remove(platform::RegistryHive h, const std::string &k, const std::string &n) override
    {
        m_inner->remove(h, k, n);
    }

    // The next write of this value fails.
    std::string failName;

private:
    std::shared_ptr<platform::Registry> m_inner;
};

class SystemProxyTest : public ::testing::Test {
protected:
    SystemProxyTest()
        : m_registry(
            std::make_shared<FailingRegistry>(std::make_shared<platform::JsonFileRegistry>(m_dir.path().toStdString())))
        , m_settings(m_registry, [this] { ++m_notices; })
    { }

    // Every call gives a new proxy over the same settings, which is how a test plays a later run
    // of the app. The probe opens no connection: it answers with m_listening and notes the port,
    // so m_probedPort still at 0 means that nobody asked.
    std::unique_ptr<WindowsSystemProxy> makeProxy()
    {
        return std::make_unique<WindowsSystemProxy>(7890, m_settings, [this](int port) -> QCoro::Task<bool> {
            m_probedPort = port;
            co_return m_listening;
        });
    }
    // A null argument stands for an absent value, and value() gives null for it as well.
    void setUserSettings(const Json &enable, const Json &server, const Json &bypass)
    {
        m_settings.write("ProxyEnable", enable);
        m_settings.write("ProxyServer", server);
        m_settings.write("ProxyOverride", bypass);
    }
    Json value(const char *name) const { return m_settings.read(name); }

    // The start-up recovery lines of the app's log since the last call.
    QStringList takeRecoveryLines()
    {
        QStringList lines;
        // The log is shared by the whole process. Each call ends by recording a random marker, and
        // the next call collects only what follows it. The first call in a test has no marker yet
        // and may return lines of earlier tests, so tests make one call and drop its result before
        // the step they check.
        bool after = m_marker.isEmpty();
        for (const QString &line : ConnectionLog::instance().entries()) {
            if (!m_marker.isEmpty() && line.endsWith(m_marker)) {
                after = true;
            } else if (after && line.contains(QStringLiteral("Start-up recovery: "))) {
                // Cuts off the first word of the entry, so the expected texts can start at the
                // level, as in "[INFO] [startup] ...".
                lines << line.mid(line.indexOf(QLatin1Char(' ')) + 1);
            }
        }
        m_marker = QUuid::createUuid().toString();
        ConnectionLog::instance().record(QStringLiteral("INFO"), QStringLiteral("test"), m_marker);
        return lines;
    }

    // The order matters: the registry is built from the folder's path and the settings from the
    // registry. They are destroyed in reverse, so the folder goes last.
    QTemporaryDir m_dir;
    std::shared_ptr<FailingRegistry> m_registry;
    RegistryProxySettings m_settings;
    // Counts runs of the callback given to the settings. An enable() raises it by one however many
    // values it writes, and so does a disable() that restores something; a test's own write() does
    // not.
    int m_notices = 0;
    bool m_listening = false;
    int m_probedPort = 0;
    QString m_marker;
};

TEST_F(SystemProxyTest, EnableThenDisableRestoresTheUserSettings)
{
    setUserSettings(1, "corp.example:3128", "*.corp");
    auto proxy = makeProxy();
    test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    EXPECT_EQ(value("ProxyEnable"), 1);
    EXPECT_EQ(value("ProxyServer"), kOurServer);
    // The user's bypass list is replaced, not extended: "*.corp" is absent until disable() brings
    // it back.
    EXPECT_EQ(value("ProxyOverride"),
        "localhost;127.0.0.1;::1;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;169.254.0.0/16;<local>");
    // Both sides are parsed, so the order of keys and the spacing in the stored text do not
    // matter.
    EXPECT_EQ(Json::parse(value("VeskProxySession").get<std::string>()),
        Json::parse(R"({"server":"127.0.0.1:7890","previous":{"ProxyEnable":1,"ProxyServer":"corp.example:3128",)"
                    R"("ProxyOverride":"*.corp"}})"));
    EXPECT_EQ(m_notices, 1);
    EXPECT_NO_THROW(test::runTask(proxy->verifyApplied()));

    test::runTask(proxy->disable());
    EXPECT_EQ(value("ProxyEnable"), 1);
    EXPECT_EQ(value("ProxyServer"), "corp.example:3128");
    EXPECT_EQ(value("ProxyOverride"), "*.corp");
    EXPECT_TRUE(value("VeskProxySession").is_null());
    EXPECT_EQ(m_notices, 2);
    // Nothing of ours is left to check or restore.
    EXPECT_NO_THROW(test::runTask(proxy->verifyApplied()));
    // With the session record gone, a second disable() changes nothing and notifies nobody.
    test::runTask(proxy->disable());
    EXPECT_EQ(m_notices, 2);
}

TEST_F(SystemProxyTest, ConsecutiveEnablesKeepTheFirstPreviousValuesAndAbsentOnesComeBackAbsent)
{
    setUserSettings(0, nullptr, nullptr);
    auto proxy = makeProxy();
    test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    test::runTask(proxy->disable());
    EXPECT_EQ(value("ProxyEnable"), 0);
    EXPECT_TRUE(value("ProxyServer").is_null());
    EXPECT_TRUE(value("ProxyOverride").is_null());
}

TEST_F(SystemProxyTest, OurServerLeftWithoutASessionIsRestoredSwitchedOff)
{
    // The registry points at this app's server but there is no record of what was there before.
    // Saving ProxyEnable as found, 1, would leave the system on that server after disable(), so it
    // comes back as 0 with the server text kept.
    setUserSettings(1, kOurServer, nullptr);
    auto proxy = makeProxy();
    test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    test::runTask(proxy->disable());
    EXPECT_EQ(value("ProxyEnable"), 0);
    EXPECT_EQ(value("ProxyServer"), kOurServer);
}

TEST_F(SystemProxyTest, ProxySwitchedOffWhileConnectedStaysOffAfterRestore)
{
    setUserSettings(1, "corp.example:3128", "*.corp");
    auto proxy = makeProxy();
    test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    // The record says 1, but the user's later choice wins. The server and the bypass list still
    // come from the record.
    m_settings.write("ProxyEnable", 0);
    test::runTask(proxy->disable());
    EXPECT_EQ(value("ProxyEnable"), 0);
    EXPECT_EQ(value("ProxyServer"), "corp.example:3128");
    EXPECT_EQ(value("ProxyOverride"), "*.corp");
}

TEST_F(SystemProxyTest, AForeignServerIsNotRecoverableAndIsLeftInPlace)
{
    setUserSettings(0, nullptr, nullptr);
    auto proxy = makeProxy();
    test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    m_settings.write("ProxyServer", "other.vpn:8080");
    try {
        // Even with repair asked for, a server set by another program is reported and not
        // overwritten.
        test::runTask(proxy->verifyApplied(true));
        FAIL() << "no error";
    } catch (const ConnectionHealthException &error) {
        EXPECT_FALSE(error.recoverable());
        EXPECT_EQ(error.message(), QStringLiteral("系统代理已被其他程序修改，请关闭冲突的代理后重新连接"));
    }
    const int notices = m_notices;
    test::runTask(proxy->disable());
    EXPECT_EQ(value("ProxyServer"), "other.vpn:8080");
    // The value saved was 0, but ProxyEnable now serves the other program's server, so it stays 1.
    // Only the session record is removed, which is no change to announce.
    EXPECT_EQ(value("ProxyEnable"), 1);
    EXPECT_TRUE(value("VeskProxySession").is_null());
    EXPECT_EQ(m_notices, notices);
}

TEST_F(SystemProxyTest, LapsedValuesAreRecoverableAndRepairWritesThemAgain)
{
    auto proxy = makeProxy();
    test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890));
    // An empty server is a lost setting, not another program's, so the error is recoverable.
    // Without the argument verifyApplied() only reports; with true it writes the server and the
    // switch again.
    m_settings.write("ProxyServer", "");
    try {
        test::runTask(proxy->verifyApplied());
        FAIL() << "no error";
    } catch (const ConnectionHealthException &error) {
        EXPECT_TRUE(error.recoverable());
        EXPECT_EQ(error.message(), QStringLiteral("系统代理设置已失效"));
    }
    m_settings.write("ProxyEnable", 0);
    test::runTask(proxy->verifyApplied(true));
    EXPECT_EQ(value("ProxyServer"), kOurServer);
    EXPECT_EQ(value("ProxyEnable"), 1);
    EXPECT_NO_THROW(test::runTask(proxy->verifyApplied()));
}

TEST_F(SystemProxyTest, AFailedEnableRestoresWhatItStartedToChange)
{
    setUserSettings(1, "corp.example:3128", "*.corp");
    m_registry->failName = "ProxyOverride";
    auto proxy = makeProxy();
    // The caller still gets the registry error, after the values are back. appliedServer() must be
    // empty too, or the proxy would take itself for switched on.
    EXPECT_THROW(test::runTask(proxy->enable(QStringLiteral("127.0.0.1"), 7890)), platform::RegistryError);
    EXPECT_EQ(value("ProxyServer"), "corp.example:3128");
    EXPECT_EQ(value("ProxyEnable"), 1);
    EXPECT_TRUE(value("VeskProxySession").is_null());
    EXPECT_FALSE(proxy->appliedServer().has_value());
}

TEST_F(SystemProxyTest, RecoveryRestoresALeftSessionFromAnotherRun)
{
    setUserSettings(1, "corp.example:3128", "*.corp");
    // The temporary proxy is destroyed at the end of this statement without disable(). Its
    // destructor restores nothing, so the session record stays for the next run.
    test::runTask(makeProxy()->enable(QStringLiteral("127.0.0.1"), 7890)); // that run "crashes" here
    takeRecoveryLines();
    test::runTask(makeProxy()->recoverStaleProxy());
    EXPECT_EQ(value("ProxyServer"), "corp.example:3128");
    EXPECT_EQ(value("ProxyEnable"), 1);
    EXPECT_TRUE(value("VeskProxySession").is_null());
    // The record alone shows whose setting it is, so the port is not probed.
    EXPECT_EQ(m_probedPort, 0);
    EXPECT_EQ(takeRecoveryLines(),
        QStringList { QStringLiteral("[INFO] [startup] Start-up recovery: restored the system proxy settings an "
                                     "earlier run left pointing at 127.0.0.1:7890") });

    // The next start finds nothing; a session whose server another program replaced is only dropped.
    test::runTask(makeProxy()->recoverStaleProxy());
    EXPECT_EQ(takeRecoveryLines(),
        QStringList { QStringLiteral("[INFO] [startup] Start-up recovery: no system proxy left by an earlier run") });
    test::runTask(makeProxy()->enable(QStringLiteral("127.0.0.1"), 7890));
    // The record still names corp.example as the previous server; restoring that would overwrite
    // the newer choice.
    m_settings.write("ProxyServer", "other.example:8080");
    takeRecoveryLines();
    test::runTask(makeProxy()->recoverStaleProxy());
    EXPECT_EQ(value("ProxyServer"), "other.example:8080");
    EXPECT_TRUE(value("VeskProxySession").is_null());
    EXPECT_EQ(takeRecoveryLines(),
        QStringList { QStringLiteral("[INFO] [startup] Start-up recovery: the system proxy no longer points at "
                                     "127.0.0.1:7890, where an earlier run set it; left the current settings in "
                                     "place and removed the session record") });
}

TEST_F(SystemProxyTest, RecoverySwitchesOffAStaleLoopbackProxyOnlyWhenNothingListens)
{
    // There is no session record here, so the server text has to decide. The spaces and capitals
    // show that it is trimmed and that the host's case is ignored, while the stored text stays as
    // it was.
    setUserSettings(1, "  LocalHost:7890 ", "*.corp");
    m_listening = true;
    takeRecoveryLines();
    test::runTask(makeProxy()->recoverStaleProxy());
    EXPECT_EQ(m_probedPort, 7890);
    EXPECT_EQ(value("ProxyEnable"), 1);
    EXPECT_EQ(takeRecoveryLines(),
        QStringList { QStringLiteral("[INFO] [startup] Start-up recovery: the system proxy points at LocalHost:7890 "
                                     "and something answers there; left it on") });

    m_listening = false;
    // Same settings, but nothing answers now: the switch goes to 0, and the server and bypass list
    // are kept.
    test::runTask(makeProxy()->recoverStaleProxy());
    EXPECT_EQ(value("ProxyEnable"), 0);
    EXPECT_EQ(takeRecoveryLines(),
        QStringList { QStringLiteral("[INFO] [startup] Start-up recovery: switched off a system proxy left pointing "
                                     "at LocalHost:7890, where nothing answers") });
    EXPECT_EQ(value("ProxyServer"), "  LocalHost:7890 ");
    EXPECT_EQ(value("ProxyOverride"), "*.corp");

    // Another port or another host is not ours.
    for (const char *server : { "127.0.0.1:7891", "10.0.0.1:7890" }) {
        // m_listening is still false, so only the address can keep these on: the first has the
        // wrong port, the second is not a loopback host.
        setUserSettings(1, server, nullptr);
        test::runTask(makeProxy()->recoverStaleProxy());
        EXPECT_EQ(value("ProxyEnable"), 1) << server;
    }
}

TEST(SystemProxyListener, ProbesLoopbackPorts)
{
    QTcpServer server;
    // Port 0 lets the system pick a free port. The same port is probed again after closing, so the
    // two answers differ only by the listener.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    const int port = server.serverPort();
    EXPECT_TRUE(test::runTask(WindowsSystemProxy::hasListener(port)));
    server.close();
    EXPECT_FALSE(test::runTask(WindowsSystemProxy::hasListener(port)));
}

} // namespace
} // namespace vesk
