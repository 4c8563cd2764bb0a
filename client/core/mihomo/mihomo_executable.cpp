#include "client/core/mihomo/mihomo_executable.h"

#include "client/platform/privilege.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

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
    if (!search.administrator && !fromEnvironment.isEmpty()) {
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

std::optional<QString> resolveMihomoExecutable(const MihomoExecutableSearch &search)
{
    for (const QString &candidate : mihomoExecutableCandidates(search)) {
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return std::nullopt;
}

} // namespace vesk
