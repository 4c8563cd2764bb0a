#include "client/core/mihomo/mihomo_executable.h"

#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/platform/privilege.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace vesk {

QString mihomoExecutableName()
{
#ifdef _WIN32
    return QStringLiteral("mihomo.exe");
#else
    return QStringLiteral("mihomo");
#endif
}

MihomoExecutableSearch MihomoExecutableSearch::current()
{
    MihomoExecutableSearch search;
    search.programFolder = QCoreApplication::applicationDirPath();
    search.workingFolder = QDir::currentPath();
    search.environmentPath = qEnvironmentVariable(kMihomoPathVariable);
    search.administrator = runningAsAdministrator();
    return search;
}

QStringList mihomoExecutableCandidates(const MihomoExecutableSearch &search)
{
    const QString name = mihomoExecutableName();
    QStringList candidates;
    const QString fromEnvironment = search.environmentPath.trimmed();
#ifdef _WIN32
    // Elevated on Windows only the installed copies count: folder rights there are the installer's business,
    // and a core from elsewhere would run elevated and be exempt from the kill switch.
    const bool useEnvironment = !search.administrator;
#else
    const bool useEnvironment = true; // as root, resolveMihomoExecutable checks who can change the program
#endif
    if (useEnvironment && !fromEnvironment.isEmpty()) {
        candidates << fromEnvironment;
    }
    const QDir program(search.programFolder);
    candidates << program.filePath(name);
    candidates << program.filePath(QStringLiteral("data/assets/mihomo/") + name);
    if (!search.administrator) {
        candidates << QDir(search.workingFolder).filePath(QStringLiteral("assets/mihomo/") + name);
    }
    return candidates;
}

std::optional<QString> mihomoProgramRefusal(const QString &path)
{
#ifdef _WIN32
    Q_UNUSED(path);
    return std::nullopt; // elevated, the variable is not read at all (mihomoExecutableCandidates)
#else
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (canonical.isEmpty()) {
        return std::nullopt; // gone: the lookup passes it over
    }
    // The program first, then each folder up to the root: any of them that another user may change could
    // swap the program that runs as root. A folder others may write to is safe with the sticky bit (as /tmp):
    // then only an entry's owner, root here, may rename or remove it.
    for (QString current = canonical;;) {
        struct stat info { };
        if (::stat(QFile::encodeName(current).constData(), &info) != 0) {
            return AppI18n::pickCurrent(QStringLiteral("{path} cannot be checked"), QStringLiteral("无法检查 {path}"))
                .replace(QStringLiteral("{path}"), current);
        }
        if (info.st_uid != 0) {
            return AppI18n::pickCurrent(
                QStringLiteral("{path} is not owned by root"), QStringLiteral("{path} 的所有者不是 root"))
                .replace(QStringLiteral("{path}"), current);
        }
        const bool stickyFolder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !stickyFolder) {
            return AppI18n::pickCurrent(QStringLiteral("{path} is writable by group or other users"),
                QStringLiteral("{path} 可被用户组或其他用户写入"))
                .replace(QStringLiteral("{path}"), current);
        }
        if (current == QStringLiteral("/")) {
            return std::nullopt;
        }
        current = QFileInfo(current).path();
    }
#endif
}

std::optional<QString> resolveMihomoExecutable(const MihomoExecutableSearch &search)
{
    const QString fromEnvironment = search.environmentPath.trimmed();
    for (const QString &candidate : mihomoExecutableCandidates(search)) {
        if (!QFileInfo(candidate).isFile()) {
            continue;
        }
        if (search.administrator && !fromEnvironment.isEmpty() && candidate == fromEnvironment) {
            if (const std::optional<QString> refusal = mihomoProgramRefusal(candidate)) {
                throw MihomoUnavailableException(
                    AppI18n::pickCurrent(QStringLiteral("Vesk runs as root and does not start the core that "
                                                        "QUORVEL_MIHOMO_PATH names: "),
                        QStringLiteral("Vesk 以 root 身份运行，不会启动 QUORVEL_MIHOMO_PATH 指定的内核："))
                    + *refusal);
            }
            // The checked path, so a link changed after the check does not decide what runs.
            return QFileInfo(candidate).canonicalFilePath();
        }
        return candidate;
    }
    return std::nullopt;
}

} // namespace vesk
