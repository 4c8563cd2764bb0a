#pragma once

#include "client/core/errors/app_exception.h"
#include "client/core/net/bounded_body.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace vesk {

// How long a package download may wait: until the server answers, and for the next bytes once it did;
// and the slowest average rate it accepts once `minimumRate.grace` has passed (a link this slow still
// brings a 100 MB package within a day; a body that trickles for ever ends).
struct UpdateDownloadTimeouts {
    std::chrono::milliseconds connect { 15'000 };
    std::chrono::milliseconds stall { 30'000 };
    BodyLimits::MinimumRate minimumRate { 2048, std::chrono::milliseconds(120'000) };
    // How often the progress is reported while no bytes arrive.
    std::chrono::milliseconds stallProgress { 1'000 };
};

// The one way into a running download: cancel() ends it with UpdateCancelledError. Event-loop thread only.
class UpdateCancelToken : public QObject {
    Q_OBJECT
public:
    void cancel();
    bool isCancelled() const { return m_cancelled; }

Q_SIGNALS:
    void cancelled();

private:
    bool m_cancelled = false;
};

// A download ended by its cancellation token ("Download cancelled").
class UpdateCancelledError : public AppException {
public:
    UpdateCancelledError();
};

// A download that failed on the way: an HTTP status, a transfer error, a time-out, a file error.
class UpdateDownloadError : public AppException {
public:
    using AppException::AppException;
};

// A body longer than the download's limit, cut when it passed it.
class UpdateTooLargeError : public UpdateDownloadError {
public:
    using UpdateDownloadError::UpdateDownloadError;
};

// No bytes arrived within the stall time-out once the server had answered.
class UpdateStalledError : public UpdateDownloadError {
public:
    using UpdateDownloadError::UpdateDownloadError;
};

// The HTTP client of one package download: direct, or through the core's local mixed listener
// ("127.0.0.1:<proxyPort>"). Event-loop thread only; one download at a time.
class UpdateDownloadClient {
public:
    // `proxyPort` outside 1..65535 throws std::invalid_argument naming "proxyPort".
    UpdateDownloadClient(std::optional<int> proxyPort, UpdateDownloadTimeouts timeouts);
    ~UpdateDownloadClient();
    UpdateDownloadClient(const UpdateDownloadClient &) = delete;
    UpdateDownloadClient &operator=(const UpdateDownloadClient &) = delete;

    std::optional<int> proxyPort() const { return m_proxyPort; }

    // Called with (received, expected or a value below 1 when not announced) as bytes arrive, and every
    // `stallProgress` while none do.
    using Progress = std::function<void(qint64 received, qint64 expected)>;
    // Streams `url` (Cache-Control: no-cache) into the file `path`, which it creates or truncates, taking at
    // most `maxBytes` (the network layer holds at most one read buffer beyond what is written). Fails with
    // UpdateCancelledError, UpdateTooLargeError (more than `maxBytes` sent or announced), UpdateDownloadError
    // (a status of 400 or more, a transfer error, no answer within the connect time-out, no bytes within the
    // stall time-out, an average rate below the minimum, a write error). On Windows a transfer through the
    // proxy that stalls is started again from the first byte, at most twice, before the stall is reported.
    QCoro::Task<> download(
        QUrl url, QString path, qint64 maxBytes, std::shared_ptr<UpdateCancelToken> token, Progress onProgress);
    // Aborts what runs; later downloads fail.
    void close();

private:
    // One request of download(); a stall after the answer throws UpdateStalledError.
    QCoro::Task<> transfer(
        QUrl url, QString path, qint64 maxBytes, std::shared_ptr<UpdateCancelToken> token, Progress onProgress);

    std::optional<int> m_proxyPort;
    UpdateDownloadTimeouts m_timeouts;
    std::unique_ptr<QNetworkAccessManager> m_manager;
    bool m_closed = false;
};

} // namespace vesk
