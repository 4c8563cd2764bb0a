/*
 * Keeps the core's rule-data files in step with their published SHA-256 checksums. A check lets a
 * running installation finish, fills gaps from the shipped copies, hashes the local files and
 * fetches the checksum of each configured source. An installation takes that result, downloads the
 * differing files one after another beside their targets, verifies size and hash, and swaps them
 * in. Requests try the local proxy first when a port is set, and go direct without one or when it
 * does not answer. Both operations wait on the shared m_installing, and progress reaches listeners
 * through one status value.
 */
#include "client/core/mihomo/geo_data_update_service.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/geo_data_files.h"
#include "client/platform/background_call.h"
#include "client/shared/private_folder.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>

#include <algorithm>

namespace vesk {

namespace {

// A failed transfer: the reply's error, a time-out, a refused size or scheme.
class TransferError : public AppException {
public:
    using AppException::AppException;
};

// These errors concern the proxy itself and allow a second, direct attempt. Another error, such as
// a missing file on the server, ends the request at once.
bool isProxyFailure(QNetworkReply::NetworkError error)
{
    return error == QNetworkReply::ProxyConnectionRefusedError || error == QNetworkReply::ProxyConnectionClosedError
        || error == QNetworkReply::ProxyNotFoundError || error == QNetworkReply::ProxyTimeoutError;
}

QString sha256Of(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw StateError(QStringLiteral("Cannot read ") + path);
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the file through the hash in pieces instead of loading it whole, and gives false when
    // reading fails before the end.
    if (!hash.addData(&file)) {
        throw StateError(QStringLiteral("Cannot read ") + path);
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Hashing a large file takes time, so it runs off the event loop; the path is copied into the work
// because the other thread must not depend on this frame.
QCoro::Task<QString> hashInBackground(QString path)
{
    std::function<QString()> work = [path] { return sha256Of(path); };
    co_return co_await runOnOwnThread(std::move(work));
}

// Puts `temporary` in place of `target`, keeping the old file as ".bak" until the new one is in place.
void replaceAtomically(const QString &temporary, const QString &target)
{
    const QString backup = target + QStringLiteral(".bak");
    // QFile::rename never overwrites an existing file: a backup left from earlier must go first,
    // and the target must be moved aside before the new file can take its name.
    QFile::remove(backup);
    const bool existed = QFileInfo::exists(target);
    if (existed && !QFile::rename(target, backup)) {
        throw StateError(QStringLiteral("Cannot move %1 aside").arg(target));
    }
    if (QFile::rename(temporary, target)) {
        QFile::remove(backup);
        return;
    }
    // Clears whatever the failed rename left under the target's name, since the backup could not
    // be renamed back over it.
    QFile::remove(target);
    if (existed && QFileInfo::exists(backup)) {
        QFile::rename(backup, target);
    }
    throw StateError(QStringLiteral("Cannot replace ") + target);
}

} // namespace

// The order of the addresses matters: fetchRemote takes the checksum from the first alone, while
// the others serve as further download sources for the same file.
QList<GeoDataSource> defaultGeoDataSources()
{
    const QString release = QStringLiteral("https://github.com/MetaCubeX/meta-rules-dat/releases/latest/download/");
    const QString mirror1 = QStringLiteral("https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/");
    const QString mirror2 = QStringLiteral("https://fastly.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@release/");
    QList<GeoDataSource> sources;
    // Pairs the local name with the published one, so "GeoIP.dat" is fetched as "geoip.dat". The
    // country database has no entry here and is therefore not updated from these defaults.
    for (const auto &[file, remote] :
        { std::pair { kGeoIpFile, "geoip.dat" }, std::pair { kGeoSiteFile, "geosite.dat" } }) {
        const QString name = QString::fromLatin1(remote);
        sources.append({ QString::fromLatin1(file), { release + name, mirror1 + name, mirror2 + name } });
    }
    return sources;
}

bool GeoDataFileUpdate::updateAvailable() const
{
    // No local hash means that the file was missing or too short to be worth hashing, which counts
    // as an update. The comparison ignores case because hex digits may come in either.
    return !localSha256 || localSha256->compare(remoteSha256, Qt::CaseInsensitive) != 0;
}

QList<GeoDataFileUpdate> GeoDataUpdateCheck::updates() const
{
    QList<GeoDataFileUpdate> changed;
    for (const GeoDataFileUpdate &file : files) {
        if (file.updateAvailable()) {
            changed.append(file);
        }
    }
    return changed;
}

int GeoDataUpdateStatus::percent() const
{
    if (received <= 0 || total <= 0) {
        return 0;
    }
    // With 3000000 of 12000000 bytes this gives 25. An unknown total has already given 0 above,
    // and the clamp keeps the result at 100 if more arrives than was announced.
    return static_cast<int>(std::clamp<qint64>(received * 100 / total, 0, 100));
}

GeoDataUpdateStatus GeoDataUpdateStatus::copyWith(qint64 newReceived, qint64 newTotal) const
{
    GeoDataUpdateStatus next = *this;
    next.received = newReceived;
    next.total = newTotal;
    return next;
}

GeoDataUpdateService::GeoDataUpdateService(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_viaProxy(new QNetworkAccessManager(this))
    , m_direct(new QNetworkAccessManager(this))
{
    // Never from HTTPS to plain HTTP on a redirect.
    m_viaProxy->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    m_direct->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    // Set explicitly, because a manager without a proxy of its own would use the application-wide
    // one. m_viaProxy is used only when a port is set, so it needs no such setting.
    m_direct->setProxy(QNetworkProxy::NoProxy);
    if (m_options.mixedPort > 0) {
        m_viaProxy->setProxy(QNetworkProxy(
            QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), static_cast<quint16>(m_options.mixedPort)));
    }
}

GeoDataUpdateService::~GeoDataUpdateService() = default;

QString GeoDataUpdateService::dataFolder() const
{
    return m_options.dataFolder.isEmpty() ? mihomoDataFolder() : m_options.dataFolder;
}

// The status is stored even after dispose(); only the signal is held back, so installUpdates can
// still return the final state.
void GeoDataUpdateService::setStatus(GeoDataUpdateStatus status)
{
    m_status = std::move(status);
    if (!m_disposed) {
        Q_EMIT statusChanged(m_status);
    }
}

void GeoDataUpdateService::dispose()
{
    m_disposed = true;
    // Replies are children of the manager that made them, which is how the running ones are found.
    // Aborting finishes a reply, and that wakes the coroutine waiting for it.
    for (QNetworkAccessManager *network : { m_viaProxy, m_direct }) {
        for (QNetworkReply *reply : network->findChildren<QNetworkReply *>()) {
            reply->abort();
        }
    }
}

QNetworkRequest GeoDataUpdateService::httpsRequest(const QString &url, std::chrono::milliseconds silence) const
{
    QNetworkRequest request { QUrl(url) };
    if (request.url().scheme() != QStringLiteral("https")) {
        throw TransferError(QStringLiteral("Only HTTPS sources are allowed: ") + url);
    }
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Vesk-Desktop"));
    request.setMaximumRedirectsAllowed(8);
    // Ends a transfer that stays silent this long.
    request.setTransferTimeout(static_cast<int>(silence.count()));
    if (!m_options.extraCertificates.isEmpty()) {
        // Starts from the default configuration, so the extra certificates are added to the
        // system's and do not replace them.
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        ssl.addCaCertificates(m_options.extraCertificates);
        request.setSslConfiguration(ssl);
    }
    return request;
}

QCoro::Task<QByteArray> GeoDataUpdateService::fetchText(QString url)
{
    // The service can be destroyed while this coroutine is suspended. The pointer then reads null,
    // and no member may be touched after that.
    QPointer<GeoDataUpdateService> self(this);
    const bool proxyFirst = m_options.mixedPort > 0;
    // With a proxy port, attempt 0 goes through the proxy and attempt 1 goes direct; without one
    // the loop starts at 1 and makes a single direct attempt.
    for (int attempt = proxyFirst ? 0 : 1; attempt < 2; ++attempt) {
        const bool viaProxy = attempt == 0;
        const QNetworkRequest request = httpsRequest(url, m_options.checksumTimeout);
        QPointer<QNetworkReply> reply = (viaProxy ? m_viaProxy : m_direct)->get(request);
        // A checksum line is a few dozen bytes; the whole reply has the checksum time-out.
        BodyLimits limits;
        limits.maxBytes = 1024 * 1024;
        limits.whole = m_options.checksumTimeout;
        auto text = std::make_shared<BoundedBody>(reply.data(), limits);
        auto waiter = qCoro(reply.data());
        co_await waiter.waitForFinished();
        if (!self || !reply) {
            throw TransferError(QStringLiteral("The request was cancelled"));
        }
        reply->deleteLater();
        text->finish();
        // Asked before the reply's own error, so that a transfer ended by a limit is reported with
        // that reason and not as a general network error.
        if (text->stopped()) {
            throw TransferError(text->stop() == BodyStop::tooLarge ? QStringLiteral("The checksum file is too large")
                                                                   : text->describe());
        }
        if (reply->error() == QNetworkReply::NoError) {
            // Redirects may have led elsewhere, so the address that really answered is tested, not
            // the one requested.
            if (reply->url().scheme() != QStringLiteral("https")) {
                throw TransferError(QStringLiteral("Only HTTPS sources are allowed: ") + reply->url().toString());
            }
            co_return text->takeBody();
        }
        if (viaProxy && isProxyFailure(reply->error())) {
            continue; // the local proxy does not answer: go direct
        }
        throw TransferError(reply->errorString());
    }
    throw TransferError(QStringLiteral("The request could not be made"));
}

QCoro::Task<> GeoDataUpdateService::download(QString url, QString path, QString name)
{
    QPointer<GeoDataUpdateService> self(this);
    const bool proxyFirst = m_options.mixedPort > 0;
    for (int attempt = proxyFirst ? 0 : 1; attempt < 2; ++attempt) {
        const bool viaProxy = attempt == 0;
        const QNetworkRequest request = httpsRequest(url, m_options.downloadTimeout);
        auto file = std::make_shared<QFile>(path);
        // Opened before the request, so an unwritable path costs no transfer. Truncating makes the
        // direct attempt start from an empty file, without bytes left by the proxy attempt.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw StateError(QStringLiteral("Cannot write ") + path);
        }
        QPointer<QNetworkReply> reply = (viaProxy ? m_viaProxy : m_direct)->get(request);
        const qint64 maximum = m_options.maximumFileSize;
        // Written as it arrives, never past the maximum; the read buffer holds the transfer back for the disk.
        BodyLimits limits;
        limits.maxBytes = maximum;
        limits.minimumRate = m_options.minimumRate;
        // The callback shares ownership of the file, which keeps it open for as long as data can
        // arrive. A short write counts as failed.
        auto body = std::make_shared<BoundedBody>(
            reply.data(), limits, [file](const QByteArray &chunk) { return file->write(chunk) == chunk.size(); });
        QObject::connect(reply, &QNetworkReply::downloadProgress, this, [this, name](qint64 received, qint64 total) {
            // A late signal must not change the status of another file or of a finished update,
            // hence the test of name and running state.
            if (m_status.fileName == name && m_status.running) {
                // Qt reports -1 for an unknown total; the previous total is then kept.
                setStatus(m_status.copyWith(received, total < 1 ? m_status.total : total));
            }
        });
        auto waiter = qCoro(reply.data());
        co_await waiter.waitForFinished();
        if (!self || !reply) {
            throw TransferError(QStringLiteral("The download was cancelled"));
        }
        reply->deleteLater();
        if (!body->stopped() && reply->error() == QNetworkReply::NoError) {
            body->finish();
        }
        // Read after finish(), so a stop that arises while the body is completed is still
        // reported.
        switch (body->stop()) {
        case BodyStop::none:
            break;
        case BodyStop::tooLarge:
            file->close();
            throw TransferError(QStringLiteral("%1 is larger than %2 bytes").arg(name).arg(maximum));
        case BodyStop::sinkFailed:
            file->close();
            throw StateError(QStringLiteral("Cannot write ") + path);
        default:
            file->close();
            throw TransferError(name + QStringLiteral(": ") + body->describe());
        }
        if (reply->error() == QNetworkReply::NoError && reply->url().scheme() == QStringLiteral("https")) {
            // Buffered bytes can still fail to reach the file, for instance on a full disk.
            // close() reports no such error, so it has to be caught here.
            if (!file->flush()) {
                throw StateError(QStringLiteral("Cannot write ") + path);
            }
            file->close();
            co_return;
        }
        file->close();
        if (reply->error() == QNetworkReply::NoError) {
            throw TransferError(QStringLiteral("Only HTTPS sources are allowed: ") + reply->url().toString());
        }
        // The file is already closed at this point, as the next attempt opens the same path again.
        if (viaProxy && isProxyFailure(reply->error())) {
            continue;
        }
        throw TransferError(reply->errorString());
    }
    throw TransferError(QStringLiteral("The download could not be made"));
}

QCoro::Task<std::pair<QString, QString>> GeoDataUpdateService::fetchRemote(GeoDataSource source)
{
    // Only the primary source's checksum counts: a mirror that served both the file and its checksum would
    // vouch for itself.
    const QString primary = source.urls.value(0);
    std::exception_ptr failure;
    QByteArray body;
    try {
        const QString checksumUrl = primary + QStringLiteral(".sha256sum");
        body = co_await fetchText(checksumUrl);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The word boundaries demand a run of exactly 64 hex digits: a run of 65 does not match.
        // From a line of digits followed by a file name, the digits alone are taken, in lower
        // case.
        static const QRegularExpression pattern(QStringLiteral("\\b[0-9a-fA-F]{64}\\b"));
        const QRegularExpressionMatch match = pattern.match(QString::fromUtf8(body));
        if (match.hasMatch()) {
            co_return std::pair { match.captured(0).toLower(), primary };
        }
        failure = std::make_exception_ptr(FormatError(QStringLiteral("Invalid SHA-256 response")));
    }
    // A failed request and a reply without a checksum end alike, in one error that names the file
    // and carries the cause.
    throw StateError(
        QStringLiteral("Unable to check the latest ") + source.fileName + QStringLiteral(": ") + errorText(failure));
}

QCoro::Task<GeoDataUpdateCheck> GeoDataUpdateService::checkForUpdates()
{
    QPointer<GeoDataUpdateService> self(this);
    // Hashing while an installation swaps files could compare a file that is about to be replaced.
    // The local copy keeps the shared result usable when m_installing is reset during the wait.
    if (m_installing.isValid() && !m_installing.isDone()) {
        auto running = m_installing;
        co_await running.waitFor(std::chrono::milliseconds(-1));
    }
    const QString folder = dataFolder();
    QStringList assets = m_options.assetFolders.value_or(mihomoAssetFolders());
    // Comes before hashing, so a fresh folder is compared by its shipped copies, and a file
    // without a newer version needs no download.
    co_await ensureBundledMihomoData(folder, std::move(assets));
    GeoDataUpdateCheck check;
    for (const GeoDataSource &source : m_options.sources) {
        if (!self) {
            throw StateError(QStringLiteral("The rule-data check was cancelled"));
        }
        GeoDataFileUpdate file;
        file.name = source.fileName;
        const QString path = QDir(folder).filePath(source.fileName);
        const QFileInfo info(path);
        file.localSize = info.exists() ? info.size() : 0;
        // A file of 500000 bytes is below the minimum of 1048576: it gets no hash and so always
        // counts as in need of an update.
        if (file.localSize >= kMinimumRuleDataSize) {
            file.localSha256 = co_await hashInBackground(path);
        }
        // A failure here ends the whole check, also for files already compared; there is no
        // partial result.
        const std::pair<QString, QString> remote = co_await fetchRemote(source);
        file.remoteSha256 = remote.first;
        file.sourceUrl = remote.second;
        check.files.append(file);
    }
    co_return check;
}

QCoro::Task<GeoDataUpdateStatus> GeoDataUpdateService::installUpdates(GeoDataUpdateCheck check)
{
    QPointer<GeoDataUpdateService> self(this);
    if (m_installing.isValid() && !m_installing.isDone()) {
        auto running = m_installing;
        co_await running.waitFor(std::chrono::milliseconds(-1));
    }
    const QList<GeoDataFileUpdate> updates = check.updates();
    // With nothing to do, the present status is returned unchanged and no signal is sent.
    if (updates.isEmpty() || !self) {
        co_return m_status;
    }
    SharedFuture<> installing(install(updates));
    // Published before the first wait below, so that a second call finds this installation and
    // waits for it.
    m_installing = installing;
    std::exception_ptr failure;
    try {
        co_await installing.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return GeoDataUpdateStatus::idle();
    }
    // While this call was suspended, another may have stored a newer installation here; one that
    // still runs must not be cleared.
    if (m_installing.isDone()) {
        m_installing = SharedFuture<>();
    }
    // Download failures do not arrive here, as install() records them in the status. A core folder
    // that cannot be created does, because that is thrown outside its catch.
    if (failure) {
        std::rethrow_exception(failure);
    }
    co_return m_status;
}

QCoro::Task<> GeoDataUpdateService::install(QList<GeoDataFileUpdate> updates)
{
    QPointer<GeoDataUpdateService> self(this);
    const QString folder = dataFolder();
    if (!makePrivateFolder(folder)) {
        throw StateError(QStringLiteral("Cannot create the core folder ") + folder);
    }
    std::exception_ptr failure;
    try {
        // The first file that fails ends the loop; files replaced before it keep their new
        // version.
        for (const GeoDataFileUpdate &update : updates) {
            co_await downloadAndReplace(folder, update);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (!failure) {
        setStatus(GeoDataUpdateStatus::success());
        co_return;
    }
    // Copied from the current status, so the name and the byte counts of the file that failed stay
    // visible beside the error.
    GeoDataUpdateStatus failed = m_status;
    failed.running = false;
    failed.completed = true;
    failed.error = errorText(failure);
    setStatus(failed);
}

QCoro::Task<> GeoDataUpdateService::downloadAndReplace(QString folder, GeoDataFileUpdate update)
{
    QPointer<GeoDataUpdateService> self(this);
    const QString target = QDir(folder).filePath(update.name);
    // In the same folder as the target, so that the final rename stays within one file system.
    const QString temporary = target + QStringLiteral(".tmp");
    // The address that gave the checksum comes first, followed by the file's other sources without
    // repeats. With the defaults that makes three addresses: the primary one and two mirrors.
    QStringList urls { update.sourceUrl };
    for (const GeoDataSource &source : m_options.sources) {
        if (source.fileName == update.name) {
            for (const QString &url : source.urls) {
                if (!urls.contains(url)) {
                    urls.append(url);
                }
            }
        }
    }
    std::exception_ptr lastFailure;
    for (const QString &url : urls) {
        if (!self) {
            throw StateError(QStringLiteral("The rule-data update was cancelled"));
        }
        QFile::remove(temporary);
        // A fresh status for each source, so the counts of a failed one are not carried over.
        GeoDataUpdateStatus running;
        running.running = true;
        running.fileName = update.name;
        setStatus(running);
        try {
            co_await download(url, temporary, update.name);
            const qint64 size = QFileInfo(temporary).size();
            // A short reply, such as an error page, is refused with its size before any time goes
            // into hashing.
            if (size < kMinimumRuleDataSize) {
                throw StateError(QStringLiteral("%1 is incomplete (%2 bytes)").arg(update.name).arg(size));
            }
            const QString sha = co_await hashInBackground(temporary);
            // The expected hash is the primary source's, whichever address delivered the file;
            // this is what allows a mirror to supply the data.
            if (sha.compare(update.remoteSha256, Qt::CaseInsensitive) != 0) {
                throw StateError(update.name + QStringLiteral(" SHA-256 verification failed"));
            }
            replaceAtomically(temporary, target);
            co_return;
        } catch (...) {
            // Covers the download, the checks and the swap alike: whichever fails, the next
            // address is tried.
            lastFailure = std::current_exception();
        }
        QFile::remove(temporary);
    }
    // Only the last source's failure is told. There is always one to tell, since the list holds at
    // least the checked address.
    throw StateError(QStringLiteral("All download sources failed for ") + update.name + QStringLiteral(": ")
        + errorText(lastFailure));
}

} // namespace vesk
