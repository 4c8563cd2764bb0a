#pragma once

#include "client/features/updates/update_download.h"
#include "client/features/updates/update_info.h"
#include "client/features/updates/update_platform.h"
#include "client/features/updates/update_progress.h"

#include <QString>
#include <QtGlobal>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace vesk {

class ApiClient;

// Asks the makers' API for a newer build, downloads and verifies its package and installs it. Keeps no
// state between calls; UpdateManager runs it one task at a time. Event-loop thread only.
class AppUpdater {
public:
    // Makes the HTTP client of one download (called once at the start of every download).
    using DownloadClientFactory = std::function<std::unique_ptr<UpdateDownloadClient>()>;
    using ProgressCallback = std::function<void(const UpdateProgress &)>;

    AppUpdater(std::shared_ptr<ApiClient> api, std::shared_ptr<UpdatePlatform> platform,
        DownloadClientFactory downloadClient);

    // The largest package fetched for an offer that states no size.
    static constexpr qint64 kMaxPackageBytes = qint64(512) * 1024 * 1024;

    // GET "/client/check-update" for this build's platform, format and version. Fails with the API
    // client's error or a TypeError of the answer.
    QCoro::Task<UpdateInfo> check();
    // Downloads the package into a fresh folder under "<support>/updates", verifies it and returns the
    // verified file. Only https addresses (http only to this computer) with a SHA-256 digest are fetched,
    // and never more than the stated size (kMaxPackageBytes without one). On failure the folder is
    // deleted, a failed progress is reported and the failure is passed on.
    QCoro::Task<QString> download(UpdateInfo info, std::shared_ptr<UpdateCancelToken> token, ProgressCallback onProgress);
    // Fails with a StateError unless the file has the known size (when one is given) and the digest.
    QCoro::Task<> verifyPackage(QString file, UpdateInfo info);
    // Windows installer and AppImage: starts the installer (or the replaced AppImage) and ends the process.
    // Debian and RPM packages: hands the package to the system's software centre and completes.
    QCoro::Task<> install(QString file, PackageFormat format);

    // A new HTTP client for one download, as the factory makes it for the core's current state.
    std::unique_ptr<UpdateDownloadClient> downloadClient() const { return m_downloadClient(); }
    PackageFormat detectFormat() const { return m_platform->packageFormat(); }
    // "arm64" when the processor ABI's name ends with "arm64", else "x86_64".
    QString arch() const;
    UpdatePlatform &platform() const { return *m_platform; }

private:
    std::shared_ptr<ApiClient> m_api;
    std::shared_ptr<UpdatePlatform> m_platform;
    DownloadClientFactory m_downloadClient;
};

// Removes the folders under "<supportDir>/updates" that hold nothing but ".part" files: downloads that an
// earlier run did not finish. Folders of finished downloads (the installer reads its package and writes
// its log there) stay. Call it at start-up, before any download can begin.
void removeUnfinishedUpdateDownloads(const QString &supportDir);

// The lower-case hexadecimal SHA-256 of a file, read as a stream off the event loop.
QCoro::Task<QString> fileSha256(QString path);

} // namespace vesk
