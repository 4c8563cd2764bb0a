#include "client/core/mihomo/core_config_file.h"

#include "client/core/storage/storage_error.h"
#include "client/shared/whole_file_qt.h"

#include <QDir>
#include <QThread>

#include <QCoro/QCoroThread>

#include <exception>
#include <memory>

namespace vesk {

ConfigFileError::ConfigFileError(TextPair reason, const QString &detail, bool diskFull)
    : AppException(reason.en + detail)
    , m_reason(std::move(reason))
    , m_detail(detail)
    , m_diskFull(diskFull)
{ }

QString ConfigFileError::displayText() const
{
    return m_reason ? AppI18n::pickCurrent(*m_reason) + m_detail : message();
}

void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    try {
        writeWholeFile(path, bytes, FileAccess::ownerOnly);
    } catch (const WholeFileError &error) {
        const QString reason = wholeFileReason(error);
        const QString native = QDir::toNativeSeparators(path);
        if (error.diskFull()) {
            throw ConfigFileError(diskFullText(), QStringLiteral(" (file \"%1\"): %2").arg(native, reason), true);
        }
        throw ConfigFileError(QStringLiteral("Cannot write %1: %2").arg(native, reason));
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
