#include "client/features/nodes/testing/probe_http.h"

#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>

#include <QCoro/QCoroNetworkReply>
#include <QCoro/QCoroSignal>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace vesk::node_testing_detail {

namespace {

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// Qt's limit of parallel connections per host for one manager.
constexpr int kConnectionsPerManager = 6;
// The probe core's controller answers with a version or a delay: a few hundred bytes.
constexpr qint64 kProbeReplyLimit = 1024 * 1024;

} // namespace

ProbeHttpClient::ProbeHttpClient(QString bearerSecret, int maxConnections, std::chrono::milliseconds connectTimeout)
    : m_authorization("Bearer " + bearerSecret.toUtf8())
    , m_connectTimeout(connectTimeout)
    , m_maxConnections(std::max(1, maxConnections))
{
    const int managers = (m_maxConnections + kConnectionsPerManager - 1) / kConnectionsPerManager;
    for (int i = 0; i < managers; ++i) {
        std::unique_ptr<QNetworkAccessManager, DeleteLater> manager(new QNetworkAccessManager);
        // The probe core listens on loopback: never through a configured proxy (it may be our own core).
        manager->setProxy(QNetworkProxy::NoProxy);
        m_managers.push_back(std::move(manager));
        m_inFlight.push_back(0);
    }
}

void ProbeHttpClient::DeleteLater::operator()(QObject *object) const
{
    object->deleteLater();
}

ProbeHttpClient::~ProbeHttpClient()
{
    close();
}

QCoro::Task<HttpResult> ProbeHttpClient::get(const QUrl &url, HttpTimeouts timeouts)
{
    if (m_closed) {
        co_return HttpResult { std::nullopt, {}, u"The probe client is closed"_s };
    }
    // The least busy manager keeps every manager below Qt's own per-host limit.
    const auto chosen = std::min_element(m_inFlight.begin(), m_inFlight.end()) - m_inFlight.begin();
    QNetworkRequest request(url);
    request.setRawHeader("Authorization", m_authorization);
    timeouts.open = std::min(timeouts.open, m_connectTimeout);
    ++m_inFlight[chosen];
    QNetworkAccessManager *manager = m_managers[chosen].get();
    HttpResult result = co_await httpGet(manager, std::move(request), timeouts, kProbeReplyLimit);
    --m_inFlight[chosen];
    co_return result;
}

void ProbeHttpClient::close()
{
    m_closed = true;
    for (const auto &manager : m_managers) {
        abortAllReplies(manager.get());
    }
}

} // namespace vesk::node_testing_detail
