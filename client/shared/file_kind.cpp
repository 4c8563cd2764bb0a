/*
 * Classifies what a path points at and words the result for a message. The check for a regular
 * file builds on both other functions: it classifies the path, then turns an unwanted kind into a
 * sentence. On Windows only missing, folder, regular and other are told apart.
 */
#include "client/shared/file_kind.h"

#include <QFile>
#include <QFileInfo>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace vesk {

FileKind fileKindOf(const QString &path)
{
#ifdef Q_OS_WIN
    const QFileInfo info(path);
    if (!info.exists()) {
        return FileKind::missing;
    }
    return info.isDir() ? FileKind::folder : info.isFile() ? FileKind::regular : FileKind::other;
#else
    struct stat info { };
    // stat follows symbolic links, so a link takes its target's kind and a dangling one is
    // missing. Other failures, such as a denied parent folder, also give missing.
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return FileKind::missing;
    }
    if (S_ISREG(info.st_mode)) {
        return FileKind::regular;
    }
    if (S_ISDIR(info.st_mode)) {
        return FileKind::folder;
    }
    if (S_ISFIFO(info.st_mode)) {
        return FileKind::fifo;
    }
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
        return FileKind::device;
    }
    if (S_ISSOCK(info.st_mode)) {
        return FileKind::socket;
    }
    return FileKind::other;
#endif
}

QString fileKindText(FileKind kind)
{
    switch (kind) {
    case FileKind::folder:
        return QStringLiteral("a folder");
    case FileKind::fifo:
        return QStringLiteral("a FIFO (named pipe)");
    case FileKind::device:
        return QStringLiteral("a device");
    case FileKind::socket:
        return QStringLiteral("a socket");
    case FileKind::other:
        return QStringLiteral("not a regular file");
    case FileKind::missing:
    case FileKind::regular:
        break;
    }
    return {};
}

std::optional<QString> notARegularFile(const QString &path)
{
    const FileKind kind = fileKindOf(path);
    // A missing path passes too, so an empty result does not prove that the file exists.
    if (kind == FileKind::missing || kind == FileKind::regular) {
        return std::nullopt;
    }
    // Worded apart because its text, "not a regular file", would not fit the sentence below.
    if (kind == FileKind::other) {
        return QStringLiteral("\"%1\" is not a regular file").arg(path);
    }
    // Both arguments are replaced in one pass, so a "%2" inside the path stays as it is.
    return QStringLiteral("\"%1\" is %2, not a file").arg(path, fileKindText(kind));
}

} // namespace vesk
