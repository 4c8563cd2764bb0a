#pragma once

#include "client/core/net/http_get.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

class QNetworkAccessManager;

namespace vesk::node_testing_detail {

using vesk::abortAllReplies;
using vesk::httpGet;
using vesk::HttpResult;
using vesk::HttpTimeouts;

// The HTTP client of one probe core's controller: direct connections (no proxy), at most
// `maxConnections` requests in flight, a connection time-out, and the controller's bearer secret on
// every request. Callers keep to the limit (Qt queues what goes beyond it). Event-loop thread only; it
// must outlive every request it runs.
class ProbeHttpClient {
public:
    ProbeHttpClient(QString bearerSecret, int maxConnections, std::chrono::milliseconds connectTimeout);
    ~ProbeHttpClient();

    // `url` is read before the first suspension.
    QCoro::Task<HttpResult> get(const QUrl &url, HttpTimeouts timeouts);
    // Aborts everything in flight; later requests fail at once.
    void close();

private:
    QByteArray m_authorization;
    std::chrono::milliseconds m_connectTimeout;
    // Qt opens at most six connections per host and manager, so wider limits spread over several.
    struct DeleteLater {
        void operator()(QObject *object) const;
    };
    // N.B. deleted later: requests aborted by close() resume through queued calls on their replies.
    std::vector<std::unique_ptr<QNetworkAccessManager, DeleteLater>> m_managers;
    std::vector<int> m_inFlight;
    int m_maxConnections;
    bool m_closed = false;
};

} // namespace vesk::node_testing_detail
