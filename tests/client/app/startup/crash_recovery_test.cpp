// What a crash of the app leaves behind, with the real runner and app library in a fresh home folder and the
// stand-in as the core beside the program: the app connects by itself at start ("auto_connect_on_start" and a
// node on a loopback origin), is killed outright, and the next start must find the ports free, the system
// proxy restored and nothing of the old core still running.

#include "client/core/mihomo/core_config_file.h"
#include "client/core/mihomo/core_process_record.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/platform/runner_link.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"

#include "tests/support/origin_server.h"
#include "tests/support/run_task.h"
#include "tests/support/seeded_user_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

// A live process (a zombie waiting to be reaped has ended).
bool alive(qint64 pid)
{
    QFile stat(u"/proc/%1/stat"_s.arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray text = stat.readAll();
    const qsizetype close = text.lastIndexOf(')');
    return close > 0 && text.mid(close + 2, 1) != "Z";
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QThread::msleep(10);
    }
    return true;
}

mode_t modeOf(const QString &path)
{
    struct stat info { };
    EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return info.st_mode & 0777;
}

class CrashRecoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        ASSERT_TRUE(m_runtime.isValid());
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        m_previousMask = ::umask(022);

        // The program folder: the runner, its app library and assets, and the core beside them (the copy the app
        // trusts also when it runs with administrator rights).
        const QString binDir = qEnvironmentVariable("VESK_BIN_DIR");
        ASSERT_FALSE(binDir.isEmpty());
        m_install = m_home.filePath(u"install"_s);
        ASSERT_TRUE(QDir().mkpath(m_install));
        ASSERT_TRUE(QFile::copy(QDir(binDir).filePath(u"vesk"_s), installed(u"vesk"_s)));
        ASSERT_TRUE(QFile::link(QDir(binDir).filePath(u"data"_s), installed(u"data"_s)));
        ASSERT_TRUE(QFile::copy(QStringLiteral(STANDIN_CORE_PATH), installed(u"mihomo"_s)));
        for (const char *program : { "vesk", "mihomo" }) {
            QFile::setPermissions(
                installed(QString::fromLatin1(program)), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }

        m_mixedPort = test::freePort();
        do {
            m_apiPort = test::freePort();
        } while (m_apiPort == m_mixedPort);
        seedStore();
    }

    void TearDown() override
    {
        if (m_app) {
            m_app->kill();
            m_app->waitForFinished(10000);
        }
        for (const qint64 pid : m_detached) {
            if (alive(pid)) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
            }
        }
        ::umask(m_previousMask);
    }

    QString installed(const QString &name) const { return QDir(m_install).filePath(name); }
    QString appData(const QString &name) const { return m_home.filePath(u"data/Vesk/Vesk/"_s + name); }
    QString documents() const { return m_home.filePath(u"Documents"_s); }

    // The user's boxes as an earlier run left them: automatic connection on, one node chosen, fixed ports,
    // look-ups that never leave this machine.
    void seedStore()
    {
        ASSERT_EQ(test::seedUserStore(documents(), { m_mixedPort, m_apiPort, m_origin.port(), true, std::nullopt }), 1u);
    }

    void startApp()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, m_home.path());
        env.insert(u"XDG_DATA_HOME"_s, m_home.filePath(u"data"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"config"_s));
        env.insert(u"XDG_DOCUMENTS_DIR"_s, documents());
        env.insert(u"XDG_RUNTIME_DIR"_s, m_runtime.path());
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.remove(u"QUORVEL_MIHOMO_PATH"_s);
        m_logFrom = QFileInfo(logPath()).size();
        m_app = std::make_unique<QProcess>();
        m_app->setProcessEnvironment(env);
        m_app->setProgram(installed(u"vesk"_s));
        m_app->setStandardOutputFile(m_home.filePath(u"runner.out"_s), QIODevice::Append);
        m_app->setStandardErrorFile(m_home.filePath(u"runner.out"_s), QIODevice::Append);
        m_app->start();
        ASSERT_TRUE(m_app->waitForStarted(10000)) << m_app->errorString().toStdString();
    }

    // Ends the app the hard way: no shutdown step runs.
    void killApp()
    {
        ASSERT_TRUE(m_app);
        m_app->kill();
        ASSERT_TRUE(m_app->waitForFinished(10000));
        m_app.reset();
    }

    QString logPath() const { return appData(u"logs/connection.log"_s); }
    // The log written since the app was last started.
    QString runLog() const
    {
        QFile file(logPath());
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        if (file.size() >= m_logFrom) {
            file.seek(m_logFrom);
        }
        return QString::fromUtf8(file.readAll());
    }
    bool waitForLog(const QString &text, int timeoutMs = 60000) const
    {
        return waitFor([&] { return runLog().contains(text); }, timeoutMs);
    }
    // The core the running app started, from its "Core started pid=" line.
    qint64 corePid() const
    {
        static const QRegularExpression started(u"\\[mihomo\\] Core started pid=(\\d+)"_s);
        QRegularExpressionMatch last;
        for (auto it = started.globalMatch(runLog()); it.hasNext();) {
            last = it.next();
        }
        return last.hasMatch() ? last.captured(1).toLongLong() : 0;
    }

    // "ProxyServer" of the emulated Internet Settings when the proxy is switched on, else empty.
    static std::string systemProxyServer(const QString &hivePath)
    {
        QFile hive(hivePath);
        if (!hive.open(QIODevice::ReadOnly)) {
            return {};
        }
        const Json values = Json::parse(hive.readAll().toStdString(), nullptr, false);
        const Json settings = values.value("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", Json());
        if (!settings.is_object() || settings.value("ProxyEnable", Json()).value("data", Json()) != 1) {
            return {};
        }
        return settings.value("ProxyServer", Json()).value("data", std::string());
    }

    // A page of the loopback origin, fetched through the app's mixed port.
    std::string fetchThroughTheApp() const
    {
        httplib::Client client("127.0.0.1", m_origin.port());
        client.set_proxy("127.0.0.1", m_mixedPort);
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        const auto response = client.Get("/page");
        return response && response->status == 200 ? response->body : std::string();
    }

    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    test::OriginServer m_origin { "relayed through the core" };
    QString m_install;
    int m_mixedPort = 0;
    int m_apiPort = 0;
    mode_t m_previousMask = 022;
    qint64 m_logFrom = 0;
    std::unique_ptr<QProcess> m_app;
    std::vector<qint64> m_detached;
};

const QString kConnected = u"[INFO] [connection] connecting -> connected"_s;
// The start-up connection is over: the core runs and the system proxy points at it.
const QString kStartupConnected = u"[INFO] [startup] automatic connection completed"_s;

TEST_F(CrashRecoveryTest, AKilledAppTakesItsCoreAlongAndTheNextStartConnects)
{
    const QString registry = appData(u"registry/HKEY_CURRENT_USER.json"_s);
    qint64 slowestEndMs = 0;
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE(run);
        startApp();
        ASSERT_TRUE(waitForLog(kStartupConnected)) << runLog().toStdString();
        ASSERT_TRUE(runLog().contains(kConnected)) << runLog().toStdString();
        const qint64 core = corePid();
        ASSERT_GT(core, 0);
        ASSERT_TRUE(alive(core));
        EXPECT_EQ(fetchThroughTheApp(), m_origin.body());
        if (run > 1) {
            // What the killed run left was found and put right before this one connected.
            EXPECT_TRUE(runLog().contains(u"[INFO] [startup] Start-up recovery: restored the system proxy settings "
                                          "an earlier run left pointing at 127.0.0.1:%1"_s.arg(m_mixedPort)))
                << runLog().toStdString();
            EXPECT_TRUE(runLog().contains(u"[INFO] [startup] Start-up recovery: the core of an earlier run"_s));
        }
        if (run == 1) {
            // Every file of a real connection that holds a secret is the user's alone.
            QStringList secretFiles { appData(u"mihomo/config.yaml"_s), appData(u"mihomo/core-process.json"_s),
                registry };
            for (const QString &box : QDir(documents()).entryList({ u"*.sqlite*"_s }, QDir::Files)) {
                secretFiles << QDir(documents()).filePath(box);
            }
            ASSERT_GE(secretFiles.size(), 7);
            for (const QString &file : secretFiles) {
                EXPECT_EQ(modeOf(file), 0600u) << file.toStdString();
            }
        }

        killApp();
        // The system proxy stays pointing at the dead core until the next start puts it right.
        EXPECT_EQ(systemProxyServer(registry), "127.0.0.1:" + std::to_string(m_mixedPort));
        QElapsedTimer timer;
        timer.start();
        EXPECT_TRUE(waitFor([&] { return !alive(core); }, 10000)) << "the core outlived the app";
        slowestEndMs = std::max(slowestEndMs, timer.elapsed());
        if (alive(core)) {
            ::kill(static_cast<pid_t>(core), SIGKILL);
        }
    }
    std::printf("slowest end of a core after its app was killed: %lld ms\n", static_cast<long long>(slowestEndMs));
}

TEST_F(CrashRecoveryTest, ACoreLeftByAnEarlierRunIsStoppedBeforeTheAppConnects)
{
    // A core started the way the app starts it, on the app's own ports, recorded as the app records it.
    const QString folder = appData(u"mihomo"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    const Json config {
        { "mixed-port", m_mixedPort },
        { "bind-address", "127.0.0.1" },
        { "external-controller", "127.0.0.1:" + std::to_string(m_apiPort) },
        { "secret", "leftover" },
        { "proxies", Json::array() },
        { "proxy-groups", Json::array() },
        { "rules", Json::array({ "MATCH,DIRECT" }) },
    };
    const QString configFile = writeCoreConfigFile(folder, QByteArray::fromStdString(config.dump()));
    qint64 leftover = 0;
    QProcess launcher;
    launcher.setProgram(installed(u"mihomo"_s));
    launcher.setArguments({ u"-d"_s, folder, u"-f"_s, configFile });
    launcher.setWorkingDirectory(folder);
    launcher.setStandardOutputFile(QProcess::nullDevice());
    launcher.setStandardErrorFile(QProcess::nullDevice());
    ASSERT_TRUE(launcher.startDetached(&leftover));
    m_detached.push_back(leftover);
    saveCoreProcessRecord(CoreProcessRecord::of(leftover, installed(u"mihomo"_s), folder));
    ASSERT_TRUE(waitFor([&] { return !fetchThroughTheApp().empty(); }, 20000)) << "the leftover core relays";

    startApp();
    ASSERT_TRUE(waitForLog(kConnected)) << runLog().toStdString();
    const QString log = runLog();
    const qsizetype stopped = log.indexOf(
        u"[INFO] [startup] Start-up recovery: stopped a core left running by an earlier run pid=%1 "_s.arg(leftover));
    EXPECT_GE(stopped, 0) << log.toStdString();
    EXPECT_LT(stopped, log.indexOf(kConnected));
    EXPECT_FALSE(alive(leftover));
    EXPECT_EQ(fetchThroughTheApp(), m_origin.body());
    EXPECT_NE(corePid(), leftover);
}

TEST_F(CrashRecoveryTest, AStartupConnectionThatFailsSaysWhyInTheLog)
{
    const QString registry = appData(u"registry"_s);
    ASSERT_TRUE(QDir().mkpath(registry));
    QFile hive(QDir(registry).filePath(u"HKEY_CURRENT_USER.json"_s));
    ASSERT_TRUE(hive.open(QIODevice::WriteOnly));
    hive.write("{ damaged");
    hive.close();

    startApp();
    ASSERT_TRUE(waitForLog(u"[ERROR] [connection] Startup connection failed: "_s)) << runLog().toStdString();
    const QString log = runLog();
    const qsizetype line = log.indexOf(u"[ERROR] [connection] Startup connection failed: "_s);
    EXPECT_TRUE(log.mid(line, log.indexOf(u'\n', line) - line).contains(u"is damaged"_s)) << log.toStdString();
}

} // namespace
} // namespace vesk
