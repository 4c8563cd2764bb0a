#pragma once

#include "client/core/errors/app_exception.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

namespace vesk {

// The configuration file of the proxy core, in the core's working directory.
inline QString coreConfigFileName()
{
    return QStringLiteral("config.yaml");
}

// The configuration file could not be written; the previous file, if any, is left as it was.
class ConfigFileError : public AppException {
public:
    using AppException::AppException;
};

// Writes the document (UTF-8 bytes) to "config.yaml" in `folder` and returns the file's path. The file holds
// node credentials and the controller secret, so it is readable and writable by the user only; it is
// written to a temporary file beside it and renamed over the old one, so the core never reads a half
// written file. Throws ConfigFileError. Blocks on the disk: any thread.
QString writeCoreConfigFile(const QString &folder, const QByteArray &text);

// The same on a worker thread; completes on the calling thread's event loop.
QCoro::Task<QString> writeCoreConfigFileAsync(QString folder, QByteArray text);

} // namespace vesk
