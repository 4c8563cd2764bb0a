#include "client/core/mihomo/geo_data_files.h"

#include "client/core/errors/app_exception.h"
#include "client/platform/background_call.h"
#include "client/shared/private_folder.h"
#include "client/shared/whole_file_qt.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace vesk {

namespace {

// The bytes of a shipped copy, read no further than the largest rule-data file the app takes.
QByteArray shippedBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    const auto tooLarge = [&path] {
        return StateError(
            QStringLiteral("%1 is larger than %2 bytes: no rule data").arg(path).arg(kMaximumRuleDataSize));
    };
    if (file.size() > kMaximumRuleDataSize) {
        throw tooLarge();
    }
    // The size said is read, and a byte more tells a file that grew meanwhile.
    const QByteArray bytes = file.read(file.size());
    const bool grown = !file.read(1).isEmpty();
    if (file.error() != QFileDevice::NoError) {
        throw StateError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    }
    if (grown) {
        throw tooLarge();
    }
    return bytes;
}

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
            // Written whole, flushed to the disk and put in place in one step: neither an interrupted copy nor a
            // power cut leaves a cut file, which the core would refuse, and the old file stays until the new one
            // is complete.
            const QByteArray bytes = shippedBytes(shipped);
            try {
                writeWholeFile(target, bytes, FileAccess::standard);
            } catch (const WholeFileError &error) {
                throw StateError(
                    QStringLiteral("Cannot copy %1 to %2: %3").arg(shipped, target, wholeFileReason(error)));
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
