#include "client/features/updates/linux_app_image.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <QCoro/QCoroProcess>
#include <QCoro/QCoroThread>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace vesk {

namespace {

using namespace std::chrono_literals;

// Copies `from` to `to` and flushes the copy to disk; the error text, empty on success. Runs on a worker thread.
QString copyAndSync(const QString &from, const QString &to)
{
    std::error_code error;
    std::filesystem::copy_file(
        from.toStdString(), to.toStdString(), std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        return QStringLiteral("Could not copy the update package: %1").arg(QString::fromStdString(error.message()));
    }
    const int fd = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return QStringLiteral("Could not open the update copy: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    QString failure;
    if (::fsync(fd) != 0) {
        failure
            = QStringLiteral("Could not flush the update copy: %1").arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    // Closed also when flushing failed.
    ::close(fd);
    return failure;
}

void removeIfExists(const QString &path)
{
    if (QFileInfo::exists(path)) {
        QFile::remove(path);
    }
}

QCoro::Task<> prepareAndRename(QString package, QString installed, QString temporary)
{
    auto failure = std::make_shared<QString>();
    std::unique_ptr<QThread> worker(
        QThread::create([package, temporary, failure] { *failure = copyAndSync(package, temporary); }));
    worker->start();
    // Unbounded on purpose: a local copy always ends, and the thread must not be destroyed while it runs.
    // N.B. GCC 12 destroys temporaries of a co_await expression twice: the wrappers are named first.
    auto thread = qCoro(worker.get());
    co_await thread.waitForFinished(std::chrono::milliseconds(-1));
    if (!failure->isEmpty()) {
        throw AppImageUpdateError(*failure);
    }

    QProcess chmod;
    chmod.setProgram(QStringLiteral("chmod"));
    chmod.setArguments({ QStringLiteral("0755"), temporary });
    chmod.start();
    auto process = qCoro(chmod);
    const bool started = co_await process.waitForStarted(10s);
    bool finished = false;
    if (started) {
        finished = co_await process.waitForFinished(60s);
    }
    if (!finished || chmod.exitStatus() != QProcess::NormalExit || chmod.exitCode() != 0) {
        if (chmod.state() != QProcess::NotRunning) {
            chmod.kill();
            co_await process.waitForFinished(5s);
        }
        throw AppImageUpdateError(QStringLiteral("Could not prepare the application update."));
    }

    std::error_code error;
    // POSIX rename replaces the installed file in one step.
    std::filesystem::rename(temporary.toStdString(), installed.toStdString(), error);
    if (error) {
        throw AppImageUpdateError(QStringLiteral("Could not replace the installed application: %1")
                                      .arg(QString::fromStdString(error.message())));
    }
}

} // namespace

QCoro::Task<QString> replaceLinuxAppImage(QString downloadedPackage, std::optional<QString> installedPath)
{
    if (!installedPath || installedPath->trimmed().isEmpty()) {
        throw AppImageUpdateError(QStringLiteral("Cannot determine the installed AppImage path."));
    }
    // An absolute path: a relative one could start with "-" and read as an option of chmod.
    const QString installed = QFileInfo(*installedPath).absoluteFilePath();
    const QFileInfo package(downloadedPackage);
    if (!QFileInfo(installed).isFile() || !package.isFile() || package.size() == 0) {
        throw AppImageUpdateError(QStringLiteral("The installed application or update package is missing."));
    }

    const QString temporary = installed
        + QStringLiteral(".vesk-update-%1-%2")
              .arg(QCoreApplication::applicationPid())
              .arg(std::chrono::duration_cast<std::chrono::microseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                       .count());
    std::exception_ptr failure;
    try {
        QString source = package.absoluteFilePath();
        QString target = installed;
        QString copy = temporary;
        co_await prepareAndRename(std::move(source), std::move(target), std::move(copy));
    } catch (...) {
        failure = std::current_exception();
    }
    removeIfExists(temporary);
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return installed;
}

} // namespace vesk
