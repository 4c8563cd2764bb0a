// Vesk started the way scripts/run starts it after its build (scripts/start-vesk over the built runner): with no
// mihomo anywhere the project's stand-in core is the core, and Connect reaches "connected" through it, as root and
// as a normal user, offscreen because there is no display. The fresh home holds one node on a loopback origin and
// "connect on start", which is how a start connects without a click.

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
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

constexpr uid_t kNobody = 65534;

bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

// Whether only root can change the file and every folder above it (the rule the app applies as root: a folder
// others may write to counts as root's alone with the sticky bit, as /tmp).
bool rootAlone(const QString &path)
{
    for (QString current = QFileInfo(path).canonicalFilePath(); !current.isEmpty();) {
        struct stat info { };
        if (::stat(QFile::encodeName(current).constData(), &info) != 0 || info.st_uid != 0) {
            return false;
        }
        const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) {
            return false;
        }
        if (current == u"/"_s) {
            return true;
        }
        current = QFileInfo(current).path();
    }
    return false;
}

QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

struct Row {
    const char *name;
    bool asRoot; // else as a normal user: "nobody" when the test runs as root, else the test's own user
    bool tun;
};

class RunScriptTest : public ::testing::TestWithParam<Row> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_home.isValid());
        m_build = QFileInfo(qEnvironmentVariable("VESK_BIN_DIR")).path();
        m_script = QDir(qEnvironmentVariable("VESK_SOURCE_DIR")).filePath(u"scripts/start-vesk"_s);
        ASSERT_TRUE(QFileInfo(m_build + u"/bin/vesk"_s).isExecutable()) << m_build.toStdString();
        ASSERT_TRUE(QFileInfo(m_script).isExecutable()) << m_script.toStdString();
        m_mixedPort = test::freePort();
        do {
            m_apiPort = test::freePort();
        } while (m_apiPort == m_mixedPort);
    }

    void TearDown() override
    {
        if (m_app && m_app->state() != QProcess::NotRunning) {
            m_app->kill();
            m_app->waitForFinished(10000);
        }
    }

    QString documents() const { return m_home.filePath(u"Documents"_s); }
    QString logPath() const { return m_home.filePath(u"data/Vesk/Vesk/logs/connection.log"_s); }

    // The boxes of a user who imported one node and asked to connect on start.
    void seedStore(bool tun)
    {
        ASSERT_EQ(test::seedUserStore(documents(), { m_mixedPort, m_apiPort, m_origin.port(), true, tun }), 1u);
    }

    // As root, a copy of the stand-in core that only root can change, for a build that lies where others may
    // write (below a home folder, say): in a folder of root's below the temporary folders. Empty when none of
    // them is root's alone.
    QString safeStandinCopy()
    {
        const QString original = m_build + u"/bin/standin-core"_s;
        for (const QString &base : { QDir::tempPath(), u"/var/tmp"_s, u"/tmp"_s }) {
            auto folder = std::make_unique<QTemporaryDir>(base + u"/vesk-core-XXXXXX"_s);
            const QString copy = folder->filePath(u"standin-core"_s);
            if (!folder->isValid() || !QFile::copy(original, copy)) {
                continue;
            }
            QFile::setPermissions(copy,
                QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup
                    | QFile::ReadOther | QFile::ExeOther);
            if (rootAlone(copy)) {
                m_coreFolder = std::move(folder);
                return copy;
            }
        }
        return {};
    }

    // scripts/start-vesk over the built runner, in the fresh home, with no display and no mihomo on PATH; no core
    // named unless `core` is given; as `user` when given (through setpriv, which keeps the environment and execs
    // the script).
    void start(std::optional<uid_t> user, const QString &core = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const QString &name : env.keys()) {
            if (name.startsWith(u"STANDIN_"_s)) {
                env.remove(name); // the stand-in as scripts/run gives it: measuring delays for real
            }
        }
        env.remove(u"QUORVEL_MIHOMO_PATH"_s);
        if (!core.isEmpty()) {
            env.insert(u"QUORVEL_MIHOMO_PATH"_s, core);
        }
        env.remove(u"DISPLAY"_s);
        env.remove(u"WAYLAND_DISPLAY"_s);
        env.remove(u"QT_QPA_PLATFORM"_s);
        env.insert(u"PATH"_s, u"/usr/local/bin:/usr/bin:/bin"_s);
        env.insert(u"HOME"_s, m_home.path());
        env.insert(u"XDG_DATA_HOME"_s, m_home.filePath(u"data"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, m_home.filePath(u"config"_s));
        env.insert(u"XDG_DOCUMENTS_DIR"_s, documents());
        env.insert(u"XDG_RUNTIME_DIR"_s, m_home.filePath(u"runtime"_s));
        QStringList command { m_script, m_build };
        if (user) {
            const QString id = QString::number(*user);
            command = QStringList { QStandardPaths::findExecutable(u"setpriv"_s), u"--reuid="_s + id,
                u"--regid="_s + id, u"--clear-groups"_s, u"--"_s }
                + command;
        }
        m_app = std::make_unique<QProcess>();
        m_app->setProcessEnvironment(env);
        m_app->setWorkingDirectory(m_home.path());
        m_app->setProgram(command.takeFirst());
        m_app->setArguments(command);
        m_app->setStandardOutputFile(m_home.filePath(u"run.out"_s));
        m_app->setStandardErrorFile(m_home.filePath(u"run.out"_s), QIODevice::Append);
        m_app->start();
        ASSERT_TRUE(m_app->waitForStarted(10000)) << m_app->errorString().toStdString();
    }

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
    test::OriginServer m_origin { "relayed by the stand-in core" };
    QString m_build;
    QString m_script;
    int m_mixedPort = 0;
    int m_apiPort = 0;
    std::unique_ptr<QProcess> m_app;
    std::unique_ptr<QTemporaryDir> m_coreFolder;
};

TEST_P(RunScriptTest, ConnectReachesConnectedWithTheStandInCore)
{
    const Row row = GetParam();
    const bool root = ::geteuid() == 0;
    if (row.asRoot && !root) {
        GTEST_SKIP() << "starting Vesk as root needs the test to run as root";
    }
    std::optional<uid_t> user;
    if (!row.asRoot && root) {
        // A normal user: "nobody", who must be able to reach the build.
        QProcess probe;
        probe.start(QStandardPaths::findExecutable(u"setpriv"_s),
            { u"--reuid=65534"_s, u"--regid=65534"_s, u"--clear-groups"_s, u"--"_s, u"test"_s, u"-x"_s,
                m_build + u"/bin/vesk"_s, u"-a"_s, u"-r"_s, m_build + u"/bin/data/app.so"_s, u"-a"_s, u"-x"_s,
                m_script });
        if (!probe.waitForFinished(10000) || probe.exitCode() != 0) {
            GTEST_SKIP() << "user nobody cannot run this build (setpriv missing or the folders are closed to it)";
        }
        user = kNobody;
    }
    seedStore(row.tun);
    ASSERT_TRUE(QDir().mkpath(m_home.filePath(u"runtime"_s)));
    QFile::setPermissions(m_home.filePath(u"runtime"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (user) {
        QProcess chown;
        chown.start(u"chown"_s, { u"-R"_s, u"65534:65534"_s, m_home.path() });
        ASSERT_TRUE(chown.waitForFinished(10000));
        ASSERT_EQ(chown.exitCode(), 0);
    }
    // As root the app runs only a core that nobody else can change; a build that lies where others may write
    // hands over a copy of the stand-in that only root can change, named as a user would name it.
    QString core = m_build + u"/bin/standin-core"_s;
    QString named;
    if (row.asRoot && !rootAlone(core)) {
        named = safeStandinCopy();
        ASSERT_FALSE(named.isEmpty()) << "no folder of root's alone for a copy of the stand-in core";
        core = named;
    }
    start(user, named);

    const auto log = [this] { return readFile(logPath()); };
    const QString connected = u"[INFO] [connection] connecting -> connected"_s;
    const bool reached
        = waitFor([&] { return log().contains(connected) || m_app->state() == QProcess::NotRunning; }, 90000)
        && log().contains(connected);
    const QString output = readFile(m_home.filePath(u"run.out"_s));
    ASSERT_TRUE(reached) << output.toStdString() << "\n" << log().toStdString();
    if (named.isEmpty()) {
        EXPECT_TRUE(output.contains(u"start-vesk: the core is the project's stand-in core: "_s + core))
            << output.toStdString();
        EXPECT_TRUE(output.contains(u"traffic straight to its destination"_s)) << output.toStdString();
    } else {
        EXPECT_TRUE(output.contains(u"start-vesk: the core is the mihomo named by QUORVEL_MIHOMO_PATH: "_s + core))
            << output.toStdString();
    }
    EXPECT_FALSE(output.contains(u"Vesk will refuse"_s)) << output.toStdString();

    // The core that runs is the stand-in, started by this app as the user it runs as.
    static const QRegularExpression started(u"\\[mihomo\\] Core started pid=(\\d+)"_s);
    const QRegularExpressionMatch match = started.match(log());
    ASSERT_TRUE(match.hasMatch()) << log().toStdString();
    const QString pid = match.captured(1);
    EXPECT_EQ(QFileInfo(u"/proc/%1/exe"_s.arg(pid)).canonicalFilePath(), QFileInfo(core).canonicalFilePath());
    struct stat process { };
    ASSERT_EQ(::stat(QFile::encodeName(u"/proc/%1"_s.arg(pid)).constData(), &process), 0);
    EXPECT_EQ(process.st_uid, user.value_or(::geteuid()));
    EXPECT_EQ(fetchThroughTheApp(), m_origin.body());

    if (row.tun) {
        // Linux records the guard's plan; the log says so, and nothing speaks of Windows or a Windows code.
        const QString plan = u"[INFO] [connection] TUN UDP protection: plan recorded, no kernel filter installed on "
                             "Linux: "_s;
        EXPECT_TRUE(waitFor([&] { return log().contains(plan); }, 10000)) << log().toStdString();
        EXPECT_TRUE(log().contains(u"adapter \"Vesk\""_s)) << log().toStdString();
        EXPECT_FALSE(log().contains(u"Windows UDP protection"_s)) << log().toStdString();
        EXPECT_FALSE(log().contains(u"UAC"_s)) << log().toStdString();
    }

    m_app->terminate();
    EXPECT_TRUE(m_app->waitForFinished(60000));
    EXPECT_TRUE(log().contains(u"[INFO] [shutdown] Shutdown after SIGTERM finished"_s)) << log().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Users, RunScriptTest,
    ::testing::Values(
        Row { "AsRoot", true, false }, Row { "AsANormalUser", false, false }, Row { "AsRootWithTun", true, true }),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

} // namespace
} // namespace vesk
