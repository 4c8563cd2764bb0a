#include "client/core/mihomo/core_config_file.h"

#include "client/core/async/background.h"
#include "client/core/storage/storage_error.h"
#include "client/shared/whole_file_qt.h"

#include <QDir>
#include <QThreadPool>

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

namespace {

QThreadPool &coreFileThread()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool; // lives as long as the process: a removal may still be queued at exit
        // One thread takes the work in the order it was queued, and stays: no thread ends between two writes.
        made->setMaxThreadCount(1);
        made->setExpiryTimeout(-1);
        return made;
    }();
    return *pool;
}

} // namespace

QCoro::Task<> runCoreFileWork(std::function<void()> work)
{
    auto running = runOnPool<bool>(coreFileThread(), [work = std::move(work)] {
        work();
        return true;
    });
    co_await std::move(running);
}

void postCoreFileWork(std::function<void()> work)
{
    coreFileThread().start([work = std::move(work)] {
        try {
            work();
        } catch (...) { }
    });
}

QCoro::Task<QString> writeCoreConfigFileAsync(QString folder, QByteArray text)
{
    auto path = std::make_shared<QString>();
    // N.B. GCC 12 destroys temporaries of a co_await expression twice: the task is named first.
    auto writing = runCoreFileWork([folder, text, path] { *path = writeCoreConfigFile(folder, text); });
    co_await std::move(writing);
    co_return *path;
}

} // namespace vesk
