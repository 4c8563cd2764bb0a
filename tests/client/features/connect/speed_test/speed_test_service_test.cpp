#include "client/features/connect/speed_test/speed_test_service.h"
#include "tests/support/run_task.h"
#include "tests/tools/standin-core/standin_process.h"

#include <QUrlQuery>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

// Loopback speed-test servers: "/ok/..." answers like a public service, "/html/..." answers the download
// with a web page, "/broken/..." fails every request.
class SpeedServers {
public:
    // The handlers are registered and the port is bound before the thread starts, because
    // listen_after_bind blocks its thread until the server stops. The constructor returns once the
    // server runs, so endpoint() has a real port to put in its addresses.
    SpeedServers()
    {
        m_server.Get(R"(/(ok|html|broken)/down)", [this](const httplib::Request &request, httplib::Response &response) {
            const std::string kind = request.matches[1];
            {
                std::lock_guard lock(m_mutex);
                // Noted before the kind is looked at, so failed requests are listed too. A request
                // without parameters leaves an empty string and still counts as one entry.
                downloadQueries.push_back(request.params.size() > 0 ? request.target : std::string());
            }
            if (kind == "broken") {
                response.status = 500;
                return;
            }
            if (kind == "html") {
                // The status stays at 200, so a client can notice the wrong answer by its type or
                // content but not by its status.
                response.set_content("<html>blocked</html>", "text/html; charset=utf-8");
                return;
            }
            std::size_t bytes = 0;
            for (const char *key : { "bytes", "ckSize" }) {
                if (request.has_param(key)) {
                    // The parameter ckSize counts in units of 1048576 bytes: 6 gives 6291456,
                    // which the limit below cuts to 6000000. With bytes=6000000 the number is
                    // taken as it is, and with neither parameter the body is empty.
                    bytes = std::stoul(request.get_param_value(key)) * (std::string(key) == "ckSize" ? 1048576 : 1);
                }
            }
            response.set_content(std::string(std::min<std::size_t>(bytes, 6'000'000), 'x'), "application/octet-stream");
        });
        m_server.Post(R"(/(ok|html|broken)/up)", [this](const httplib::Request &request, httplib::Response &response) {
            // Holds the size of the latest upload, not a sum. It is atomic because a server thread
            // writes it and the test thread reads it.
            uploaded = request.body.size();
            response.set_content("", "text/plain");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    ~SpeedServers()
    {
        // Stopping makes listen_after_bind return, without which the join would wait forever. The
        // join is needed because destroying a running std::thread ends the program.
        m_server.stop();
        m_thread.join();
    }

    // The first address asks for 0 bytes and so gets an empty body from the "ok" handler. The
    // download address has no size yet; the service adds it under the name in sizeParam.
    SpeedTestEndpoint endpoint(const char *name, const char *kind, const char *sizeParam = "bytes", qint64 unit = 1) const
    {
        const QString base = u"http://127.0.0.1:%1/%2"_s.arg(m_port).arg(QString::fromLatin1(kind));
        return { QString::fromLatin1(name), QUrl(base + u"/down?bytes=0"_s), QUrl(base + u"/down"_s),
            QUrl(base + u"/up"_s), QString::fromLatin1(sizeParam), unit };
    }
    std::vector<std::string> queries()
    {
        // Returns a copy made under the lock, so the caller can go through it while handlers add
        // more entries.
        std::lock_guard lock(m_mutex);
        return downloadQueries;
    }

    std::atomic<std::size_t> uploaded = 0;

private:
    std::mutex m_mutex;
    std::vector<std::string> downloadQueries;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

// The stand-in core with its speed-test listener demanding this run's login.
class SpeedTestThroughCore : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept in a member because the same port goes into the configuration here and into the
        // service later.
        listenerPort = test::freePort();
        const nlohmann::json configuration {
            { "mixed-port", test::freePort() },
            { "external-controller", "127.0.0.1:" + std::to_string(apiPort) },
            { "listeners",
                nlohmann::json::array({ { { "name", "vesk-speed-test" }, { "type", "http" }, { "listen", "127.0.0.1" },
                    { "port", listenerPort }, { "proxy", "DIRECT" },
                    { "users", nlohmann::json::array({ { { "username", "run-user" }, { "password", "run-pass" } } }) } } }) },
            { "proxies", nlohmann::json::array() },
            { "rules", nlohmann::json::array({ "MATCH,DIRECT" }) },
        };
        // The file must exist before the core starts, since its path is one of the start
        // arguments.
        test::writeFile(folder.path() / "config.yaml", configuration.dump());
        core = std::make_unique<test::StandinProcess>(
            std::vector<std::string> { "-d", folder.path().string(), "-f", (folder.path() / "config.yaml").string() },
            std::map<std::string, std::string> {});
        // Waits for the core to report its API before a test sends anything through it.
        ASSERT_TRUE(core->waitForLine("RESTful API listening at"));
    }

    SpeedTestService service(std::vector<SpeedTestEndpoint> endpoints) const
    {
        return SpeedTestService(listenerPort, ListenerCredentials { u"run-user"_s, u"run-pass"_s }, std::move(endpoints));
    }

    // Chosen when the fixture is built, so it is ready for SetUp. Members are destroyed in reverse
    // order, which puts the core before the folder with its configuration.
    int apiPort = test::freePort();
    int listenerPort = 0;
    test::TempFolder folder;
    std::unique_ptr<test::StandinProcess> core;
    SpeedServers servers;
};

TEST_F(SpeedTestThroughCore, MeasuresEveryPhaseThroughTheListener)
{
    std::vector<SpeedTestProgress> progress;
    // The temporary service lives until the end of the whole expression, runTask included, so the
    // coroutine keeps its object while it runs.
    const SpeedTestResult result = test::runTask(service({ servers.endpoint("Cloudflare", "ok") })
                                                     .run([&progress](const SpeedTestProgress &p) { progress.push_back(p); }));
    EXPECT_GT(result.downloadMbps, 0);
    EXPECT_GT(result.uploadMbps, 0);
    // Zero is allowed, as a loopback answer can take less than a millisecond.
    EXPECT_GE(result.latencyMs, 0);
    ASSERT_GE(progress.size(), 4u);
    EXPECT_EQ(progress.front().phase, SpeedTestPhase::latency);
    EXPECT_EQ(progress.back().phase, SpeedTestPhase::done);
    EXPECT_DOUBLE_EQ(progress.back().downloadMbps, result.downloadMbps);
    // The upload size depends on the measured download speed, so the expected value is computed
    // from the result and not fixed.
    EXPECT_EQ(servers.uploaded, std::size_t(SpeedTestService::uploadSize(result.downloadMbps)));
    // Every byte went through the core's listener.
    EXPECT_TRUE(core->waitForLine("vesk-speed-test"));
    // 6 MB asked for in bytes, and the test marker on every request.
    const auto queries = servers.queries();
    ASSERT_FALSE(queries.empty());
    // Looks at the last query because the latency requests come earlier and ask for bytes=0.
    EXPECT_NE(queries.back().find("bytes=6000000"), std::string::npos) << queries.back();
    EXPECT_NE(queries.back().find("vesk_test="), std::string::npos);
}

TEST_F(SpeedTestThroughCore, EveryEndpointFailingGivesAllFailures)
{
    try {
        test::runTask(service({ servers.endpoint("Cloudflare", "html"), servers.endpoint("Second", "broken") })
                          .run([](const SpeedTestProgress &) { }));
        FAIL() << "the run succeeded";
    } catch (const SpeedTestFailedException &error) {
        // The web page also answers the latency request, yet the first endpoint fails at its
        // download, so the latency step accepts such a page. The failures are joined in the order
        // of the endpoints.
        EXPECT_EQ(error.message(), u"Cloudflare/download: Unexpected speed test response; Second/latency: HTTP 500"_s);
        ASSERT_EQ(error.failures().size(), 2u);
    }
}

TEST_F(SpeedTestThroughCore, WrongLoginOrNoListenerIsReportedAsSuch)
{
    // Without the run's login the listener answers 407: an endpoint failure, not a missing listener.
    SpeedTestService withoutLogin(listenerPort, std::nullopt, { servers.endpoint("Cloudflare", "ok") });
    EXPECT_THROW(test::runTask(withoutLogin.run([](const SpeedTestProgress &) { })), SpeedTestFailedException);

    // Uses a fresh free port on which nothing listens, so the connection to the proxy itself is
    // refused.
    SpeedTestService refused(test::freePort(), std::nullopt, { servers.endpoint("Cloudflare", "ok") });
    EXPECT_THROW(test::runTask(refused.run([](const SpeedTestProgress &) { })), SpeedTestProxyUnavailableException);
}

TEST(SpeedTestRules, UploadSizeAndQuery)
{
    // At 2 Mbps, or 250,000 bytes a second, 500,000 bytes are two seconds of sending. Two seconds
    // would be 2,500,000 bytes at 10 Mbps and 2,500 at 0.01, so the other two values fit an upper
    // limit of 1,500,000 and a lower one of 4096.
    EXPECT_EQ(SpeedTestService::uploadSize(10), 1'500'000);
    EXPECT_EQ(SpeedTestService::uploadSize(0.01), 4096);
    EXPECT_EQ(SpeedTestService::uploadSize(2), 500'000);
    const QUrl url = SpeedTestService::withTestQuery(QUrl(u"http://h/backend/empty.php?a=1"_s), { { u"ckSize"_s, u"6"_s } });
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue(u"a"_s), u"1"_s);
    EXPECT_EQ(query.queryItemValue(u"ckSize"_s), u"6"_s);
    EXPECT_FALSE(query.queryItemValue(u"vesk_test"_s).isEmpty());
    // The parameter already in the address must survive and stay in front of the added ones.
    EXPECT_EQ(query.queryItems().first().first, u"a"_s);
}

} // namespace
} // namespace vesk
