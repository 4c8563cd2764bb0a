#pragma once

#include "client/core/async/shared_future.h"
#include "client/core/mihomo/geo_data_files.h"
#include "client/core/net/bounded_body.h"

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace vesk {

// One updatable rule-data file and its published sources, in the order they are tried. The checksum of a
// source is at its URL followed by ".sha256sum".
struct GeoDataSource {
    QString fileName;
    QStringList urls;
};

// The rule-data repository's latest-release downloads, then the same files of its release branch on two
// CDN mirrors.
QList<GeoDataSource> defaultGeoDataSources();

// One file's comparison with the published version.
struct GeoDataFileUpdate {
    QString name;
    qint64 localSize = 0;
    // Lower-case hex SHA-256 of the local file; none when it is under 1 MiB.
    std::optional<QString> localSha256;
    QString remoteSha256;
    // The source whose checksum was taken.
    QString sourceUrl;

    bool updateAvailable() const;
};

struct GeoDataUpdateCheck {
    QList<GeoDataFileUpdate> files;

    QList<GeoDataFileUpdate> updates() const;
    bool updateAvailable() const { return !updates().isEmpty(); }
};

// Progress of an installation.
struct GeoDataUpdateStatus {
    bool running = false;
    bool completed = false;
    QString fileName;
    qint64 received = 0;
    qint64 total = 0;
    // Text form of the failure that ended the installation.
    std::optional<QString> error;

    static GeoDataUpdateStatus idle() { return {}; }
    static GeoDataUpdateStatus success()
    {
        GeoDataUpdateStatus status;
        status.completed = true;
        return status;
    }
    // 0 to 100; 0 while the total is unknown.
    int percent() const;
    GeoDataUpdateStatus copyWith(qint64 newReceived, qint64 newTotal) const;

    friend bool operator==(const GeoDataUpdateStatus &, const GeoDataUpdateStatus &) = default;
};

// Compares "GeoIP.dat" and "GeoSite.dat" of the core's folder with the published files and, once asked,
// downloads the changed ones, verifies them against the checksum of the primary source and swaps them in
// atomically. "Country.mmdb" is never downloaded. Only HTTPS is used, also across redirects; files outside
// 1 MiB .. `maximumFileSize` are refused. Requests go through the local mixed proxy when it answers, else
// directly. Event-loop thread; installations never overlap and checks wait for a running one.
class GeoDataUpdateService : public QObject {
    Q_OBJECT
public:
    struct Options {
        // The local mixed proxy port; 0 or less connects directly.
        int mixedPort = 0;
        QList<GeoDataSource> sources = defaultGeoDataSources();
        // Empty means mihomoDataFolder() and mihomoAssetFolders().
        QString dataFolder {};
        std::optional<QStringList> assetFolders {};
        // Extra trusted certificate authorities (tests with a local HTTPS server).
        QList<QSslCertificate> extraCertificates {};
        qint64 maximumFileSize = kMaximumRuleDataSize;
        // The silence limit of each reply; a checksum file also has it for its whole reply.
        std::chrono::milliseconds checksumTimeout { 30000 };
        std::chrono::milliseconds downloadTimeout { 300000 };
        // The slowest average rate a rule-data download keeps once the grace has passed.
        BodyLimits::MinimumRate minimumRate { 2048, std::chrono::milliseconds(60000) };
    };

    explicit GeoDataUpdateService(Options options, QObject *parent = nullptr);
    ~GeoDataUpdateService() override;

    // Fails with StateError "Unable to check the latest <file>: <reason>" when a checksum cannot be had.
    QCoro::Task<GeoDataUpdateCheck> checkForUpdates();
    // Downloads and swaps in the files of `check` that changed; returns the status at the end (failures are a
    // status with `error`). With nothing to update it returns the current status and sends nothing.
    QCoro::Task<GeoDataUpdateStatus> installUpdates(GeoDataUpdateCheck check);
    const GeoDataUpdateStatus &status() const { return m_status; }
    // Aborts requests in flight; no status is sent afterwards.
    void dispose();

Q_SIGNALS:
    // Every status set after the listener connected.
    void statusChanged(const vesk::GeoDataUpdateStatus &status);

private:
    QString dataFolder() const;
    QNetworkRequest httpsRequest(const QString &url, std::chrono::milliseconds silence) const;
    QCoro::Task<QByteArray> fetchText(QString url);
    QCoro::Task<> download(QString url, QString file, QString name);
    QCoro::Task<std::pair<QString, QString>> fetchRemote(GeoDataSource source);
    QCoro::Task<> install(QList<GeoDataFileUpdate> updates);
    QCoro::Task<> downloadAndReplace(QString folder, GeoDataFileUpdate update);
    void setStatus(GeoDataUpdateStatus status);

    Options m_options;
    QNetworkAccessManager *m_viaProxy;
    QNetworkAccessManager *m_direct;
    GeoDataUpdateStatus m_status;
    SharedFuture<> m_installing;
    bool m_disposed = false;
};

} // namespace vesk
