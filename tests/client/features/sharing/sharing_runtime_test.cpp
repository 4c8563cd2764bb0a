// The in-app runtime against the fake tunnel helper: the core's start, its health server and probe, stop, the
// runner calls, and the control forward.
#include "client/core/errors/app_exception.h"
#include "client/features/sharing/services/sharing_runtime.h"
#include "tests/client/features/sharing/sharing_test_support.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

namespace vesk::network_sharing {
namespace {

using test::FakeSharingRunner;

// Runs the real SharingRuntime with a helper program in place of the tunnel core. The helper is
// steered by environment variables and leaves a JSON record of how it was started; the fake runner
// notes the process ids it is told to watch.
class SharingRuntimeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(records.isValid());
        qputenv("FAKE_TUNNEL_RECORD_DIR", records.path().toUtf8());
        // A mode set outside the tests must not choose the helper's behaviour.
        qunsetenv("FAKE_TUNNEL_MODE");
        // The tunnel must not inherit the app's proxy settings.
        qputenv("HTTPS_PROXY", "http://127.0.0.1:9");
        // One upper-case and one lower-case name, since programs read either spelling.
        qputenv("all_proxy", "socks5://127.0.0.1:9");
    }
    void TearDown() override
    {
        for (const char *name : { "FAKE_TUNNEL_RECORD_DIR", "FAKE_TUNNEL_MODE", "HTTPS_PROXY", "all_proxy" }) {
            qunsetenv(name);
        }
    }

    // Starts a tunnel with the helper in the given mode. The mode has to be set before the runtime
    // launches the process, because a child receives a copy of the environment at its start. The
    // network has IPv4 only and no LAN subnets are allowed.
    std::shared_ptr<SharingTunnel> start(const char *mode = "relay")
    {
        qputenv("FAKE_TUNNEL_MODE", mode);
        const auto server = test::sharedServer(QStringLiteral("srv-1"));
        const SharingNetwork network { QStringLiteral("eth-test"), QStringLiteral("sig"), true, false };
        return test::runTask(runtime.start(server, server.networkShares.front(), network, {}));
    }

    // The records the helper wrote, one per started core.
    std::vector<Json> coreRecords() const
    {
        // Reads the directory afresh on each call, so it can be polled. The entries come sorted by
        // file name, which says nothing about the order in which the cores started.
        std::vector<Json> found;
        for (const QString &name : QDir(records.path()).entryList({ QStringLiteral("*.json") }, QDir::Files)) {
            QFile file(records.filePath(name));
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray text = file.readAll();
                // The file may exist before the helper has written to it; parsing empty text would
                // throw in the middle of a wait.
                if (!text.isEmpty()) {
                    found.push_back(Json::parse(text.toStdString()));
                }
            }
        }
        return found;
    }

    // Members are destroyed in reverse order, so the runtime goes before the fake runner and the
    // messenger it talks through.
    QTemporaryDir records;
    InMemoryMessenger messenger;
    FakeSharingRunner runner { messenger.hostEnd() };
    SharingRuntime runtime { QString::fromUtf8(FAKE_TUNNEL_HELPER), borrowMessenger(messenger.appEnd()) };
};

// A raw HTTP exchange with a loopback port; the event loop keeps running, since the server lives on it.
QByteArray exchange(quint16 port, const QByteArray &request)
{
    QTcpSocket socket;
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::connected, &socket, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    socket.connectToHost(QHostAddress::LocalHost, port);
    // The answer is complete when the server closes the connection. A refused connection ends in
    // the same state with nothing received, so an empty result can mean a closed port; after five
    // seconds whatever has arrived is returned.
    test::waitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000);
    return answer;
}

TEST_F(SharingRuntimeTest, TunnelRunsProbesAndStops)
{
    auto tunnel = start();
    ASSERT_TRUE(tunnel->running());
    // The helper is a separate process and writes its record some time after start() returns.
    EXPECT_TRUE(test::waitFor([&] { return coreRecords().size() == 1; }));
    EXPECT_TRUE(test::runTask(tunnel->probe()));

    // The core got "run -c stdin:", its configuration on standard input, no proxy variables, and the runner holds it.
    const Json record = coreRecords().front();
    EXPECT_EQ(record["arguments"].dump(), R"(["run","-c","stdin:"])");
    const auto environment = record["environment"].get<std::vector<std::string>>();
    // Each variable must be present with an empty value, which is why the whole entry "NAME=" is
    // looked for. SetUp gave two of them real values, so those were demonstrably replaced.
    for (const char *name :
        { "HTTP_PROXY=", "HTTPS_PROXY=", "ALL_PROXY=", "http_proxy=", "https_proxy=", "all_proxy=" }) {
        EXPECT_NE(std::find(environment.begin(), environment.end(), std::string(name)), environment.end()) << name;
    }
    ASSERT_EQ(runner.watched.size(), 1u);
    EXPECT_EQ(record["config"]["inbounds"][0]["tag"], "probe-local");

    // The health server answers the token only to a GET of "/<share uuid>".
    const std::string redirect = record["config"]["outbounds"][3]["settings"]["redirect"];
    const quint16 healthPort = quint16(std::stoi(redirect.substr(redirect.rfind(':') + 1)));
    // The uuid of the share that sharedServer() puts on the server.
    const QByteArray uuid = "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c";
    const QByteArray good = exchange(healthPort, "GET /" + uuid + " HTTP/1.1\r\nhost: anything\r\n\r\n");
    EXPECT_TRUE(good.startsWith("HTTP/1.1 200")) << good.toStdString();
    EXPECT_TRUE(good.contains("cache-control: no-store"));
    // No uuid, the uuid of something else, and the right path with the wrong method.
    for (const QByteArray &request : { QByteArray("GET / HTTP/1.1\r\n\r\n"),
             QByteArray("GET /4a2d3b0f-6c8e-4f32-8b1d-8e6f4c2a3b7d HTTP/1.1\r\n\r\n"),
             QByteArray("POST /" + uuid + " HTTP/1.1\r\ncontent-length: 0\r\n\r\n") }) {
        EXPECT_TRUE(exchange(healthPort, request).startsWith("HTTP/1.1 404")) << request.toStdString();
    }

    // After stop, a probe must report false instead of throwing, and both the health server and
    // the core process must be gone.
    test::runTask(tunnel->stop());
    EXPECT_FALSE(tunnel->running());
    EXPECT_FALSE(test::runTask(tunnel->probe()));
    EXPECT_TRUE(exchange(healthPort, "GET /" + uuid + " HTTP/1.1\r\n\r\n").isEmpty()) << "the health server is closed";
    const auto pid = runner.watched.front();
    // Signal 0 delivers nothing and only asks whether the process exists. The call keeps
    // succeeding until the ended process has been collected by its parent, hence the wait.
    EXPECT_TRUE(test::waitFor([&] { return ::kill(pid_t(pid), 0) != 0; }));
}

TEST_F(SharingRuntimeTest, ProbeAcceptsOnlyTheTokenThroughTheTunnel)
{
    // Only the first mode brings the token back in the accepted form; the other three must count
    // as offline although the helper is running.
    const struct {
        const char *mode;
        bool online;
    } cases[] = { { "relay", true }, { "mute", false }, { "padded", false }, { "redirect", false } };
    for (const auto &c : cases) {
        auto tunnel = start(c.mode);
        // The helper may still be binding its port: a working tunnel answers within a few tries.
        bool online = false;
        // An online case gets up to 20 tries, 100 ms apart. An offline case leaves after one, as
        // repeating it would not make it pass.
        for (int attempt = 0; attempt < 20 && !online; ++attempt) {
            online = test::runTask(tunnel->probe());
            if (!c.online) {
                break;
            }
            QTest::qWait(100);
        }
        if (!c.online) {
            // A first failure could merely mean that the helper was not listening yet. Probing
            // again after 300 ms makes the negative result come from the mode and not from the
            // start-up time.
            QTest::qWait(300);
            online = test::runTask(tunnel->probe());
        }
        EXPECT_EQ(online, c.online) << c.mode;
        test::runTask(tunnel->stop());
    }
}

TEST_F(SharingRuntimeTest, ACoreThatEndsIsNoticed)
{
    auto tunnel = start("relay");
    // The spy has to be connected before the kill, or the signal could be missed.
    QSignalSpy ended(tunnel.get(), &SharingTunnel::ended);
    // The process id is known only once the runner has been asked to watch it.
    ASSERT_TRUE(test::waitFor([&] { return !runner.watched.empty(); }));
    ::kill(pid_t(runner.watched.back()), SIGKILL);
    ASSERT_TRUE(ended.wait(10000));
    EXPECT_FALSE(tunnel->running());
    EXPECT_FALSE(test::runTask(tunnel->probe()));

    // Here the helper ends by itself: start() still returns a tunnel, which then reports that it
    // is no longer running.
    auto exiting = start("exit");
    EXPECT_TRUE(test::waitFor([&] { return !exiting->running(); }));
}

TEST_F(SharingRuntimeTest, EnableAndNetwork)
{
    // Switching on is checked against the core program, switching off is not, so sharing can be
    // turned off even when the component is missing.
    test::runTask(runtime.enable(true));
    SharingRuntime missing(QStringLiteral("/nonexistent/vesk-share"), borrowMessenger(messenger.appEnd()));
    test::runTask(missing.enable(false));
    EXPECT_EQ(runner.enables, (std::vector<bool> { true, false }));
    try {
        test::runTask(missing.enable(true));
        ADD_FAILURE() << "a missing core is refused";
    } catch (const StateError &error) {
        EXPECT_EQ(
            error.message(), QStringLiteral("The sharing component is missing. Install the complete Windows package."));
    }
    // Still two entries: the refusal came before the runner was asked.
    EXPECT_EQ(runner.enables.size(), 2u);

    const SharingNetwork network = test::runTask(runtime.network());
    // These are the values FakeSharingRunner answers with.
    EXPECT_EQ(
        network, (SharingNetwork { QStringLiteral("eth-test"), QStringLiteral("eth-test|10.0.0.2"), true, false }));
    // The runner now replies with an empty map, which is a successful call; turning it into an
    // error is the runtime's work.
    runner.networkUp = false;
    try {
        test::runTask(runtime.network());
        ADD_FAILURE() << "no adapter is an error";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("No Ethernet or Wi-Fi connection is available"));
    }
}

TEST_F(SharingRuntimeTest, ControlForwardFailures)
{
    // A forward that never listens: 30 attempts at most, then the fixed text.
    qputenv("FAKE_TUNNEL_MODE", "exit");
    auto server = test::sharedServer(QStringLiteral("srv-1"));
    try {
        test::runTask(runtime.control(server));
        ADD_FAILURE() << "the forward never accepted";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Cannot start the independent SSH channel"));
    }

    // A forward that works to a port where no SSH server answers: the SSH failure is passed on and the forward ends.
    qputenv("FAKE_TUNNEL_MODE", "relay");
    // Port 0 lets the system choose a free port. The server accepts connections and closes them at
    // once, so the forward works but no SSH greeting arrives.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&silent] {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (QTcpSocket *socket = silent.nextPendingConnection()) {
            socket->close();
        }
    });
    // The forward connects to the record's host and SSH port, so these two lines lead it to the
    // silent server.
    server.host = QStringLiteral("127.0.0.1");
    server.sshPort = silent.serverPort();
    // The failed attempts above may already have left process ids here, so only the increase is
    // compared.
    const std::size_t before = runner.watched.size();
    try {
        test::runTask(runtime.control(server));
        ADD_FAILURE() << "no SSH server answered";
    } catch (const AppException &error) {
        // Any other message shows that the forward itself came up and that the failure belongs to
        // the SSH connection.
        EXPECT_NE(error.message(), QStringLiteral("Cannot start the independent SSH channel"));
    }
    // Exactly one new core: an SSH failure must not start another forward.
    ASSERT_EQ(runner.watched.size(), before + 1);
    const auto pid = runner.watched.back();
    // The forward has no owner after the failure, so its process must end without a call from the
    // test.
    EXPECT_TRUE(test::waitFor([&] { return ::kill(pid_t(pid), 0) != 0; }));
}

} // namespace
} // namespace vesk::network_sharing
