#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

namespace vesk::test {

// Starts our loopback stand-in of the makers' web API on a free port with a certificate authority made
// for this run, and makes the process trust that authority (QSslConfiguration default). Each instance
// holds its own random client key. The process ends with the object.
class StandinApi {
public:
    StandinApi();
    ~StandinApi();
    StandinApi(const StandinApi &) = delete;
    StandinApi &operator=(const StandinApi &) = delete;

    bool isRunning() const { return m_port > 0; }
    QString error() const { return m_error; }

    int port() const { return m_port; }
    // "127.0.0.1:<port>": the host setting of the free-subscription transport.
    QString hostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    // "https://127.0.0.1:<port>": the base address of the client API.
    QString baseUrl() const { return QStringLiteral("https://") + hostAndPort(); }

    QString keyId() const { return QStringLiteral("vesk-key-test0001"); }
    QString clientKey() const { return m_clientKey; } // base64url, 32 bytes
    QByteArray requestTag() const { return QByteArrayLiteral("TEST-REQ-01"); }
    QByteArray sessionLabel() const { return QByteArrayLiteral("test-session-label\r\n"); }
    QByteArray responseLabel() const { return QByteArrayLiteral("test-response-label!"); }

    // Merges `patch` into what the stand-in answers (see tools/standin-api/main.cpp). Blocking, with
    // a bounded wait: for test set-up only.
    bool setBehaviour(const nlohmann::ordered_json &patch);
    // Every request received so far: method, path, body, headers, query.
    nlohmann::ordered_json requests();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    QString m_clientKey;
    QString m_error;
    int m_port = 0;
};

} // namespace vesk::test
