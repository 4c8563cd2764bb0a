#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/state/mihomo_errors.h"

#include "tests/client/core/mihomo/mihomo_test_support.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <httplib.h>

#include <limits>
#include <mutex>
#include <thread>

namespace vesk {
namespace {

// A loopback controller with canned answers that records what it was asked.
class FakeController {
public:
    FakeController()
    {
        // Recorded before the reply is written: a logger runs only after it has gone out, so the
        // client could look for the record before it exists.
        m_server.set_post_routing_handler([this](const httplib::Request &request, httplib::Response &) {
            // Requests are handled on the server's threads while the test body reads the records,
            // so both sides take the lock.
            std::lock_guard lock(m_mutex);
            // The target is the raw text from the request line, still percent-encoded and with its
            // query, which lets tests check the encoding itself.
            m_targets.push_back(request.method + " " + request.target);
            // An absent header is recorded as an empty string, so the four lists grow together and
            // their last entries belong to the same request.
            m_authorization.push_back(request.get_header_value("Authorization"));
            m_contentTypes.push_back(request.get_header_value("Content-Type"));
            m_bodies.push_back(request.body);
        });
        m_server.Get("/version", [](const httplib::Request &, httplib::Response &response) {
            // Valid JSON of the wrong shape under status 200: the client has to cope with the
            // content, not with a failed request.
            response.set_content("[1, 2]", "application/json");
        });
        m_server.Get("/configs", [](const httplib::Request &, httplib::Response &response) {
            response.set_content("\"text\"", "application/json");
        });
        m_server.Get("/proxies", [](const httplib::Request &, httplib::Response &response) {
            response.status = 401;
            response.set_content(R"({"message": "Unauthorized"})", "application/json");
        });
        m_server.Put(
            R"(/proxies/.*)", [](const httplib::Request &, httplib::Response &response) { response.status = 204; });
        m_server.Delete(
            R"(/connections/.*)", [](const httplib::Request &, httplib::Response &response) { response.status = 204; });
        m_server.Get(R"(/group/(.*)/delay)", [](const httplib::Request &request, httplib::Response &response) {
            // The captured group name picks the answer, so a test chooses its case by the group it
            // asks for.
            const std::string group = request.matches[1];
            if (group == "Mixed") {
                // One entry for each conversion case: a whole number, a fraction, a string, and
                // numbers above and below the range of int.
                response.set_content(R"({"A": 120, "B": 80.7, "C": "x", "D": 3e9, "E": -1e30})", "application/json");
            } else if (group == "Silent") {
                response.status = 504;
                response.set_content(R"({"message": "Timeout"})", "application/json");
            } else if (group == "List") {
                response.set_content("[]", "application/json");
            } else {
                response.status = 500;
                response.set_content(R"({"message": "boom"})", "application/json");
            }
        });
        m_server.Get("/traffic", [this](const httplib::Request &, httplib::Response &response) {
            response.set_content(m_trafficBody, "application/json");
        });
        // Binding happens before the thread starts, so port() is valid as soon as the constructor
        // returns.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~FakeController()
    {
        // The order matters: listen_after_bind returns once the server is stopped, and join would
        // wait forever without that.
        m_server.stop();
        m_thread.join();
    }

    int port() const { return m_port; }
    std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }
    // Needs at least one earlier request, because back() on an empty vector is undefined. The same
    // holds for the two accessors below.
    std::string lastAuthorization() const
    {
        std::lock_guard lock(m_mutex);
        return m_authorization.back();
    }
    std::string lastContentType() const
    {
        std::lock_guard lock(m_mutex);
        return m_contentTypes.back();
    }
    std::string lastBody() const
    {
        std::lock_guard lock(m_mutex);
        return m_bodies.back();
    }

    // Body of the next /traffic reply. It is read when the request arrives and m_mutex does not
    // cover it, so set it before opening a stream and not while one is being answered.
    std::string m_trafficBody;

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    // Mutable so that the const accessors can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::vector<std::string> m_authorization;
    std::vector<std::string> m_contentTypes;
    std::vector<std::string> m_bodies;
};

TEST(ControllerApi, SendsTheSecretAndEncodesNames)
{
    FakeController controller;
    MihomoControllerApi api(controller.port(), QStringLiteral("s3cret"));
    test::runTask(api.selectProxy(QStringLiteral("My Group/日本"), QStringLiteral("HK 1")));
    // The slash within the name must become %2F, or it would read as a path separator. The space
    // becomes %20, and the two Japanese characters become their three UTF-8 bytes each.
    EXPECT_EQ(controller.targets().back(), "PUT /proxies/My%20Group%2F%E6%97%A5%E6%9C%AC");
    // Comparing parsed values ignores spacing. In the body the name stays plain, without
    // percent-encoding.
    EXPECT_EQ(Json::parse(controller.lastBody()), Json::parse(R"({"name": "HK 1"})"));
    EXPECT_EQ(controller.lastAuthorization(), "Bearer s3cret");
    EXPECT_EQ(controller.lastContentType(), "application/json");
    test::runTask(api.closeConnection(QStringLiteral("c0ffee-1")));
    EXPECT_EQ(controller.targets().back(), "DELETE /connections/c0ffee-1");

    // With an empty secret no credentials go out; the record cannot tell a missing header from an
    // empty one.
    MihomoControllerApi open(controller.port(), QString());
    test::runTask(open.closeConnection(QStringLiteral("x")));
    EXPECT_EQ(controller.lastAuthorization(), "");
}

TEST(ControllerApi, ReadsOddRepliesLeniently)
{
    FakeController controller;
    MihomoControllerApi api(controller.port(), QString());
    EXPECT_EQ(test::runTask(api.getVersion()), QStringLiteral("unknown"));
    try {
        test::runTask(api.getConfigs());
        // FAIL() records the failure and returns from the test, so a call that wrongly succeeds
        // cannot slip past the catch block.
        FAIL() << "no error";
    } catch (const MihomoApiException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid Mihomo runtime configuration"));
        // The reply itself had status 200, so the error concerns the content and carries no status
        // code.
        EXPECT_FALSE(error.statusCode().has_value());
    }
    try {
        test::runTask(api.getProxies());
        FAIL() << "no error";
    } catch (const MihomoApiException &error) {
        EXPECT_EQ(error.statusCode(), 401);
        EXPECT_TRUE(error.message().contains(QStringLiteral("401")));
    }
}

TEST(ControllerApi, GroupDelayAnswers)
{
    FakeController controller;
    MihomoControllerApi api(controller.port(), QString());
    // The characters ?, = and & in this address would break up the outer query if they were not
    // encoded.
    const QString url = QStringLiteral("https://check.test/generate_204?a=1&b=2");
    // 80.7 is cut to 80, the string under C is dropped, 3e9 is clamped to the largest int and
    // -1e30 to the smallest.
    EXPECT_EQ(test::runTask(api.testGroupDelay(QStringLiteral("Mixed"), url)),
        (QMap<QString, int> { { QStringLiteral("A"), 120 }, { QStringLiteral("B"), 80 },
            { QStringLiteral("D"), std::numeric_limits<int>::max() },
            { QStringLiteral("E"), std::numeric_limits<int>::min() } }));
    // The test passes no timeout; the client adds the 8000 itself.
    EXPECT_EQ(controller.targets().back(),
        "GET /group/Mixed/delay?url=https%3A%2F%2Fcheck.test%2Fgenerate_204%3Fa%3D1%26b%3D2&timeout=8000");
    // Status 504 counts as "no member answered" and gives an empty map, while the 500 below is an
    // error.
    EXPECT_TRUE(test::runTask(api.testGroupDelay(QStringLiteral("Silent"), url)).isEmpty());
    try {
        test::runTask(api.testGroupDelay(QStringLiteral("Broken"), url));
        FAIL() << "no error";
    } catch (const MihomoApiException &error) {
        EXPECT_TRUE(error.message().startsWith(QStringLiteral("Group connection test failed: ")));
        EXPECT_EQ(error.statusCode(), 500);
    }
    try {
        test::runTask(api.testGroupDelay(QStringLiteral("List"), url));
        FAIL() << "no error";
    } catch (const MihomoApiException &error) {
        EXPECT_EQ(error.message(), QStringLiteral("Invalid group connection test result"));
    }
}

TEST(ControllerApi, DelayOfARefusingCoreIsMinusOne)
{
    MihomoControllerApi api(test::freePort(), QString());
    // The same refused connection is a result for a delay test, -1, but an exception for
    // getVersion.
    EXPECT_EQ(test::runTask(api.testNodeDelay(QStringLiteral("Proxy"), QStringLiteral("https://x.test/"))), -1);
    try {
        test::runTask(api.getVersion());
        FAIL() << "no error";
    } catch (const MihomoApiException &error) {
        EXPECT_FALSE(error.statusCode().has_value());
        EXPECT_FALSE(error.message().isEmpty());
    }
}

// Collects what a stream reports. The handlers keep a reference to it, so declare it before the
// stream, which is then destroyed first.
struct StreamResult {
    std::vector<TrafficStats> samples;
    std::exception_ptr error;
    bool done = false;
    // An error ends a stream as well as a normal finish, so waiting on this cannot hang on a
    // failed stream.
    bool ended() const { return done || error; }
};

void follow(TrafficStream &stream, StreamResult &result)
{
    stream.onSample = [&result](TrafficStats sample) { result.samples.push_back(sample); };
    stream.onError = [&result](std::exception_ptr error) { result.error = error; };
    stream.onDone = [&result] { result.done = true; };
}

TEST(ControllerApi, TrafficLinesBecomeSamples)
{
    FakeController controller;
    // The blank line, the text and the array are skipped without an error. The empty object gives
    // a zero sample, 7.9 is cut to 7, and the last line counts although no newline follows it.
    controller.m_trafficBody = "{}\n\n  not json\n[1]\n{\"up\": 5, \"down\": 7.9}\n{\"up\": 1}";
    MihomoControllerApi api(controller.port(), QString());
    StreamResult result;
    auto stream = api.streamTraffic();
    // Handlers are attached after the stream is created, so the test relies on no sample being
    // delivered in between.
    follow(*stream, result);
    ASSERT_TRUE(test::spinUntil([&] { return result.ended(); }));
    EXPECT_TRUE(result.done);
    EXPECT_EQ(result.samples, (std::vector<TrafficStats> { {}, { 5, 7 }, { 1, 0 } }));

    // A wrong type inside an object is treated more strictly than an unreadable line: the first
    // sample is kept, the second line ends the stream with TypeError, and the 4 never arrives.
    controller.m_trafficBody = "{\"up\": 3}\n{\"up\": \"fast\"}\n{\"up\": 4}\n";
    StreamResult failing;
    auto second = api.streamTraffic();
    follow(*second, failing);
    ASSERT_TRUE(test::spinUntil([&] { return failing.ended(); }));
    EXPECT_EQ(failing.samples, (std::vector<TrafficStats> { { 3, 0 } }));
    EXPECT_THROW(std::rethrow_exception(failing.error), TypeError);
}

// The real controller of the stand-in core.
TEST(ControllerApi, DrivesTheStandinCore)
{
    test::FakeRunner runner;
    QTemporaryDir dir;
    const int apiPort = test::freePort();
    // Set before the core is started, since a process receives its environment at launch.
    test::ScopedEnvironment environment({ { "STANDIN_VERSION", "v9.9-test" }, { "STANDIN_DELAYS", "HK=30,JP=0" } });
    MihomoProcessRuntime runtime({ .log = {},
        .messenger = &runner.appEnd(),
        .findExecutable = [] { return std::optional<QString>(test::standinPath()); },
        .workingFolder = dir.filePath(QStringLiteral("mihomo")) });
    test::runTask(runtime.start(test::configText(test::standinConfig(test::freePort(), apiPort))));
    // The controller may not be listening yet when start returns; requests sent before this line
    // appears could be refused.
    ASSERT_TRUE(test::spinUntil([&] { return runtime.listenerText().contains(QStringLiteral("RESTful")); }));

    MihomoControllerApi api(apiPort, QString::fromStdString(test::kSecret));
    EXPECT_EQ(test::runTask(api.getVersion()), QStringLiteral("v9.9-test"));
    EXPECT_EQ(test::runTask(api.getConfigs())["mode"], "rule");
    EXPECT_EQ(test::runTask(api.getProxies())["Proxy"]["now"], "HK");
    // The delay is asked of the group and follows its selection: 30 for HK here, and -1 after the
    // switch to JP, whose configured delay is 0.
    EXPECT_EQ(test::runTask(api.testNodeDelay(QStringLiteral("Proxy"), QStringLiteral("https://x.test/"))), 30);
    test::runTask(api.selectProxy(QStringLiteral("Proxy"), QStringLiteral("JP")));
    EXPECT_EQ(test::runTask(api.getProxies())["Proxy"]["now"], "JP");
    EXPECT_EQ(test::runTask(api.testNodeDelay(QStringLiteral("Proxy"), QStringLiteral("https://x.test/"))), -1);
    EXPECT_EQ(test::runTask(api.getConnections())["veskTraffic"]["version"], 1);
    // This call and the next return nothing to compare; they pass when no exception comes out of
    // runTask.
    test::runTask(api.reloadConfig(*runtime.configPath()));
    test::runTask(api.closeAllConnections());

    StreamResult result;
    auto stream = api.streamTraffic();
    follow(*stream, result);
    EXPECT_TRUE(test::spinUntil([&] { return !result.samples.empty(); }));
    // The live stream has not finished by itself, and cancelling it must report neither done nor
    // an error.
    stream->cancel();
    EXPECT_FALSE(result.ended());

    MihomoControllerApi wrongSecret(apiPort, QStringLiteral("nope"));
    try {
        test::runTask(wrongSecret.getVersion());
        FAIL() << "no error";
    } catch (const MihomoApiException &error) {
        EXPECT_EQ(error.statusCode(), 401);
    }
    test::runTask(runtime.stop());
}

} // namespace
} // namespace vesk
