/*
 * Posts device reports to a real HTTP server on the loopback address and checks what goes over the
 * wire and which error each bad answer raises. The server loop has its own thread, and the handler
 * and the test share the scripted answer and the recorded request under one mutex. A test sets an
 * answer, runs postDeviceReport() to its end and then reads back what the handler recorded.
 */
#include "client/packages/device_reporting/device_report_client.h"
#include "tests/support/run_task.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// A loopback server whose one route answers with the status and body the test sets, and keeps the last request.
class ReportServer {
public:
    ReportServer()
    {
        m_server.Post(
            "/api/client/devices/report", [this](const httplib::Request &request, httplib::Response &response) {
                // httplib calls this handler on a thread of its own, so it takes the lock before
                // touching what the test thread sets or reads.
                std::lock_guard lock(m_mutex);
                m_body = request.body;
                m_contentType = request.get_header_value("Content-Type");
                m_accept = request.get_header_value("accept");
                ++m_requests;
                response.status = m_status;
                // An empty reply sends the status alone, with no body or content type, as the 204
                // case needs.
                if (!m_reply.empty()) {
                    response.set_content(m_reply, "application/json");
                }
            });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        // Bound already: connections wait in the backlog until the loop runs.
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // stop() before the loop runs would not end it.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~ReportServer()
    {
        // Stopping first makes listen_after_bind() return; joining first would wait forever.
        m_server.stop();
        m_thread.join();
    }

    QUrl url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1/api/client/devices/report").arg(m_port)); }
    // Status and body change under one lock, so a request never gets the new status with the old
    // body. The pair stays in force until the next call.
    void answer(int status, std::string body)
    {
        std::lock_guard lock(m_mutex);
        m_status = status;
        m_reply = std::move(body);
    }
    int requests()
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::string body()
    {
        std::lock_guard lock(m_mutex);
        return m_body;
    }
    std::string contentType()
    {
        std::lock_guard lock(m_mutex);
        return m_contentType;
    }
    std::string accept()
    {
        std::lock_guard lock(m_mutex);
        return m_accept;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    int m_status = 200;
    std::string m_reply = R"({"code":0})";
    std::string m_body;
    std::string m_contentType;
    std::string m_accept;
    int m_requests = 0;
};

const Json kPayload = { { "install_id", "abc-123" }, { "platform", "windows" }, { "extra", 1 } };

TEST(DeviceReportClient, TheBodyCarriesOnlyTheIdentityAndThePlatform)
{
    EXPECT_EQ(minimalDeviceReport(kPayload).dump(), R"({"install_id":"abc-123","platform":"windows"})");
    // A null install_id falls back to device_id, whose value still goes out under the install_id
    // key.
    const Json legacy = { { "device_id", "dev-9" }, { "install_id", nullptr }, { "platform", "windows" } };
    EXPECT_EQ(minimalDeviceReport(legacy).dump(), R"({"install_id":"dev-9","platform":"windows"})");
    // An empty platform, no identity, a numeric identity and a payload that is not an object are
    // refused.
    for (const Json &bad : { Json { { "install_id", "x" }, { "platform", "" } }, Json { { "platform", "windows" } },
             Json { { "install_id", 5 }, { "platform", "windows" } }, Json::array() }) {
        EXPECT_THROW(minimalDeviceReport(bad), FormatError) << bad.dump();
    }
}

TEST(DeviceReportClient, SucceedsOnlyOnA2xxStatusWithCodeZero)
{
    ReportServer server;
    test::runTask(postDeviceReport(server.url(), kPayload));
    EXPECT_EQ(server.body(), R"({"install_id":"abc-123","platform":"windows"})");
    EXPECT_EQ(server.contentType(), "application/json; charset=utf-8");
    EXPECT_EQ(server.accept(), "application/json");

    // Both conditions count: code 1 fails despite status 200, and status 500 fails despite code 0.
    server.answer(200, R"({"code":1,"message":"no"})");
    EXPECT_THROW(test::runTask(postDeviceReport(server.url(), kPayload)), DeviceReportHttpError);
    server.answer(500, R"({"code":0})");
    EXPECT_THROW(test::runTask(postDeviceReport(server.url(), kPayload)), DeviceReportHttpError);
    // 204 is a 2xx status, so this failure comes from the empty body, which is not JSON.
    server.answer(204, "");
    EXPECT_THROW(test::runTask(postDeviceReport(server.url(), kPayload)), FormatError);
    server.answer(200, "[0]");
    EXPECT_THROW(test::runTask(postDeviceReport(server.url(), kPayload)), TypeError);
    // With status 200 and code 0, the size of 40,019 bytes is the one thing that can get this
    // reply refused.
    server.answer(200, R"({"code":0,"pad":")" + std::string(40000, 'x') + "\"}");
    try {
        test::runTask(postDeviceReport(server.url(), kPayload));
        ADD_FAILURE() << "an oversized reply was accepted";
    } catch (const FormatError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Invalid device response"));
    }
}

TEST(DeviceReportClient, AMissingIdentityFailsBeforeAnyRequestAndAClosedPortFails)
{
    ReportServer server;
    const Json noPlatform = { { "install_id", "abc" }, { "platform", "" } };
    EXPECT_THROW(test::runTask(postDeviceReport(server.url(), noPlatform)), FormatError);
    EXPECT_EQ(server.requests(), 0);

    // Nothing listens on this port any more.
    QUrl closed;
    {
        // This server lives just long enough to be given a real port; its destructor stops it
        // before the post below.
        ReportServer gone;
        closed = gone.url();
    }
    EXPECT_THROW(test::runTask(postDeviceReport(closed, kPayload, { 2000ms, 2000ms })), AppException);

    // The identity is not sent over plain http to another host: refused before any connection is tried.
    try {
        test::runTask(postDeviceReport(QUrl(QStringLiteral("http://api.example.com/api/client/devices/report")), kPayload));
        ADD_FAILURE() << "no failure";
    } catch (const AppException &error) {
        // A failed connection raises AppException too, so the message is what shows that the
        // address check refused it.
        EXPECT_EQ(error.message(), QStringLiteral("The device report address must use HTTPS"));
    }
}

} // namespace
} // namespace vesk
