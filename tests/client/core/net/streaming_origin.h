#pragma once

// A loopback HTTP (or HTTPS) server whose replies never end: it floods a body at full speed or trickles
// one byte at a time, until the client goes away. Served by cpp-httplib on its own thread; link
// PkgConfig::HTTPLIB and OpenSSL.

#include <httplib.h>

// After httplib.h, which wants the sockets header before any other Windows header.
#include "tests/support/loopback_certificate.h"

#include <QProcess>
#include <QSslCertificate>
#include <QString>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace vesk::test {

class StreamingOrigin {
public:
    enum class Pace { flood, trickle };

    // Every path answers with status 200, `contentType` and a body that starts with `prefix` and goes on
    // for ever; paths that contain "latency" or "/up" (the speed test's short steps) get a short reply.
    StreamingOrigin(Pace pace, bool tls,
        std::string prefix = R"({"code":0,"data":{"has_update":true,"release_notes":")",
        std::string contentType = "application/json; charset=utf-8")
        : m_pace(pace)
        , m_prefix(std::move(prefix))
        , m_contentType(std::move(contentType))
    {
        if (tls) {
            const QString key = m_dir.filePath(QStringLiteral("key.pem"));
            const QString cert = m_dir.filePath(QStringLiteral("cert.pem"));
            writeLoopbackCertificate(cert, key);
            certificates = QSslCertificate::fromPath(cert);
            m_server
                = std::make_unique<httplib::SSLServer>(cert.toLocal8Bit().constData(), key.toLocal8Bit().constData());
        } else {
            m_server = std::make_unique<httplib::Server>();
        }
        const auto handler = [this](const httplib::Request &request, httplib::Response &response) {
            ++m_requests;
            if (request.path.find("latency") != std::string::npos || request.path.find("/up") != std::string::npos) {
                response.set_content("ok", "text/plain");
                return;
            }
            response.set_chunked_content_provider(
                m_contentType, [this, sent = false](size_t, httplib::DataSink &sink) mutable {
                    if (m_stopping) {
                        return false;
                    }
                    if (!sent) {
                        sent = true;
                        return sink.write(m_prefix.data(), m_prefix.size());
                    }
                    if (m_pace == Pace::trickle) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(200));
                        return !m_stopping && sink.write("a", 1);
                    }
                    static const std::string block(64 * 1024, 'a');
                    if (!sink.write(block.data(), block.size())) {
                        return false;
                    }
                    m_floodBytes += static_cast<qint64>(block.size());
                    return true;
                });
        };
        m_server->Get(R"(.*)", handler);
        m_server->Post(R"(.*)", handler);
        m_server->set_keep_alive_max_count(1);
        // A reply that never ends keeps waiting for a client that reads slowly: by default the server gives up
        // on a client that has not taken a write for 5 s, and a reader starved that long on a busy machine would
        // meet a closed connection instead of its own limit. A client that goes away ends the write at once.
        m_server->set_write_timeout(300, 0);
        m_port = m_server->bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server->listen_after_bind(); });
        // Stopping a server whose loop has not started yet would leave the join waiting for ever.
        while (!m_server->is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ~StreamingOrigin()
    {
        m_stopping = true;
        m_server->stop();
        m_thread.join();
    }
    StreamingOrigin(const StreamingOrigin &) = delete;
    StreamingOrigin &operator=(const StreamingOrigin &) = delete;

    int port() const { return m_port; }
    int requests() const { return m_requests; }
    // Bytes of the endless body handed to the connection so far (flood pace).
    qint64 floodBytes() const { return m_floodBytes; }
    // "http(s)://127.0.0.1:<port>"
    QString base() const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(certificates.isEmpty() ? u"http" : u"https").arg(m_port);
    }

    QList<QSslCertificate> certificates;

private:
    Pace m_pace;
    std::string m_prefix;
    std::string m_contentType;
    QTemporaryDir m_dir;
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    std::atomic<bool> m_stopping { false };
    std::atomic<int> m_requests { 0 };
    std::atomic<qint64> m_floodBytes { 0 };
    int m_port = 0;
};

} // namespace vesk::test
