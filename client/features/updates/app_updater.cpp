/*
 * Asks the API for a newer build, fetches its package, checks it against the offer's size and
 * SHA-256, and starts the installation that suits the package format. The steps are separate calls
 * joined by the caller: check gives an UpdateInfo, download takes it and returns a path, and
 * install takes that path with the format. install relies on the checks made in download and does
 * not repeat them. Blocking work such as hashing is awaited, so the event loop keeps running
 * meanwhile.
 */
#include "client/features/updates/app_updater.h"

#include "client/core/api/api_client.h"
#include "client/core/async/background.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/net/bounded_body.h"
#include "client/features/updates/linux_app_image.h"
#include "client/shared/private_folder.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

AppUpdater::AppUpdater(
    std::shared_ptr<ApiClient> api, std::shared_ptr<UpdatePlatform> platform, DownloadClientFactory downloadClient)
    : m_api(std::move(api))
    , m_platform(std::move(platform))
    , m_downloadClient(std::move(downloadClient))
{ }

QString AppUpdater::arch() const
{
    return m_platform->processorAbi().endsWith(u"arm64"_s) ? u"arm64"_s : u"x86_64"_s;
}

QCoro::Task<UpdateInfo> AppUpdater::check()
{
    const AppPackageInfo package = m_platform->packageInfo();
    // Read once and used for both the query and the parsing, so the answer is read for the same
    // format that was asked for.
    const PackageFormat format = detectFormat();
    ApiQuery query {
        { u"platform"_s, packageFormatPlatform(format) },
        { u"arch"_s, arch() },
        { u"format"_s, packageFormatText(format) },
        { u"current_version"_s, package.version },
        { u"build_number"_s, package.buildNumber },
        { u"channel"_s, u"stable"_s },
        { u"locale"_s, AppI18n::activeLanguage() },
    };
    ApiRequestOptions options;
    options.headers.append({ QByteArrayLiteral("Cache-Control"), QByteArrayLiteral("no-cache") });
    // The task is named before it is awaited, here and below: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto request = m_api->get(u"/client/check-update"_s, std::move(query), ApiPayloadType::map, std::move(options));
    const Json data = co_await std::move(request);
    co_return UpdateInfo::fromJson(data, package.version, format);
}

void removeUnfinishedUpdateDownloads(const QString &supportDir)
{
    const QDir updates(QDir(supportDir).filePath(u"updates"_s));
    // An empty path would make QDir mean the working directory, and the clean-up would then run in
    // an unrelated "updates" folder.
    if (supportDir.isEmpty() || !updates.exists()) {
        return;
    }
    // The pattern matches the folder names download makes. Symbolic links are left out, so nothing
    // outside "updates" is emptied through one.
    const QStringList folders
        = updates.entryList({ u"vesk-*"_s }, QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &name : folders) {
        QDir folder(updates.filePath(name));
        // Hidden and system entries are listed too; otherwise a folder holding one beside a
        // ".part" file would pass as unfinished and be deleted with it.
        const QStringList entries
            = folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        // A folder with one ".part" file goes, one that also holds "install.log" stays. An empty
        // folder passes the test as well and is removed.
        const bool onlyParts = std::all_of(entries.cbegin(), entries.cend(), [&folder](const QString &entry) {
            return entry.endsWith(u".part"_s) && QFileInfo(folder.filePath(entry)).isFile();
        });
        if (onlyParts) {
            folder.removeRecursively();
        }
    }
}

QCoro::Task<QString> fileSha256(QString path)
{
    std::function<QString()> work = [path]() -> QString {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            throw StateError(u"Cannot read the update package: %1"_s.arg(file.errorString()));
        }
        QCryptographicHash hash(QCryptographicHash::Sha256);
        // addData reads to the end of the file and returns false when reading fails, so the digest
        // of a partly read file is not returned.
        if (!hash.addData(&file)) {
            throw StateError(u"Cannot read the update package: %1"_s.arg(file.errorString()));
        }
        return QString::fromLatin1(hash.result().toHex());
    };
    auto hashing = runOnThreadPool<QString>(std::move(work));
    co_return co_await std::move(hashing);
}

QCoro::Task<> AppUpdater::verifyPackage(QString file, UpdateInfo info)
{
    const QFileInfo package(file);
    // The cheap test comes first: a package of the wrong size fails without being hashed. A size
    // below 1 means the offer states none.
    if (info.sizeBytes >= 1 && package.size() != info.sizeBytes) {
        throw StateError(u"安装包大小不符，请重新下载"_s);
    }
    // Nothing is installed without a digest to hold it against.
    if (info.sha256.trimmed().isEmpty()) {
        throw StateError(u"更新信息缺少 SHA256 校验值，已拒绝安装"_s);
    }
    auto hashing = fileSha256(file);
    const QString digest = co_await std::move(hashing);
    if (digest != info.sha256.trimmed().toLower()) {
        throw StateError(u"SHA256 校验失败，请重新下载"_s);
    }
}

QCoro::Task<QString> AppUpdater::download(
    UpdateInfo info, std::shared_ptr<UpdateCancelToken> token, ProgressCallback onProgress)
{
    const auto report = [&onProgress](UpdateProgress progress) {
        if (onProgress) {
            onProgress(progress);
        }
    };
    report({ UpdatePhase::starting, 0, 0, 0, std::nullopt });
    // Declared outside the try block so that the handler can close the client and delete the
    // folder, whichever step failed.
    std::unique_ptr<UpdateDownloadClient> client;
    std::optional<QString> folder;
    try {
        if (!info.hasUpdate || info.downloadUrl.trimmed().isEmpty()) {
            throw StateError(u"没有可下载的新版本"_s);
        }
        // Only a package fetched over TLS (or from a stand-in on this computer) and carrying its digest is
        // worth installing.
        const QUrl url(info.downloadUrl.trimmed(), QUrl::StrictMode);
        if (!isSecureOrLoopbackUrl(url)) {
            throw StateError(u"更新下载地址不是 HTTPS 地址，已拒绝下载"_s);
        }
        if (info.sha256.trimmed().isEmpty()) {
            throw StateError(u"更新信息缺少 SHA256 校验值，已拒绝下载"_s);
        }

        const QDir support(m_platform->applicationSupportDir());
        const QString updates = support.filePath(u"updates"_s);
        if (!makePrivateFolder(updates)) {
            throw StateError(u"Cannot create the folder %1"_s.arg(updates));
        }
        QTemporaryDir temporary(QDir(updates).filePath(u"vesk-XXXXXX"_s));
        if (!temporary.isValid()) {
            throw StateError(u"Cannot create a download folder in %1: %2"_s.arg(updates, temporary.errorString()));
        }
        // The package has to outlive this coroutine, so from here on the handler below, not
        // QTemporaryDir, removes the folder on failure.
        temporary.setAutoRemove(false);
        folder = temporary.path();
        const QString target = QDir(*folder).filePath(u"Vesk-Setup."_s + packageFormatText(info.format));
        const QString part = target + u".part"_s;

        client = downloadClient();
        QDateTime mark = QDateTime::currentDateTimeUtc();
        qint64 markBytes = 0;
        qint64 rate = 0;
        UpdateDownloadClient::Progress progress = [&](qint64 received, qint64 expected) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            const qint64 elapsed = mark.msecsTo(now);
            // The rate is measured over at least 250 ms and repeated in between; it is 0 until the
            // first such span. With 1000000 bytes at the mark and 1500000 after 250 ms it is
            // 500000 * 1000 / 250 = 2000000 bytes per second.
            if (elapsed > 249) {
                rate = (received - markBytes) * 1000 / elapsed;
                mark = now;
                markBytes = received;
            }
            report({ UpdatePhase::downloading, received, expected >= 1 ? expected : info.sizeBytes, rate, std::nullopt });
        };
        // The package is exactly its stated size: a longer body is refused where it passes it.
        const qint64 limit = info.sizeBytes >= 1 ? info.sizeBytes : kMaxPackageBytes;
        auto transfer = client->download(url, part, limit, token, std::move(progress));
        try {
            co_await std::move(transfer);
        } catch (const UpdateTooLargeError &) {
            // Only a limit taken from the offer means a wrong size; passing the general maximum
            // keeps its own error.
            if (info.sizeBytes >= 1) {
                throw StateError(u"安装包大小不符，请重新下载"_s);
            }
            throw;
        }
        if (token && token->isCancelled()) {
            throw UpdateCancelledError();
        }
        report({ UpdatePhase::verifying, QFileInfo(part).size(), info.sizeBytes, 0, std::nullopt });
        // Verified under the ".part" name: the final name is given only after the checks, and
        // removeUnfinishedUpdateDownloads tells the two apart by it.
        auto verifying = verifyPackage(part, info);
        co_await std::move(verifying);
        // Asked again because hashing does not receive the token, so a cancel during it shows only
        // here.
        if (token && token->isCancelled()) {
            throw UpdateCancelledError();
        }
        // QFile::rename does not overwrite an existing file.
        QFile::remove(target);
        if (!QFile::rename(part, target)) {
            throw StateError(u"Cannot move the update package into place"_s);
        }
        client->close();
        co_return target;
    } catch (...) {
        // Cancellation arrives here too, so it also deletes the folder and is reported as a failed
        // phase.
        const std::exception_ptr failure = std::current_exception();
        if (client) {
            client->close();
        }
        if (folder) {
            QDir(*folder).removeRecursively();
        }
        report({ UpdatePhase::failed, 0, 0, 0, errorText(failure) });
        std::rethrow_exception(failure);
    }
}

QCoro::Task<> AppUpdater::install(QString file, PackageFormat format)
{
    switch (format) {
    case PackageFormat::windowsExe: {
        const QString log = QDir(QFileInfo(file).absolutePath()).filePath(u"install.log"_s);
        const QStringList arguments { u"/SILENT"_s, u"/CLOSEAPPLICATIONS"_s, u"/NORESTART"_s,
            u"/VESKAUTOUPDATE=1"_s, u"/DIR="_s + QDir::toNativeSeparators(m_platform->executableDir()),
            u"/LOG="_s + QDir::toNativeSeparators(log) };
        // The process ends only once the installer has started; a failed start throws and leaves
        // the app running.
        if (!m_platform->startDetached(file, arguments)) {
            throw StateError(u"无法启动安装程序"_s);
        }
        m_platform->exitProcess(0);
        co_return;
    }
    case PackageFormat::linuxAppImage: {
#ifdef _WIN32
        // No AppImage is ever installed here; Windows updates through its installer above.
        throw AppImageUpdateError(u"Cannot determine the installed AppImage path."_s);
#else
        auto replacing = replaceLinuxAppImage(file, m_platform->appImagePath());
        const QString installed = co_await std::move(replacing);
        // After the script, sh takes "vesk-update" as $0, the process id as $1 and the AppImage's
        // path as $2. The loop polls every 0.2 s until this process is gone, then exec turns the
        // shell into the new app. Passed as an argument, the path needs no escaping for spaces or
        // quotes.
        const QStringList arguments { u"-c"_s,
            u"while kill -0 \"$1\" 2>/dev/null; do sleep 0.2; done; exec \"$2\" --updated"_s, u"vesk-update"_s,
            QString::number(m_platform->processId()), installed };
        // The AppImage is already replaced at this point: if the start fails, this process runs on
        // and the next launch uses the new file.
        if (!m_platform->startDetached(u"/bin/sh"_s, arguments)) {
            throw StateError(u"无法重新启动应用"_s);
        }
        m_platform->exitProcess(0);
        co_return;
#endif
    }
    case PackageFormat::linuxDeb:
    case PackageFormat::linuxRpm: {
        // The software centre is reached through the desktop's opener; without one, or when it does not
        // start, the user is told instead of being shown a success.
        const QString opener = m_platform->findProgram(u"xdg-open"_s);
        if (opener.isEmpty()) {
            throw StateError(u"找不到系统软件中心（xdg-open），请手动安装：%1"_s.arg(QDir::toNativeSeparators(file)));
        }
        auto running = m_platform->runToEnd(opener, QStringList { file });
        // Success means the package was handed over, not that it is installed, so the app keeps
        // running.
        const bool started = co_await std::move(running);
        if (!started) {
            throw StateError(u"无法打开系统软件中心，请手动安装：%1"_s.arg(QDir::toNativeSeparators(file)));
        }
        co_return;
    }
    }
}

} // namespace vesk
