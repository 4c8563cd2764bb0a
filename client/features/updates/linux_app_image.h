#pragma once

#include "client/core/errors/app_exception.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace vesk {

// A self-replacement that could not be done; the message is ready to show.
class AppImageUpdateError : public AppException {
public:
    using AppException::AppException;
};

// Puts a downloaded AppImage in place of the installed one so that the next start runs it: copies the
// package beside the installed file (flushed to disk), makes the copy executable with "chmod 0755" (run
// directly, no shell) and renames it over the installed file in one step. The installed file is never
// written in place; on any failure the copy is removed and the installed file stays as it was.
// `installedPath` is the value of "APPIMAGE" (may be absent). Yields the installed file's path. Fails with
// AppImageUpdateError: "Cannot determine the installed AppImage path." (no path), "The installed application
// or update package is missing." (no installed file, or an empty package), "Could not prepare the application
// update." (chmod failed), or with the file system's error. The copy runs off the event loop.
QCoro::Task<QString> replaceLinuxAppImage(QString downloadedPackage, std::optional<QString> installedPath);

} // namespace vesk
