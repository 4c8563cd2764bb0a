#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

class QNetworkAccessManager;

namespace vesk {

// Limits of one GET: until the request is on the wire, until the reply's headers arrived, until its
// body is complete (one limit for the whole body, however it trickles), and (when set) for the whole
// request.
struct HttpTimeouts {
    std::chrono::milliseconds open;
    std::chrono::milliseconds response;
    std::chrono::milliseconds body;
    std::optional<std::chrono::milliseconds> total;
};

struct HttpResult {
    std::optional<int> status; // none when no reply arrived
    QByteArray body;
    // Why no reply arrived (a refused connection, a time-out, an abort); empty with a reply.
    QString error;
};

// One GET through `manager` within `timeouts`, taking at most `maxBody` bytes of body (a longer reply is
// cut as it arrives and ends with the error "Reply too large ..."). Never throws; an abort of the reply
// (see abortAllReplies) ends it with an error.
QCoro::Task<HttpResult> httpGet(
    QNetworkAccessManager *manager, QNetworkRequest request, HttpTimeouts timeouts, qint64 maxBody);

// Aborts every reply of `manager` that is still running.
void abortAllReplies(QNetworkAccessManager *manager);

} // namespace vesk
