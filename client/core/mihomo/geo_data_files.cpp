#include "client/core/mihomo/geo_data_files.h"

#include "client/core/errors/app_exception.h"
#include "client/platform/background_call.h"
#include "client/shared/private_folder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace vesk {

namespace {

void copyMissing(const QString &folder, const QStringList &assetFolders)
{
    if (!makePrivateFolder(folder)) {
        throw StateError(QStringLiteral("Cannot create the core folder ") + folder);
    }
    const std::pair<const char *, qint64> files[] = {
        { kGeoIpFile, kMinimumRuleDataSize },
        { kGeoSiteFile, kMinimumRuleDataSize },
        { kCountryDatabaseFile, 1 },
    };
    for (const auto &[name, minimum] : files) {
        const QString target = QDir(folder).filePath(QString::fromLatin1(name));
        const QFileInfo existing(target);
        if (existing.exists() && existing.size() >= minimum) {
            continue;
        }
        for (const QString &assets : assetFolders) {
            const QString shipped = QDir(assets).filePath(QString::fromLatin1(name));
            if (!QFileInfo(shipped).isFile()) {
                continue;
            }
            // Copied under a temporary name first: an interrupted copy never passes for the real file.
            const QString temporary = target + QStringLiteral(".tmp");
            QFile::remove(temporary);
            if (!QFile::copy(shipped, temporary)) {
                throw StateError(QStringLiteral("Cannot copy %1 to %2").arg(shipped, temporary));
            }
            if ((existing.exists() && !QFile::remove(target)) || !QFile::rename(temporary, target)) {
                QFile::remove(temporary);
                throw StateError(QStringLiteral("Cannot replace ") + target);
            }
            break;
        }
    }
}

} // namespace

QString mihomoDataFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("mihomo"));
}

QStringList mihomoAssetFolders()
{
    return { QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data/assets/mihomo")),
        QDir(QDir::currentPath()).filePath(QStringLiteral("assets/mihomo")) };
}

QCoro::Task<> ensureBundledMihomoData(QString folder, QStringList assetFolders)
{
    std::function<void()> work = [folder, assetFolders] { copyMissing(folder, assetFolders); };
    co_await runOnOwnThread(std::move(work));
}

} // namespace vesk
