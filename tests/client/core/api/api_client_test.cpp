/*
 * Checks the API client in two layers and then its wiring into the app. The first tests feed
 * hand-made transport results straight to the api_detail stages, where a reply either yields its
 * payload or becomes an ApiException. The fixture tests send real requests through ApiClient to an
 * HTTP server on a loopback port, whose handler picks its answer from the last part of the path
 * and remembers headers and query for later checks. The last test builds the client from its
 * provider, with the address in stored settings, and follows a 401 through to the cleared token
 * and logged-out state.
 */
#include "client/core/api/api_client.h"
#include "client/core/api/api_providers.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/auth/providers/auth_state.h"
#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/run_task.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using api_detail::ApiTransportResult;
using Failure = ApiTransportResult::Failure;
using test::runTask;

// ---- The reply and failure stages on their own ----

struct StageCase {
    // Goes into the failure trace, since the rows of the table share the same assertions.
    const char *name;
    ApiTransportResult result;
    int code;
    QString message;
    // Empty when the request failed before any HTTP status arrived; a failure after the status
    // line keeps it.
    std::optional<int> status;
    // Whether settle must call its unauthorized callback for this row: exactly once if true, not
    // at all if false.
    bool unauthorized = false;
};

// Only a status of 500 or more is marked as a transport failure here. A 401 or 404 keeps
// Failure::none, so its outcome depends on the body: an envelope with a code fails, an HTML page
// passes through.
ApiTransportResult reply(int status, Json body)
{
    ApiTransportResult result;
    result.status = status;
    result.body = std::move(body);
    result.failure = status >= 500 ? Failure::badStatus : Failure::none;
    return result;
}

// Leaves the status unset, which is how a request that got no reply looks. A case that needs both
// a failure and a status sets the status afterwards.
ApiTransportResult failure(Failure kind, QString message = {})
{
    ApiTransportResult result;
    result.failure = kind;
    result.transportMessage = std::move(message);
    return result;
}

// Each row goes through settle, which must throw; the exception's code, message and status are
// compared with the row.
TEST(ApiReplyStages, FailuresBecomeApiExceptionsWithTheirTexts)
{
    // The body stays null and the decode error carries the reason: its text becomes the message
    // under code -1, though the status was 200.
    ApiTransportResult notJson = reply(200, nullptr);
    notJson.decodeError = u"not JSON"_s;
    ApiTransportResult slowBody = failure(Failure::timedOut);
    // Status line received, body not: the outcome is still the time-out code -4, but the exception
    // reports status 200.
    slowBody.status = 200;

    // An empty message is treated differently by status: code 7 with "" on 200 falls back to the
    // generic text with the number, while code 5 with "" on 502 stays empty, and only a missing
    // message gets the fallback there. For large codes the exception's code is clamped to int,
    // while the text shows the 64-bit value: 4294967296 has 32 zero low bits and would otherwise
    // turn into 0, yet gives code 2147483647 and the text 4294967296. 6.6e112 is beyond 64 bits
    // too, so both are clamped.
    const std::vector<StageCase> cases {
        { "no code", reply(200, Json { { "data", 1 } }), -1, u"请求失败 (-1)"_s, 200 },
        { "code 7, empty message", reply(200, Json { { "code", 7 }, { "message", "" } }), 7, u"请求失败 (7)"_s, 200 },
        { "code 7 with message", reply(200, Json { { "code", 7 }, { "message", "额度不足" } }), 7, u"额度不足"_s, 200 },
        { "401 with code 1001", reply(401, Json { { "code", 1001 }, { "message", "登录已过期" } }), 1001,
            u"登录已过期"_s, 401, true },
        { "code 1001 on status 200", reply(200, Json { { "code", 1001 } }), 1001, u"请求失败 (1001)"_s, 200, true },
        { "503 without envelope", reply(503, Json("<html>busy</html>")), 503, u"HTTP 503"_s, 503 },
        { "502 with code 5, empty message", reply(502, Json { { "code", 5 }, { "message", "" } }), 5, QString(), 502 },
        { "500 with code 5, no message", reply(500, Json { { "code", 5 } }), 5, u"请求失败 (5)"_s, 500 },
        { "500 whose envelope says 0", reply(500, Json { { "code", 0 } }), 500, u"HTTP 500"_s, 500 },
        // Codes beyond the integers keep their sign: none wraps to 0, the code of success.
        { "code 2^32", reply(200, Json { { "code", 4294967296LL } }), 2147483647, u"请求失败 (4294967296)"_s, 200 },
        { "code 6.6e112", reply(200, Json { { "code", 6.6e112 } }), 2147483647, u"请求失败 (9223372036854775807)"_s,
            200 },
        { "code -1e30", reply(200, Json { { "code", -1e30 } }), -2147483647 - 1, u"请求失败 (-9223372036854775808)"_s,
            200 },
        { "time-out", failure(Failure::timedOut), -4, u"网络超时，请检查连接"_s, std::nullopt },
        { "time-out while the body arrives", slowBody, -4, u"网络超时，请检查连接"_s, 200 },
        { "certificate", failure(Failure::certificateRejected), -1, u"证书校验失败"_s, std::nullopt },
        { "cancelled", failure(Failure::cancelled), -3, u"请求已取消"_s, std::nullopt },
        { "connection", failure(Failure::connectionFailed, u"Connection refused"_s), -1, u"网络连接失败"_s,
            std::nullopt },
        { "other with text", failure(Failure::other, u"Protocol \"ftp\" is unknown"_s), -1,
            u"Protocol \"ftp\" is unknown"_s, std::nullopt },
        { "other without text", failure(Failure::other), -1, u"未知错误"_s, std::nullopt },
        { "JSON that is not", notJson, -1, u"not JSON"_s, 200 },
    };
    for (const StageCase &stage : cases) {
        SCOPED_TRACE(stage.name);
        // Counted afresh for each row, so a call made for one case cannot hide a missing call in
        // the next.
        int unauthorizedCalls = 0;
        try {
            api_detail::settle(stage.result, [&unauthorizedCalls] { ++unauthorizedCalls; });
            // Reached only if settle returned; without it a row that no longer throws would skip
            // its checks in silence.
            ADD_FAILURE() << "no failure";
        } catch (const ApiException &error) {
            EXPECT_EQ(error.code(), stage.code);
            EXPECT_EQ(error.message(), stage.message);
            EXPECT_EQ(error.statusCode(), stage.status);
        }
        // Code 1001 triggers the callback on status 200 as well as on 401, so the envelope's code
        // alone is enough.
        EXPECT_EQ(unauthorizedCalls, stage.unauthorized ? 1 : 0);
    }
}

TEST(ApiReplyStages, EnvelopeGivesItsPayloadAndOtherBodiesPassUnchanged)
{
    const Json payload = Json { { "version", "1.2.0" } };
    EXPECT_EQ(api_detail::settle(reply(200, Json { { "code", 0 }, { "data", payload } }), {}), payload);
    // Success without a data member gives null, not an exception; whether null is acceptable is
    // left to the payload type check.
    EXPECT_EQ(api_detail::settle(reply(200, Json { { "code", 0 } }), {}), Json(nullptr));
    // No envelope and a status below 500: the body is handed on as it is. The type check is what
    // turns such a page into a failure for callers who expect a map.
    EXPECT_EQ(api_detail::settle(reply(404, Json("<html>missing</html>")), {}), Json("<html>missing</html>"));
    EXPECT_EQ(api_detail::settle(reply(200, Json::array({ 1, 2 })), {}), Json::array({ 1, 2 }));

    try {
        // The data of a failed envelope is not lost: it travels on the exception, so a caller can
        // read details such as retry.
        api_detail::settle(
            reply(502, Json { { "code", 5 }, { "message", "" }, { "data", { { "retry", true } } } }), {});
        ADD_FAILURE() << "no failure";
    } catch (const ApiException &error) {
        EXPECT_EQ(error.data(), (Json { { "retry", true } }));
        EXPECT_EQ(error.toString(), u"ApiException(code=5, message=)"_s);
    }
}

TEST(ApiReplyStages, PayloadTypeIsChecked)
{
    EXPECT_EQ(api_detail::checkPayloadType(Json::object(), ApiPayloadType::map), Json::object());
    // Null passes only where the type says so; the last check of this test shows that plain map
    // rejects it.
    EXPECT_EQ(api_detail::checkPayloadType(nullptr, ApiPayloadType::mapOrNull), Json(nullptr));
    EXPECT_EQ(api_detail::checkPayloadType(Json("x"), ApiPayloadType::any), Json("x"));
    try {
        // A JSON string is reported as text in the message, and the exception keeps the rejected
        // payload. The check is given the payload alone, so there is no status to report.
        api_detail::checkPayloadType(Json("<html>"), ApiPayloadType::map);
        ADD_FAILURE() << "no failure";
    } catch (const ApiException &error) {
        EXPECT_EQ(error.code(), -2);
        EXPECT_EQ(error.message(), u"响应数据类型不匹配：期望 map，实际 text"_s);
        EXPECT_EQ(error.statusCode(), std::nullopt);
        EXPECT_EQ(error.data(), Json("<html>"));
    }
    EXPECT_THROW(api_detail::checkPayloadType(nullptr, ApiPayloadType::map), ApiException);
}

TEST(ApiReplyStages, PublicPathsAndUserAgent)
{
    // Public paths are those the client sends without a token; the request tests below rely on
    // check-update being public and promotions not.
    EXPECT_TRUE(api_detail::isPublicPath(u"/client/check-update"_s));
    EXPECT_TRUE(api_detail::isPublicPath(u"/v2/auth/qr/status"_s));
    EXPECT_FALSE(api_detail::isPublicPath(u"/client/promotions"_s));
    // The OS version is cut at its first space: "10.0.19045 Build" goes out as "10.0.19045".
    EXPECT_EQ(
        api_detail::userAgent(u"1.4.2"_s, u"Windows"_s, u"10.0.19045 Build"_s), u"Vesk/1.4.2 (Windows; 10.0.19045)"_s);
    EXPECT_TRUE(api_detail::isJsonContentType("application/json; charset=utf-8"));
    // Parameters after the semicolon are ignored and the +json suffix counts as JSON, while other
    // types are not parsed.
    EXPECT_TRUE(api_detail::isJsonContentType("application/problem+json"));
    EXPECT_FALSE(api_detail::isJsonContentType("text/html"));
}

// ---- The client against a loopback server ----

class LoopbackApi {
public:
    // The thread starts in the body, when all members exist, because the handlers it runs use the
    // mutex and the remembered values.
    LoopbackApi()
    {
        // One request per connection, so that stopping never waits for an idle kept-alive one.
        m_server.set_keep_alive_max_count(1);
        // Binding happens before the thread starts, so the port is known and base() is valid as
        // soon as the constructor returns. The system picks a free port, so parallel test runs do
        // not collide.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() does nothing until the loop runs: a test that ends at once would wait forever.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(1ms);
        }
    }
    // stop() makes listen_after_bind return, which lets join finish. Destroying a std::thread that
    // is still joinable would end the process.
    ~LoopbackApi()
    {
        m_server.stop();
        m_thread.join();
    }
    httplib::Server &server() { return m_server; }
    QString base() const { return u"http://127.0.0.1:%1/api"_s.arg(m_port); }

    // The headers of the last request (read after the request completed).
    httplib::Headers lastHeaders()
    {
        // Handlers run on the server's threads while the test reads on its own, so the headers are
        // copied out under the lock and no reference escapes.
        std::lock_guard lock(m_mutex);
        return m_lastHeaders;
    }
    std::string lastQuery(const std::string &key)
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_lastParams.find(key);
        // The marker tells a missing parameter from one sent with an empty value.
        return found == m_lastParams.end() ? std::string("<absent>") : found->second;
    }
    // Called by handlers for each request they want checked; a later request replaces what an
    // earlier one left.
    void remember(const httplib::Request &request)
    {
        std::lock_guard lock(m_mutex);
        m_lastHeaders = request.headers;
        m_lastParams = request.params;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    // Guards the two remembered values below.
    std::mutex m_mutex;
    httplib::Headers m_lastHeaders;
    httplib::Params m_lastParams;
};

class ApiClientTest : public ::testing::Test {
protected:
    ApiClientTest()
    {
        // The capture is whatever follows /api/client/. An unknown name sets no content, so a new
        // test needs a branch of its own here.
        m_api.server().Get(R"(/api/client/(.*))", [this](const httplib::Request &request, httplib::Response &response) {
            m_api.remember(request);
            const std::string what = request.matches[1];
            if (what == "promotions" || what == "check-update") {
                response.set_content(R"({"code":0,"message":"ok","data":{"items":[1,2]}})", "application/json");
            } else if (what == "expired") {
                response.status = 401;
                response.set_content(R"({"code":1001,"message":"登录已过期"})", "application/json");
            } else if (what == "missing") {
                response.status = 404;
                response.set_content("<html>not here</html>", "text/html");
            } else if (what == "deep") {
                // Balanced brackets 100000 levels deep: well-formed text whose nesting alone must
                // make decoding fail.
                response.set_content(std::string(100000, '[') + std::string(100000, ']'), "application/json");
            } else if (what == "busy") {
                response.status = 503;
                response.set_content("busy", "text/plain");
            } else if (what == "slow") {
                // Longer than the 300 ms receive limit of the time-out test, and long enough for
                // the cancel test to find its request still open.
                std::this_thread::sleep_for(1500ms);
                response.set_content(R"({"code":0,"data":{}})", "application/json");
            }
        });
    }

    // Builds a client aimed at the loopback server. The unauthorized callback counts into this
    // fixture, so the client must not outlive the test.
    std::shared_ptr<ApiClient> client(
        std::optional<QString> token = std::nullopt, std::chrono::milliseconds receive = 30s)
    {
        ApiClientConfig config;
        // The address is asked for through a function, so it is copied into the lambda instead of
        // being tied to the local config.
        config.baseUrl = [base = m_api.base()] { return base; };
        config.appVersion = u"2.3.4"_s;
        config.platform = u"Linux"_s;
        config.osVersion = u"6.1.0-18-amd64"_s;
        config.receiveTimeout = receive;
        return ApiClient::create([this] { ++m_unauthorized; }, [token] { return token; }, std::move(config));
    }

    // Runs the request to its end and returns the exception by value, so a test can check its
    // fields one by one. If the request succeeds, the test is marked as failed and an exception
    // with code 0 comes back, so the checks after it still run.
    ApiException failureOf(QCoro::Task<Json> task)
    {
        try {
            runTask(std::move(task));
        } catch (const ApiException &error) {
            return error;
        }
        ADD_FAILURE() << "the request did not fail";
        return ApiException(0, QString());
    }

    LoopbackApi m_api;
    // Shared by all clients a test makes, so expected counts add up over the whole test.
    int m_unauthorized = 0;
};

TEST_F(ApiClientTest, SuccessReturnsThePayloadAndSendsTheHeaders)
{
    auto api = client(u"t0ken"_s);
    // The space and the ampersand must be escaped: sent raw, the ampersand would end the value
    // after "zh " and start a second parameter.
    const Json payload = runTask(api->get(u"/client/promotions"_s, { { u"lang"_s, u"zh & en"_s } }));
    EXPECT_EQ(payload, (Json { { "items", { 1, 2 } } }));

    const httplib::Headers headers = m_api.lastHeaders();
    auto header = [&headers](const char *name) {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string("<absent>") : found->second;
    };
    EXPECT_EQ(header("Content-Type"), "application/json");
    EXPECT_EQ(header("Accept"), "application/json");
    EXPECT_EQ(header("User-Agent"), "Vesk/2.3.4 (Linux; 6.1.0-18-amd64)");
    EXPECT_EQ(header("Authorization"), "Bearer t0ken");
    EXPECT_EQ(m_api.lastQuery("lang"), "zh & en");
}

TEST_F(ApiClientTest, PublicPathAndEmptyTokenSendNoAuthorization)
{
    runTask(client(u"t0ken"_s)->get(u"/client/check-update"_s));
    // Read before the next request, whose headers replace these.
    EXPECT_EQ(m_api.lastHeaders().count("Authorization"), 0u);
    // Here the path needs a token but the token is empty, so the header is left out instead of
    // being sent as a bare "Bearer ".
    runTask(client(u""_s)->get(u"/client/promotions"_s));
    EXPECT_EQ(m_api.lastHeaders().count("Authorization"), 0u);
}

TEST_F(ApiClientTest, RepliesAndTransportFailuresMapToTheirCodes)
{
    auto api = client();

    const ApiException expired = failureOf(api->get(u"/client/expired"_s));
    EXPECT_EQ(expired.code(), 1001);
    EXPECT_EQ(expired.message(), u"登录已过期"_s);
    EXPECT_EQ(expired.statusCode(), 401);
    // The first of two looks at the counter. It must still be 1 after the missing, deep and busy
    // replies, which are failures but not unauthorized ones.
    EXPECT_EQ(m_unauthorized, 1);

    const ApiException missing = failureOf(api->get(u"/client/missing"_s));
    // The 404 page is no envelope and passes settle unchanged; the failure comes from get
    // expecting a map by default and finding text.
    EXPECT_EQ(missing.code(), -2);
    EXPECT_EQ(missing.message(), u"响应数据类型不匹配：期望 map，实际 text"_s);

    // A reply nested past any envelope the API sends is a decode failure, not a crash.
    const ApiException deep = failureOf(api->get(u"/client/deep"_s));
    EXPECT_EQ(deep.code(), -1);
    EXPECT_EQ(deep.message(), u"The reply is marked as JSON but is not valid JSON"_s);
    EXPECT_EQ(deep.statusCode(), 200);

    const ApiException busy = failureOf(api->get(u"/client/busy"_s));
    EXPECT_EQ(busy.code(), 503);
    EXPECT_EQ(busy.message(), u"HTTP 503"_s);
    EXPECT_EQ(busy.statusCode(), 503);
    EXPECT_EQ(m_unauthorized, 1);

    // A separate client, since the receive limit is part of the configuration: it gives up after
    // 300 ms while the handler sleeps for 1500 ms.
    const ApiException slow = failureOf(client(std::nullopt, 300ms)->get(u"/client/slow"_s));
    EXPECT_EQ(slow.code(), -4);
    EXPECT_EQ(slow.message(), u"网络超时，请检查连接"_s);
}

TEST_F(ApiClientTest, RefusedConnectionAndMissingBaseAddress)
{
    ApiClientConfig refused;
    // Lets the system choose a free port and releases it on return, so that nothing listens there
    // and the connection is refused.
    const int closedPort = [] {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return int(probe.serverPort()); // closed again when probe goes away
    }();
    refused.baseUrl = [closedPort] { return u"http://127.0.0.1:%1/api"_s.arg(closedPort); };
    // Both callbacks are empty, so the client must manage without a token source or an
    // unauthorized handler.
    const ApiException connection = failureOf(ApiClient::create({}, {}, refused)->get(u"/client/promotions"_s));
    EXPECT_EQ(connection.code(), -1);
    EXPECT_EQ(connection.message(), u"网络连接失败"_s);

    ApiClientConfig unset;
    // An empty address has its own text, different from the connection failure above, though both
    // use code -1.
    unset.baseUrl = [] { return QString(); };
    const ApiException noBase = failureOf(ApiClient::create({}, {}, unset)->get(u"/client/promotions"_s));
    EXPECT_EQ(noBase.code(), -1);
    EXPECT_EQ(noBase.message(), u"未配置有效的 API 服务地址"_s);
}

TEST_F(ApiClientTest, PlainHttpToAnotherHostIsRefusedBeforeAnyRequest)
{
    // Every connection of the process goes to this listener as its proxy, so a request that left would be
    // seen here; each one is closed at once.
    QTcpServer proxy;
    ASSERT_TRUE(proxy.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    // One signal can stand for several waiting sockets, so the loop drains them all and the count
    // stays exact.
    QObject::connect(&proxy, &QTcpServer::newConnection, &proxy, [&proxy, &connections] {
        while (QTcpSocket *socket = proxy.nextPendingConnection()) {
            ++connections;
            socket->close();
            socket->deleteLater();
        }
    });
    // The application proxy is process-wide and later tests use the network too, so the old one is
    // kept and put back at the end; the active language is handled the same way.
    const QNetworkProxy previous = QNetworkProxy::applicationProxy();
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, proxy.serverPort()));

    const QString language = AppI18n::activeLanguage();
    // The refusal text follows the active language at the time of the failure, so both
    // translations are checked.
    for (const QString &shown : { u"en"_s, u"zh"_s }) {
        AppI18n::setActiveLanguage(shown);
        ApiClientConfig plain;
        plain.baseUrl = [] { return u"http://api.example.com/api"_s; };
        // check-update is a public path that needs no token, so neither a missing token nor its
        // absence from the configuration can explain the refusal.
        const ApiException refused = failureOf(ApiClient::create({}, {}, plain)->get(u"/client/check-update"_s));
        EXPECT_EQ(refused.code(), -1);
        EXPECT_EQ(refused.message(),
            shown == u"en"_s ? u"The API address must use HTTPS (plain HTTP only for this computer)"_s
                             : u"API 服务地址必须使用 HTTPS（仅本机地址可用 HTTP）"_s);
    }
    EXPECT_EQ(connections, 0);

    // The same host over https does leave (and fails at the proxy that closes it).
    ApiClientConfig secure;
    secure.baseUrl = [] { return u"https://api.example.com/api"_s; };
    failureOf(ApiClient::create({}, {}, secure)->get(u"/client/check-update"_s));
    // Shows that the listener does see traffic; without this the zero above would also hold if the
    // proxy were ignored. At least one is asked for, as the number of attempts is not fixed.
    EXPECT_GE(connections, 1);

    QNetworkProxy::setApplicationProxy(previous);
    AppI18n::setActiveLanguage(language);
}

TEST_F(ApiClientTest, CancelAllFailsRequestsInFlight)
{
    auto api = client();
    // A QCoro task starts running when it is created, so the request is already under way when
    // cancelAll comes, before anything awaits it.
    auto pending = api->get(u"/client/slow"_s);
    api->cancelAll();
    const ApiException cancelled = failureOf(std::move(pending));
    EXPECT_EQ(cancelled.code(), -3);
    EXPECT_EQ(cancelled.message(), u"请求已取消"_s);
    // Cancelled before a reply arrived, so there is no status.
    EXPECT_EQ(cancelled.statusCode(), std::nullopt);
}

// The provider: base address from the settings, unauthorized replies log the user out.
class ApiClientProviderTest : public test::StoreFixture { };

// Follows one 401 from the provider-made client to the auth state: the token set below must be
// gone and the state logged out afterwards.
TEST_F(ApiClientProviderTest, UnauthorizedReplyClearsTheTokenAndLogsOut)
{
    LoopbackApi api;
    api.server().Get("/api/client/promotions", [&api](const httplib::Request &request, httplib::Response &response) {
        api.remember(request);
        response.status = 401;
        response.set_content(R"({"code":1001,"message":"请重新登录"})", "application/json");
    });
    Box &settings = open(u"settings"_s);
    ProviderContainer container;
    // The override has to be in place before the first read, since a provider's value is created
    // once and then kept.
    container.overrideWith(appStorageProvider, std::make_shared<AppStorage>(settings));
    Json base = toJson(api.base());
    runTask(settings.put(QString(kApiBaseUrlSetting), std::move(base)));
    // Set before the client is used, so that there is a token to send and later to clear.
    container.read(authTokenProvider)->setValue(u"old"_s);

    auto client = container.read(apiClientProvider);
    EXPECT_THROW(runTask(client->get(u"/client/promotions"_s)), ApiException);
    // The token did go out with the request, so its absence below is the work of the reply.
    EXPECT_EQ(api.lastHeaders().count("Authorization"), 1u);
    EXPECT_EQ(container.read(authTokenProvider)->value(), std::nullopt);
    EXPECT_EQ(container.read(authStateProvider)->value(), AuthState::loggedOut);
    container.dispose();
}

} // namespace
} // namespace vesk
