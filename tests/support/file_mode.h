#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace vesk::test {

// The permission bits of a file, as tests of private files check them; 0 when the file cannot be read.
inline mode_t fileMode(const QString &path)
{
    struct stat info { };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

} // namespace vesk::test
