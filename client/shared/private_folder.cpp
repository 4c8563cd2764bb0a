/*
 * Makes sure a folder exists, creating it and its missing parents for the owner alone. It first
 * collects what is missing, then creates that from the outside in, and finally checks that the
 * path really is a folder. Parents that already exist keep their permissions.
 */
#include "client/shared/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

namespace vesk {

namespace {

constexpr QFileDevice::Permissions kPrivateFolder
    = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kOpenToOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

} // namespace

bool makePrivateFolder(const QString &folder, bool tightenExisting)
{
    if (folder.isEmpty()) {
        return false;
    }
    const QString absolute = QDir::cleanPath(QDir(folder).absolutePath());
    QStringList missing;
    // Walks up to the first existing path. With only /a present, /a/b/c gives the list /a/b,
    // /a/b/c, so each parent is made before its child.
    for (QString at = absolute; !QFileInfo::exists(at);) {
        missing.prepend(at);
        const QString parent = QFileInfo(at).absolutePath();
        // A root is its own parent, so the walk must end here.
        if (parent == at) {
            break;
        }
        at = parent;
    }
    // Made with its mode from the start (never a moment open to others), whatever the umask.
    for (const QString &path : std::as_const(missing)) {
        // A failed mkdir is accepted when a folder is there by now, for example one another
        // process just made.
        if (!QDir().mkdir(path, kPrivateFolder) && !QFileInfo(path).isDir()) {
            return false;
        }
    }
    if (!QFileInfo(absolute).isDir()) {
        return false;
    }
#ifndef Q_OS_WIN
    // Permissions are changed only on a folder that was there before and grants something to group
    // or others.
    if (tightenExisting && missing.isEmpty() && (QFile::permissions(absolute) & kOpenToOthers)) {
        return QFile::setPermissions(absolute, kPrivateFolder);
    }
#endif
    return true;
}

} // namespace vesk
