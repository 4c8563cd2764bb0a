/*
 * Streams a package over HTTP into a file and reports failures as typed exceptions. download()
 * repeats transfer() after a stall where another attempt is allowed. transfer() connects one reply
 * to a size-limited body that writes the file, a watchdog, a progress ticker and the cancel token,
 * then waits for the reply to finish. The watchdog and cancel handlers do not throw: they set
 * local variables and abort the reply, and the code after the wait turns those into one exception
 * in a fixed order of precedence.
 */
#include "client/features/updates/update_download.h"

#include "client/core/diagnostics/connection_log.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <QCoro/QCoroSignal>

#include <stdexcept>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

void UpdateCancelToken::cancel()
{
    if (m_cancelled) {
        return;
    }
    // Set before the signal goes out, so a slot that asks isCancelled() already gets true. Later
    // calls emit nothing.
    m_cancelled = true;
    Q_EMIT cancelled();
}

UpdateCancelledError::UpdateCancelledError()
    : AppException(u"Download cancelled"_s)
{ }

UpdateDownloadClient::UpdateDownloadClient(std::optional<int> proxyPort, UpdateDownloadTimeouts timeouts)
    : m_proxyPort(proxyPort)
    , m_timeouts(timeouts)
    , m_manager(std::make_unique<QNetworkAccessManager>())
{
    // The range is checked before the cast to quint16 below, which would turn 65536 into 0.
    if (proxyPort && (*proxyPort < 1 || *proxyPort > 65535)) {
        throw std::invalid_argument("proxyPort must be within 1..65535");
    }
    if (proxyPort) {
        m_manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, u"127.0.0.1"_s, static_cast<quint16>(*proxyPort)));
    } else {
        // Set explicitly, because a manager without a proxy of its own would follow the
        // application-wide proxy setting.
        m_manager->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }
}

UpdateDownloadClient::~UpdateDownloadClient()
{
    close();
}

void UpdateDownloadClient::close()
{
    m_closed = true;
    if (!m_manager) {
        return;
    }
    // Replies are children of the manager that made them. A transfer() aborted from here has
    // neither its cancelled flag nor a failure text set, so without a cancelled token it ends as
    // UpdateDownloadError and not as a cancellation.
    const auto replies = m_manager->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

namespace {

// A reply must not be deleted from within its own signals, and the coroutine may resume from
// finished(), so the deletion is left to the event loop.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Cuts every connection the download made, before its frame goes away (the reply is only deleted later).
struct Connections {
    std::vector<QMetaObject::Connection> list;
    ~Connections()
    {
        for (const auto &connection : list) {
            QObject::disconnect(connection);
        }
    }
};

} // namespace

QCoro::Task<> UpdateDownloadClient::download(
    QUrl url, QString path, qint64 maxBytes, std::shared_ptr<UpdateCancelToken> token, Progress onProgress)
{
    // Qt's tunnel through an HTTP proxy (6.4) can stop reading a connection for good on Windows: when its
    // outer socket takes only part of what the inner one holds while that one's notifier is off (its 64 KiB
    // buffer was full), re-enabling the tunnel's notification is a no-op, so the rest and all that follows
    // wait in the socket. Only a new connection moves again; the file is written afresh on it.
#ifdef _WIN32
    const int attempts = m_proxyPort ? 3 : 1;
#else
    const int attempts = 1;
#endif
    // The loop ends only by success or by a throw. With three attempts, stalls one and two are
    // logged and the third is rethrown; with one attempt the first stall already is. Other errors
    // are not caught here and pass straight through.
    for (int attempt = 1;; ++attempt) {
        try {
            // The arguments are copied, not moved, since a further attempt needs them again.
            co_await transfer(url, path, maxBytes, token, onProgress);
            co_return;
        } catch (const UpdateStalledError &stall) {
            if (attempt >= attempts) {
                throw;
            }
            ConnectionLog::instance().record(
                u"WARNING"_s, u"update"_s, stall.message() + u"; starting the download again"_s);
        }
    }
}

QCoro::Task<> UpdateDownloadClient::transfer(
    QUrl url, QString path, qint64 maxBytes, std::shared_ptr<UpdateCancelToken> token, Progress onProgress)
{
    // Both refusals come before the file is opened, so a closed client or a cancelled token leaves
    // an existing file untouched.
    if (m_closed) {
        throw UpdateDownloadError(u"The download client is closed"_s);
    }
    if (token && token->isCancelled()) {
        throw UpdateCancelledError();
    }
    QFile file(path);
    // Truncating makes a repeated attempt start from byte zero instead of appending. Nothing here
    // removes the file, so after an exception it can hold part of a body.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        throw UpdateDownloadError(u"Cannot write %1: %2"_s.arg(path, file.errorString()));
    }
    QNetworkRequest request(url);
    request.setRawHeader("Cache-Control", "no-cache");
    // Redirects are followed, but not from https down to http.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(m_manager->get(request));
    QNetworkReply *raw = reply.get();

    QString failure;
    bool stalled = false;
    bool cancelled = false;
    bool answered = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    // Declared after the reply, the flags and the watchdog, so it is destroyed before them. The
    // handlers capture locals by reference, and the token can outlive this frame.
    Connections connections;
    // The reason is stored before the abort, because abort() can emit finished() at once. The
    // first reason is kept.
    const auto fail = [raw, &failure](const QString &why) {
        if (failure.isEmpty()) {
            failure = why;
        }
        raw->abort();
    };
    // The body goes to the file as it arrives, never past `maxBytes`; the read buffer makes a slow disk
    // hold the transfer back instead of the memory.
    BodyLimits limits;
    limits.maxBytes = maxBytes;
    limits.minimumRate = m_timeouts.minimumRate;
    QString writeError;
    BoundedBody body(raw, limits, [&file, &writeError](const QByteArray &chunk) {
        // A short write counts as a failure too. The text is taken here, while the file still
        // holds the error, and thrown after the wait.
        if (file.write(chunk) != chunk.size()) {
            writeError = u"Cannot write the update package: %1"_s.arg(file.errorString());
            return false;
        }
        return true;
    });
    // While nothing arrives the progress still says where the download stands (and its rate falls).
    qint64 expectedBytes = 0;
    // Starts at -1 so that the first tick matches no byte count. If the ticks see 0, 4096 and 4096
    // bytes, the first two only store the count and the third reports it.
    qint64 reportedBytes = -1;
    QTimer stallTicker;
    connections.list.push_back(QObject::connect(&stallTicker, &QTimer::timeout, raw, [&] {
        if (onProgress && body.received() == reportedBytes) {
            onProgress(body.received(), expectedBytes);
        }
        reportedBytes = body.received();
    }));
    stallTicker.start(m_timeouts.stallProgress);
    // One timer serves both limits, and `answered` tells which one ran out. Only silence after an
    // answer sets `stalled`, so a server that never answers is not tried again.
    connections.list.push_back(QObject::connect(&watchdog, &QTimer::timeout, raw, [this, &answered, &stalled, &fail] {
        stalled = answered;
        fail(answered ? u"Download stalled: no data for %1 s"_s.arg(m_timeouts.stall.count() / 1000.0)
                      : u"Download timed out: no answer within %1 s"_s.arg(m_timeouts.connect.count() / 1000.0));
    }));
    // The first sign of an answer swaps the connect limit for the stall limit. Starting a running
    // timer restarts it, so the stall time counts from the latest arrival.
    connections.list.push_back(QObject::connect(raw, &QNetworkReply::metaDataChanged, &watchdog, [&] {
        answered = true;
        watchdog.start(m_timeouts.stall);
    }));
    connections.list.push_back(QObject::connect(raw, &QNetworkReply::readyRead, &watchdog, [&] {
        answered = true;
        watchdog.start(m_timeouts.stall);
    }));
    connections.list.push_back(QObject::connect(raw, &QNetworkReply::downloadProgress, &watchdog,
        [&onProgress, &expectedBytes, &body](qint64, qint64 expected) {
            // The signal's own received count is ignored: progress gives what the body has taken,
            // the same figure the ticker repeats.
            expectedBytes = expected;
            if (onProgress && !body.stopped()) {
                onProgress(body.received(), expected);
            }
        }));
    if (token) {
        connections.list.push_back(QObject::connect(token.get(), &UpdateCancelToken::cancelled, raw, [raw, &cancelled] {
            cancelled = true;
            raw->abort();
        }));
    }
    watchdog.start(m_timeouts.connect);
    // A reply that has already finished will not emit finished() again, so waiting for it would
    // never end.
    if (!raw->isFinished()) {
        co_await qCoro(raw, &QNetworkReply::finished);
    }
    watchdog.stop();
    stallTicker.stop();
    // Runs before the file is closed, so that whatever the body still hands over can be written.
    if (!cancelled && failure.isEmpty()) {
        body.finish();
    }
    file.close();

    // Cancellation outranks every other outcome, even a body that arrived complete.
    if (cancelled || (token && token->isCancelled())) {
        throw UpdateCancelledError();
    }
    // The body's own reasons are examined before the reply's error, so the caller gets the
    // specific type and text.
    if (body.stop() == BodyStop::tooLarge) {
        throw UpdateTooLargeError(u"Download too large: more than %1 bytes"_s.arg(maxBytes));
    }
    if (body.stop() == BodyStop::sinkFailed) {
        throw UpdateDownloadError(writeError);
    }
    if (body.stopped()) {
        throw UpdateDownloadError(u"Download failed: %1"_s.arg(body.describe()));
    }
    if (!failure.isEmpty()) {
        if (stalled) {
            throw UpdateStalledError(failure);
        }
        throw UpdateDownloadError(failure);
    }
    // Qt also sets an error for such a status, so checking it first gives "HTTP 404" instead of
    // Qt's text. The attribute is invalid when no HTTP answer came.
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && status.toInt() >= 400) {
        throw UpdateDownloadError(u"Download failed: HTTP %1"_s.arg(status.toInt()));
    }
    if (raw->error() != QNetworkReply::NoError) {
        throw UpdateDownloadError(u"Download failed: %1"_s.arg(raw->errorString()));
    }
}

} // namespace vesk
