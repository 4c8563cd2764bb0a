#pragma once

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace vesk {

// The configuration file of the proxy core, in the core's working directory.
inline QString coreConfigFileName()
{
    return QStringLiteral("config.yaml");
}

// A private file could not be written; the previous file, if any, is left as it was. On a full disk the user
// reads the store's disk-full text in the active language, followed by the file and the system's reason.
class ConfigFileError : public AppException {
public:
    using AppException::AppException;
    ConfigFileError(TextPair reason, const QString &detail, bool diskFull);
    QString displayText() const override;
    bool diskFull() const noexcept { return m_diskFull; }

private:
    std::optional<TextPair> m_reason;
    QString m_detail;
    bool m_diskFull = false;
};

// Writes `bytes` to `path` readable and writable by the user only, restricted before the first byte is
// written, through the whole-file writer (a temporary file beside it, checked, synced and renamed over the old
// one): a reader never sees half a file, a failed write leaves the old file as it was, and a file others could
// read before is replaced by a private one. The folder must exist. Throws ConfigFileError with the system's
// reason. Blocks on the disk: any thread.
void writePrivateFile(const QString &path, const QByteArray &bytes);

// The one writer of the core's configuration (first start and hot reload): the document (UTF-8 bytes) to
// "config.yaml" in `folder`, as writePrivateFile does, since it holds the controller secret, the local
// listeners' passwords and every node's credentials. Returns the file's path. Throws ConfigFileError.
QString writeCoreConfigFile(const QString &folder, const QByteArray &text);

// Runs `work` on the one thread that writes the core's files (its configuration and its process record), after
// all work handed to that thread before it: a later write is never overtaken by an earlier one, and the event
// loop never waits for the disk. Completes on the calling thread's event loop, failing with what `work` threw.
// `work` must touch no object of the caller's thread.
QCoro::Task<> runCoreFileWork(std::function<void()> work);
// The same for work nobody waits for (a removal when the core has ended or its owner goes away); what it throws
// is dropped. Any thread.
void postCoreFileWork(std::function<void()> work);

// writeCoreConfigFile through runCoreFileWork.
QCoro::Task<QString> writeCoreConfigFileAsync(QString folder, QByteArray text);

} // namespace vesk
