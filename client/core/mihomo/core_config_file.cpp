#include "client/core/mihomo/core_config_file.h"

#include <QDir>
#include <QSaveFile>
#include <QThread>

#include <QCoro/QCoroThread>

#include <exception>
#include <memory>

namespace vesk {

void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    const auto failed = [&path](const QString &reason) {
        return ConfigFileError(QStringLiteral("Cannot write %1: %2").arg(QDir::toNativeSeparators(path), reason));
    };
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw failed(file.errorString());
    }
    // N.B. before any byte is written, so the secrets are never readable by others.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        file.cancelWriting();
        throw failed(QStringLiteral("cannot restrict its permissions"));
    }
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        throw failed(reason);
    }
    // Commits through a sync to disk and a rename over the old file.
    if (!file.commit()) {
        throw failed(file.errorString());
    }
}

QString writeCoreConfigFile(const QString &folder, const QByteArray &text)
{
    const QString path = QDir(folder).filePath(coreConfigFileName());
    writePrivateFile(path, text);
    return path;
}

QCoro::Task<QString> writeCoreConfigFileAsync(QString folder, QByteArray text)
{
    QString path;
    std::exception_ptr error;
    std::unique_ptr<QThread> worker(QThread::create([&folder, &text, &path, &error] {
        try {
            path = writeCoreConfigFile(folder, text);
        } catch (...) {
            error = std::current_exception();
        }
    }));
    worker->start();
    auto finished = qCoro(worker.get());
    co_await finished.waitForFinished();
    if (error) {
        std::rethrow_exception(error);
    }
    co_return path;
}

} // namespace vesk
