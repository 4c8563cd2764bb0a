#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>

class QNetworkReply;

namespace vesk {

// How much of a reply body one reader takes and how long the reply may last. Every reader of an HTTP
// body states its own limits; the reply is cut as soon as it passes them, while it arrives.
struct BodyLimits {
    // The most bytes the reader takes (after any transfer decoding). One more byte aborts the reply.
    qint64 maxBytes = 0;
    // Small replies: the whole reply, from the moment the reader is attached, ends within this.
    std::optional<std::chrono::milliseconds> whole;
    // Large replies: once `grace` has passed since the reader was attached, the bytes received divided by
    // the time taken must stay at or above `bytesPerSecond`, so a slow but honest link still completes
    // and a trickle does not last for ever.
    struct MinimumRate {
        qint64 bytesPerSecond = 0;
        std::chrono::milliseconds grace { 0 };
    };
    std::optional<MinimumRate> minimumRate;
    // The most bytes the network layer holds for this reply before they are read: with a sink that is
    // slower than the link (a disk) the transfer waits instead of piling up in memory.
    qint64 readBuffer = kDefaultReadBuffer;

    static constexpr qint64 kDefaultReadBuffer = 256 * 1024;
};

// Why a bounded body was cut.
enum class BodyStop {
    none,
    tooLarge, // more than maxBytes arrived (or were announced)
    tooLong, // the whole reply took longer than its limit
    tooSlow, // the average rate fell below the minimum
    sinkFailed, // the sink refused a chunk (e.g. a write error)
};

// Reads one reply's body under BodyLimits, from the moment it is made (make it right after sending the
// request). Bytes go to the sink as they arrive, or are kept in memory when there is no sink; nothing
// past the limit is kept or handed on. When a limit is passed the reply is aborted at once and stop()
// says which. Lives on the reply's thread; the reply must outlive it or be deleted later.
class BoundedBody : public QObject {
    Q_OBJECT
public:
    // Takes one chunk; false stops the reply (BodyStop::sinkFailed).
    using Sink = std::function<bool(const QByteArray &chunk)>;

    BoundedBody(QNetworkReply *reply, BodyLimits limits, Sink sink = {});
    ~BoundedBody() override;

    // Reads what is left once the reply has finished (a no-op after a stop) and stops the timers.
    void finish();

    BodyStop stop() const { return m_stop; }
    bool stopped() const { return m_stop != BodyStop::none; }
    // Bytes taken so far (held or handed to the sink).
    qint64 received() const { return m_received; }
    // The body kept in memory (no sink); empty after a stop.
    QByteArray takeBody();
    const BodyLimits &limits() const { return m_limits; }
    // An English description of the stop for logs and errors, e.g. "Reply too large (more than 1048576
    // bytes)"; empty without a stop.
    QString describe() const;

Q_SIGNALS:
    // A limit was passed and the reply aborted.
    void stoppedEarly(vesk::BodyStop why);

private:
    void readAvailable();
    void checkRate();
    void cut(BodyStop why);

    QPointer<QNetworkReply> m_reply;
    BodyLimits m_limits;
    Sink m_sink;
    QByteArray m_body;
    qint64 m_received = 0;
    BodyStop m_stop = BodyStop::none;
    QElapsedTimer m_clock;
    QTimer m_whole;
    QTimer m_rate;
};

// Whether `url` may be fetched: https, or http to a loopback host only (a local stand-in). Anything else
// (no host, another scheme, plain http to another host) is refused.
bool isSecureOrLoopbackUrl(const QUrl &url);

} // namespace vesk
