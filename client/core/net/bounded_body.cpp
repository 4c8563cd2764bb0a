/*
 * Holds one network reply to a size, a total time and an average speed while it arrives. The
 * constructor ties the reply's signals and two timers to readAvailable, checkRate and cut, all of
 * which run on the event loop. Every breach ends in cut, which keeps the first reason in m_stop,
 * and that value turns later reads and checks into no-ops. Once the reply has finished, the owner
 * calls finish() to drain it and only then looks at stopped(), describe() or takeBody(). A
 * separate helper decides which URLs may be fetched.
 */
#include "client/core/net/bounded_body.h"

#include <QHostAddress>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

// How often the average rate is looked at.
constexpr std::chrono::milliseconds kRateCheck { 1000 };

} // namespace

BoundedBody::BoundedBody(QNetworkReply *reply, BodyLimits limits, Sink sink)
    : m_reply(reply)
    , m_limits(limits)
    , m_sink(std::move(sink))
{
    m_clock.start();
    if (m_limits.readBuffer > 0) {
        reply->setReadBufferSize(m_limits.readBuffer);
    }
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        // A body announced larger than the limit is refused before any of it is read.
        const QVariant length = m_reply ? m_reply->header(QNetworkRequest::ContentLengthHeader) : QVariant();
        // A reply without a Content-Length passes here and is held to the limit by the counting in
        // readAvailable.
        if (length.isValid() && length.toLongLong() > m_limits.maxBytes) {
            cut(BodyStop::tooLarge);
        }
    });
    connect(reply, &QNetworkReply::readyRead, this, &BoundedBody::readAvailable);
    connect(reply, &QNetworkReply::finished, this, [this] {
        m_whole.stop();
        m_rate.stop();
    });
    m_whole.setSingleShot(true);
    connect(&m_whole, &QTimer::timeout, this, [this] { cut(BodyStop::tooLong); });
    if (m_limits.whole) {
        m_whole.start(*m_limits.whole);
    }
    connect(&m_rate, &QTimer::timeout, this, &BoundedBody::checkRate);
    if (m_limits.minimumRate && m_limits.minimumRate->bytesPerSecond > 0) {
        // The interval is the grace time, kept between 1 ms and 1 s: a grace of 300 ms checks
        // every 300 ms, one of 5 s every second, with checkRate ignoring the ticks before the
        // fifth second. The lower bound avoids a zero interval, which would fire on every pass of
        // the event loop.
        m_rate.start(std::min(kRateCheck, std::max(m_limits.minimumRate->grace, std::chrono::milliseconds(1))));
    }
}

BoundedBody::~BoundedBody() = default;

void BoundedBody::readAvailable()
{
    QNetworkReply *reply = m_reply;
    if (!reply || m_stop != BodyStop::none) {
        return;
    }
    const qint64 available = reply->bytesAvailable();
    if (available <= 0) {
        return;
    }
    // Looked at before reading: what lies past the limit is never taken into memory.
    if (available > m_limits.maxBytes - m_received) {
        cut(BodyStop::tooLarge);
        return;
    }
    // readAll, not read(available): only a read that empties the reply tells the network layer that the
    // read buffer has room again; with a partial read the transfer would wait for ever.
    const QByteArray chunk = reply->readAll();
    // Checked again on the size really read, so m_received never passes maxBytes and the
    // difference never goes negative. With a limit of 1000 and 900 received, 100 more bytes fit
    // and 101 cut the reply.
    if (chunk.size() > m_limits.maxBytes - m_received) {
        cut(BodyStop::tooLarge);
        return;
    }
    m_received += chunk.size();
    if (m_sink) {
        if (!m_sink(chunk)) {
            cut(BodyStop::sinkFailed);
        }
    } else {
        m_body += chunk;
    }
}

void BoundedBody::checkRate()
{
    if (!m_limits.minimumRate || m_stop != BodyStop::none) {
        return;
    }
    const qint64 elapsed = m_clock.elapsed();
    if (elapsed < m_limits.minimumRate->grace.count() || elapsed <= 0) {
        return;
    }
    // This is the average since the start, so a fast beginning can carry a later stall. 150000
    // bytes after 30000 ms give 5000 bytes/s; multiplying first keeps the precision that dividing
    // by whole seconds would lose.
    if (m_received * 1000 / elapsed < m_limits.minimumRate->bytesPerSecond) {
        cut(BodyStop::tooSlow);
    }
}

void BoundedBody::cut(BodyStop why)
{
    if (m_stop != BodyStop::none) {
        return;
    }
    // Set before abort(), which emits finished and can run other slots before it returns; they
    // must already see the stop.
    m_stop = why;
    m_whole.stop();
    m_rate.stop();
    m_body.clear();
    m_body.squeeze();
    if (QNetworkReply *reply = m_reply; reply && !reply->isFinished()) {
        reply->abort();
    }
    Q_EMIT stoppedEarly(why);
}

void BoundedBody::finish()
{
    m_whole.stop();
    m_rate.stop();
    // Bytes may still be buffered when finished arrives. This last read can itself stop the body
    // as too large or refused by the sink, so the stop is tested after finish(), not before.
    readAvailable();
}

QByteArray BoundedBody::takeBody()
{
    QByteArray body = std::move(m_body);
    m_body = QByteArray();
    return body;
}

QString BoundedBody::describe() const
{
    switch (m_stop) {
    case BodyStop::none:
        return {};
    case BodyStop::tooLarge:
        return u"Reply too large (more than %1 bytes)"_s.arg(m_limits.maxBytes);
    case BodyStop::tooLong:
        return u"Reply took longer than %1 s"_s.arg(
            double(m_limits.whole.value_or(std::chrono::milliseconds(0)).count()) / 1000.0);
    case BodyStop::tooSlow:
        return u"Reply too slow (below %1 bytes/s on average)"_s.arg(
            m_limits.minimumRate ? m_limits.minimumRate->bytesPerSecond : 0);
    case BodyStop::sinkFailed:
        return u"Reply could not be stored"_s;
    }
    return {};
}

bool isSecureOrLoopbackUrl(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == u"https"_s) {
        return true;
    }
    if (scheme != u"http"_s) {
        return false;
    }
    const QString host = url.host().toLower();
    if (host == u"localhost"_s) {
        return true;
    }
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace vesk
