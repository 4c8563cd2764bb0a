/*
 * Names probe folders after the process that makes them and later deletes those whose maker is
 * gone. The id written by probeFolderTemplate() is parsed back by removeLeftoverProbeFolders(), so
 * the two must agree on the form of the name. A folder goes only after its name, its owner process
 * and the folder itself have each passed a check.
 */
#include "client/features/nodes/testing/probe_folders.h"

#include "client/platform/child_process.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace Qt::StringLiterals;

namespace vesk {

namespace {

bool runs(qint64 pid)
{
#ifdef _WIN32
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
    // With no handle, only a refused access counts as running; every other error means the process
    // is gone.
    if (!process) {
        // Refused: it runs, as someone else's.
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool active = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return active;
#else
    return processRuns(pid);
#endif
}

// A real folder (no link) of this user. On Windows the temporary folder is the user's own.
bool ownFolder(const QString &path)
{
#ifdef _WIN32
    const QFileInfo info(path);
    return info.isDir() && !info.isSymLink() && !info.isJunction();
#else
    // lstat() looks at the entry itself, so a link to a folder fails the S_ISDIR test.
    struct stat status { };
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode)
        && status.st_uid == ::geteuid();
#endif
}

} // namespace

QString probeFolderTemplate(const QString &prefix)
{
    // With prefix "p-" and process id 4120 this gives "p-4120-XXXXXX", whose X's QTemporaryDir
    // replaces.
    return QDir(QDir::tempPath()).filePath(prefix + QString::number(QCoreApplication::applicationPid()) + u"-XXXXXX"_s);
}

int removeLeftoverProbeFolders(const QString &temporaryFolder, const QStringList &prefixes)
{
    const QDir folder(temporaryFolder);
    const qint64 self = QCoreApplication::applicationPid();
    int removed = 0;
    for (const QString &prefix : prefixes) {
        const QStringList names
            = folder.entryList({ prefix + u'*' }, QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString &name : names) {
            const QString rest = name.mid(prefix.size());
            const qsizetype dash = rest.indexOf(u'-');
            bool numbered = false;
            // For "p-4120-aB3xYz" the rest is "4120-aB3xYz", the dash is at 4 and the owner is
            // 4120. A missing or leading dash leaves `numbered` false, as does text that is no
            // number, and the folder stays.
            const qint64 owner = dash > 0 ? rest.left(dash).toLongLong(&numbered) : 0;
            if (!numbered || owner <= 0 || owner == self || runs(owner)) {
                continue;
            }
            const QString path = folder.filePath(name);
            // N.B. removeRecursively removes links inside as entries, never what they point at.
            if (ownFolder(path) && QDir(path).removeRecursively()) {
                // A folder that could be deleted only in part is not counted.
                ++removed;
            }
        }
    }
    return removed;
}

} // namespace vesk
