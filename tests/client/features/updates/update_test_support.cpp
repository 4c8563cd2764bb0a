/*
 * Runs an https server on the loopback address in a thread of its own, with routes that deliver a
 * package, stall, trickle or send far more than expected. The constructor writes the certificates,
 * adds their authority to Qt's default configuration, registers the routes and returns once the
 * server is running. Handlers run on the server's threads while the test calls from its own, so
 * the package and the recorded header are guarded by a mutex and the counters are atomic. Handlers
 * that wait do so on a stop flag, which the destructor has to raise before it stops the server.
 */
#include "tests/client/features/updates/update_test_support.h"

#include "tools/standin-api/test_ca.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <chrono>

namespace vesk::test {

PackageServer::PackageServer()
{
    const std::string dir = m_dir.path().toStdString();
    // Has to come first: both the authority read next and the SSLServer's certificate and key are
    // files written here.
    standin::writeTestCertificates(dir);
    QFile ca(m_dir.filePath(QStringLiteral("ca.pem")));
    if (ca.open(QIODevice::ReadOnly)) {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // The new authority is appended, so the existing ones stay valid. The default applies to
        // connections configured afterwards, so the server must exist before a client connects.
        QList<QSslCertificate> authorities = config.caCertificates();
        authorities += QSslCertificate::fromData(ca.readAll(), QSsl::Pem);
        config.setCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(config);
    }
    m_server = std::make_unique<httplib::SSLServer>((dir + "/server.pem").c_str(), (dir + "/server-key.pem").c_str());
    m_server->Get("/package", [this](const httplib::Request &request, httplib::Response &response) {
        ++m_requests;
        std::string body;
        {
            // The lock covers only the copy, so a slow transfer never holds up setPackage().
            std::lock_guard lock(m_mutex);
            m_cacheControl = request.get_header_value("Cache-Control");
            body = m_package;
        }
        // The provider runs after this handler has returned, so it needs shared ownership of the
        // bytes.
        auto shared = std::make_shared<std::string>(std::move(body));
        response.set_content_provider(shared->size(), "application/octet-stream",
            [shared](size_t offset, size_t length, httplib::DataSink &sink) {
                // Pieces with a pause between them, so the client sees the transfer grow.
                const size_t piece = std::min<size_t>(length, 64 * 1024);
                // The default test package of 49 pieces thus takes at least 147 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                sink.write(shared->data() + offset, piece);
                return true;
            });
    });
    m_server->Get("/stall", [this](const httplib::Request &, httplib::Response &response) {
        ++m_requests;
        response.set_content_provider(1024 * 1024, "application/octet-stream",
            [this](size_t offset, size_t, httplib::DataSink &sink) {
                // The library calls again with the offset moved on by what was written: the second
                // call arrives with 65536 and falls into the wait.
                if (offset == 0) {
                    const std::string first(64 * 1024, 'x');
                    sink.write(first.data(), first.size());
                    return true;
                }
                while (!m_stopping.load()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // Ends the response short of its announced length.
                return false;
            });
    });
    m_server->Get("/stall-once", [this](const httplib::Request &, httplib::Response &response) {
        // Increment and comparison use one atomic result, so just one request can be the first.
        // Requests to the other routes count as well.
        const bool first = ++m_requests == 1;
        std::string body;
        {
            std::lock_guard lock(m_mutex);
            body = m_package;
        }
        auto shared = std::make_shared<std::string>(std::move(body));
        response.set_content_provider(shared->size(), "application/octet-stream",
            [this, shared, first](size_t offset, size_t length, httplib::DataSink &sink) {
                const size_t piece = std::min<size_t>(length, 64 * 1024);
                if (first && offset > 0) {
                    while (!m_stopping.load()) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    return false;
                }
                sink.write(shared->data() + offset, piece);
                return true;
            });
    });
    m_server->Get("/endless", [this](const httplib::Request &, httplib::Response &response) {
        ++m_requests;
        // No length announced: only what arrives tells the client how long the body is.
        response.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink &sink) {
            static const std::string block(64 * 1024, 'e');
            // The limit of 1 GiB is reached after 16384 blocks.
            if (m_stopping.load() || m_endlessSent.load() >= kEndlessBytes) {
                sink.done();
                return true;
            }
            // Counted before the write, so a block whose write fails is included.
            m_endlessSent += qint64(block.size());
            return sink.write(block.data(), block.size());
        });
    });
    m_server->Get("/slow", [this](const httplib::Request &, httplib::Response &response) {
        ++m_requests;
        response.set_content_provider(1024 * 1024, "application/octet-stream",
            [this](size_t, size_t length, httplib::DataSink &sink) {
                // Checked before each piece, so stopping need not wait for all 64 pieces, about
                // 6.4 s.
                if (m_stopping.load()) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                const std::string piece(std::min<size_t>(length, 16 * 1024), 's');
                sink.write(piece.data(), piece.size());
                return true;
            });
    });
    // Binding before the thread starts makes the port known to url() without synchronisation.
    m_port = m_server->bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    while (!m_server->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

PackageServer::~PackageServer()
{
    // The flag must come first: a handler still waiting in a stall would keep the server's
    // threads, and so the join, from finishing.
    m_stopping = true;
    m_server->stop();
    m_thread.join();
}

// Affects later requests only; a transfer under way keeps its own copy.
void PackageServer::setPackage(QByteArray bytes)
{
    std::lock_guard lock(m_mutex);
    m_package = bytes.toStdString();
}

QString PackageServer::url(const QString &path) const
{
    return QStringLiteral("https://127.0.0.1:%1%2").arg(m_port).arg(path);
}

// Only "/package" records this header; requests to the other routes leave it unchanged.
std::string PackageServer::lastCacheControl() const
{
    std::lock_guard lock(m_mutex);
    return m_cacheControl;
}

QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

} // namespace vesk::test
