/*
 * Runs one GET as a coroutine and turns each way it can end into an HttpResult. A BoundedBody
 * collects and limits the bytes, while one timer moves through the open, response and body phases
 * and a second may cover the whole request. Either timer aborts the reply, which makes it finish
 * and so resumes the coroutine.
 */
#include "client/core/net/http_get.h"

#include "client/core/net/bounded_body.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

// The coroutine can resume from inside the reply's finished signal, where deleting the sender
// directly would be undefined.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

} // namespace

QCoro::Task<HttpResult> httpGet(
    QNetworkAccessManager *manager, QNetworkRequest request, HttpTimeouts timeouts, qint64 maxBody)
{
    const std::unique_ptr<QNetworkReply, DeleteLater> reply(manager->get(request));
    QNetworkReply *raw = reply.get();
    // The phase timers below bound the time; this bounds the bytes.
    BodyLimits limits;
    limits.maxBytes = maxBody;
    BoundedBody body(raw, limits);

    QString timedOutIn;
    QTimer phase;
    phase.setSingleShot(true);
    QTimer total;
    total.setSingleShot(true);
    QObject::connect(&phase, &QTimer::timeout, raw, [raw, &timedOutIn] {
        // Set before abort(), since finished may resume the coroutine within that call and the
        // result depends on this text.
        timedOutIn = u"Request timed out"_s;
        raw->abort();
    });
    QObject::connect(&total, &QTimer::timeout, raw, [raw, &timedOutIn] {
        timedOutIn = u"Request timed out"_s;
        raw->abort();
    });
    bool headersSeen = false;
    const auto sent = [&phase, &headersSeen, timeouts] {
        // Once headers are seen, neither a late requestSent nor another metaDataChanged may
        // restart the phase timer and so stretch the body's limit.
        if (!headersSeen) {
            phase.start(timeouts.response);
        }
    };
    const auto headers = [&phase, &headersSeen, timeouts] {
        if (!headersSeen) {
            headersSeen = true;
            phase.start(timeouts.body);
        }
    };
    QObject::connect(raw, &QNetworkReply::requestSent, &phase, sent);
    QObject::connect(raw, &QNetworkReply::metaDataChanged, &phase, headers);
    phase.start(timeouts.open);
    if (timeouts.total) {
        total.start(*timeouts.total);
    }
    // Waiting for a finished signal that has already passed would never resume.
    if (!raw->isFinished()) {
        co_await qCoro(raw, &QNetworkReply::finished);
    }
    phase.stop();
    total.stop();
    body.finish();

    HttpResult result;
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Cuts and time-outs come first because an aborted reply may already carry a status. A 404 is
    // no error here: it returns its status and body.
    if (body.stopped()) {
        result.error = body.describe();
    } else if (!timedOutIn.isEmpty()) {
        result.error = timedOutIn;
    } else if (status.isValid()) {
        result.status = status.toInt();
        result.body = body.takeBody();
    } else {
        result.error = raw->errorString();
        if (result.error.isEmpty()) {
            result.error = u"No reply"_s;
        }
    }
    co_return result;
}

void abortAllReplies(QNetworkAccessManager *manager)
{
    // Replies are found as child objects of the manager, so one given another parent is not
    // aborted.
    const auto replies = manager->findChildren<QNetworkReply *>();
    for (QNetworkReply *reply : replies) {
        if (!reply->isFinished()) {
            reply->abort();
        }
    }
}

} // namespace vesk
