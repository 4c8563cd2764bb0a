#pragma once

// A loopback web page for the proxy core (or the stand-in) to relay requests to. Served by cpp-httplib on
// its own thread; link PkgConfig::HTTPLIB.

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>

#ifdef QT_CORE_LIB
#include <QString>
#endif

namespace vesk::test {

class OriginServer {
public:
    explicit OriginServer(std::string body, std::string path = "/page", std::string contentType = "text/plain")
        : m_body(std::move(body))
        , m_path(std::move(path))
    {
        m_server.Get(m_path, [this, contentType](const httplib::Request &, httplib::Response &response) {
            response.set_content(m_body, contentType);
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // Stopping a server whose loop has not started yet would leave the join waiting for ever.
        while (!m_server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~OriginServer()
    {
        m_server.stop();
        m_thread.join();
    }
    OriginServer(const OriginServer &) = delete;
    OriginServer &operator=(const OriginServer &) = delete;

    int port() const { return m_port; }
    const std::string &body() const { return m_body; }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(m_port) + m_path; }
#ifdef QT_CORE_LIB
    QString url() const { return QString::fromStdString(address()); }
#endif

private:
    std::string m_body;
    std::string m_path;
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
};

} // namespace vesk::test
