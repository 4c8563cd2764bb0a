#pragma once

// What the update tests share: a loopback HTTPS package server whose certificate authority the process
// trusts, and an update platform that records what an installation would start instead of ending the test.

#include "client/features/updates/update_platform.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// Serves "/package" (the bytes of setPackage, in 64 KiB pieces with a known length) and "/stall" (a
// length of 1 MiB, the first 64 KiB, then nothing until the server stops) and "/stall-once" (as
// "/package", but the first request of the server's life stops as "/stall" does after 64 KiB) and "/slow" (1 MiB in 16 KiB
// pieces, one every 100 ms) and "/endless" (1 GiB without an announced length, as fast as the client
// takes it) over https on 127.0.0.1.
class PackageServer {
public:
    PackageServer();
    ~PackageServer();
    PackageServer(const PackageServer &) = delete;
    PackageServer &operator=(const PackageServer &) = delete;

    void setPackage(QByteArray bytes);
    QString url(const QString &path = QStringLiteral("/package")) const;
    int requests() const { return m_requests.load(); }
    // The bytes of "/endless" handed to the connection so far.
    qint64 endlessSent() const { return m_endlessSent.load(); }
    static constexpr qint64 kEndlessBytes = qint64(1) << 30;
    // The Cache-Control header of the last request.
    std::string lastCacheControl() const;

private:
    QTemporaryDir m_dir;
    std::unique_ptr<httplib::SSLServer> m_server;
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::string m_package;
    std::string m_cacheControl;
    std::atomic<int> m_requests { 0 };
    std::atomic<qint64> m_endlessSent { 0 };
    std::atomic<bool> m_stopping { false };
    int m_port = 0;
};

// The lower-case hexadecimal SHA-256 of `bytes`.
QString sha256Hex(const QByteArray &bytes);

// The system facilities, answered by the test: a temporary support folder, a chosen package format, and a
// record of the processes an installation starts and of the exit it asks for.
class RecordingUpdatePlatform : public UpdatePlatform {
public:
    struct Started {
        QString program;
        QStringList arguments;
    };

    explicit RecordingUpdatePlatform(QString supportDir)
        : m_supportDir(std::move(supportDir))
    { }

    AppPackageInfo packageInfo() const override { return { QStringLiteral("1.4.0"), QStringLiteral("140") }; }
    QString applicationSupportDir() const override { return m_supportDir; }
    PackageFormat packageFormat() const override { return format; }
    QString processorAbi() const override { return abi; }
    QString executableDir() const override { return installDir; }
    std::optional<QString> appImagePath() const override { return appImage; }
    qint64 processId() const override { return 4242; }
    bool startDetached(const QString &program, const QStringList &arguments) override
    {
        started.push_back({ program, arguments });
        return startSucceeds;
    }
    void exitProcess(int code) override { exitCodes.push_back(code); }
    QString findProgram(const QString &program) const override
    {
        return programs.contains(program) ? QStringLiteral("/usr/bin/") + program : QString();
    }
    QCoro::Task<bool> runToEnd(QString program, QStringList arguments) override
    {
        started.push_back({ program, arguments });
        co_return runStarts;
    }
    UpdateDownloadTimeouts downloadTimeouts() const override { return timeouts; }

    PackageFormat format = PackageFormat::linuxAppImage;
    QString abi = QStringLiteral("x86_64");
    QString installDir = QStringLiteral("C:/Program Files/Vesk");
    std::optional<QString> appImage;
    QStringList programs;
    bool startSucceeds = true;
    bool runStarts = true;
    UpdateDownloadTimeouts timeouts;
    std::vector<Started> started;
    std::vector<int> exitCodes;

private:
    QString m_supportDir;
};

} // namespace vesk::test
