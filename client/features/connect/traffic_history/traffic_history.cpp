/*
 * Keeps a sliding window of throughput samples and extends it from connections reports. Each
 * change event of the traffic feed may start a coroutine that fetches one report, parses it into a
 * snapshot, has the sampler turn the counters into rates and puts a longer history in place of the
 * old one. State can change while the fetch is awaited, so the coroutine checks afterwards that
 * the notifier still exists, is not disposed and is still in the same generation before it touches
 * the history.
 */
#include "client/features/connect/traffic_history/traffic_history.h"

#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/features/connections/connection.h"

#include <QPointer>

#include <cmath>
#include <memory>
#include <utility>

namespace vesk {

namespace {

std::vector<double> withSample(const std::vector<double> &list, double value)
{
    std::vector<double> next;
    next.reserve(TrafficHistory::kLength);
    // Leaves room for the new value: a list of 60 keeps its last 59 and stays at 60, while a list
    // of 10 is kept whole and grows to 11.
    const std::size_t keep = list.size() >= static_cast<std::size_t>(TrafficHistory::kLength)
        ? static_cast<std::size_t>(TrafficHistory::kLength) - 1
        : list.size();
    next.insert(next.end(), list.end() - static_cast<std::ptrdiff_t>(keep), list.end());
    next.push_back(value);
    return next;
}

double sumAt(const TrafficHistory &history, std::size_t index)
{
    // The lists are public and may differ in length. A missing proxy value counts as 0, but
    // `index` must be valid for `direct`.
    const double proxy = index < history.proxy.size() ? history.proxy[index] : 0.0;
    return history.direct[index] + proxy;
}

} // namespace

TrafficHistory TrafficHistory::empty()
{
    TrafficHistory history;
    history.direct.assign(kLength, 0.0);
    history.proxy.assign(kLength, 0.0);
    history.proxyUpload.assign(kLength, 0.0);
    history.proxyDownload.assign(kLength, 0.0);
    return history;
}

double TrafficHistory::average() const
{
    if (direct.empty()) {
        return 0.0;
    }
    double total = 0.0;
    for (std::size_t i = 0; i < direct.size(); ++i) {
        total += sumAt(*this, i);
    }
    return total / static_cast<double>(direct.size());
}

double TrafficHistory::peak() const
{
    double best = 0.0;
    for (std::size_t i = 0; i < direct.size(); ++i) {
        const double sum = sumAt(*this, i);
        if (!std::isnan(sum) && sum > best) {
            best = sum;
        }
    }
    return best;
}

TrafficHistory TrafficHistory::appended(const RoutedTrafficRate &rate, const QDateTime &at) const
{
    TrafficHistory next;
    next.direct = withSample(direct, rate.direct);
    next.proxy = withSample(proxy, rate.proxy);
    next.proxyUpload = withSample(proxyUpload, rate.proxyUpload);
    next.proxyDownload = withSample(proxyDownload, rate.proxyDownload);
    next.sampledAt = at;
    return next;
}

TrafficHistoryNotifier::TrafficHistoryNotifier(Notifier *events, FetchReport fetchReport, Now now)
    : m_history(TrafficHistory::empty())
    , m_fetchReport(std::move(fetchReport))
    , m_now(std::move(now))
{
    if (events) {
        connect(events, &Notifier::changed, this, &TrafficHistoryNotifier::sampleOnce);
    }
}

TrafficHistoryNotifier::~TrafficHistoryNotifier()
{
    m_disposed = true;
}

void TrafficHistoryNotifier::clear()
{
    // Moving to the next generation makes a fetch in flight drop its report. m_sampling is left
    // alone, so events are still ignored until that fetch returns.
    m_generation.next();
    m_sampler.clear();
    m_history = TrafficHistory::empty();
    Q_EMIT changed();
}

void TrafficHistoryNotifier::dispose()
{
    m_disposed = true;
}

void TrafficHistoryNotifier::sampleOnce()
{
    if (m_disposed || m_sampling || !m_fetchReport) {
        return;
    }
    takeSample(); // catches everything itself; the flag keeps a second one from starting
}

QCoro::Task<> TrafficHistoryNotifier::takeSample()
{
    m_sampling = true;
    // The notifier can be destroyed during the await. The guarded pointer lives in the coroutine,
    // so it can be tested afterwards before any member is touched.
    const QPointer<TrafficHistoryNotifier> self(this);
    const Generation::Token generation = m_generation.current();
    std::optional<Json> report;
    try {
        report = co_await m_fetchReport();
    } catch (...) {
        // No core, or a controller that did not answer: handled below like an unreadable report.
    }
    if (!self) {
        co_return;
    }
    // Reset before the checks below; otherwise a fetch outdated by clear() would block every later
    // sample.
    m_sampling = false;
    if (m_disposed || !m_generation.isCurrent(generation)) {
        co_return;
    }
    if (!report) {
        m_sampler.clear();
        co_return;
    }
    try {
        const QDateTime now = m_now();
        const ConnectionsSnapshot snapshot = ConnectionsSnapshot::fromJson(*report, now);
        const RoutedTrafficRate rate = m_sampler.sample(snapshot, now);
        m_history = m_history.appended(rate, now);
    } catch (...) {
        m_sampler.clear(); // the next report starts a new baseline
        co_return;
    }
    Q_EMIT changed();
}

const Provider<TrafficHistoryNotifier> trafficHistoryProvider { "trafficHistory", [](ProviderContainer &container) {
    const std::shared_ptr<MihomoControllerApi> api = container.read(mihomoControllerApiProvider);
    const std::shared_ptr<FeedMirror<TrafficStats>> traffic = container.read(mihomoTrafficProvider);
    TrafficHistoryNotifier::FetchReport fetch = [api]() { return api->getConnections(); };
    // The raw feed pointer is used only to connect, and Qt drops that connection when either
    // object is destroyed. The fetch function holds its own share of the controller API.
    auto *notifier = new TrafficHistoryNotifier(traffic.get(), std::move(fetch), [] { return QDateTime::currentDateTime(); });
    // deleteLater leaves the deletion to the event loop, so releasing the last share inside one of
    // the notifier's own signals does not destroy it while it is emitting.
    return std::shared_ptr<TrafficHistoryNotifier>(notifier, [](TrafficHistoryNotifier *gone) { gone->deleteLater(); });
} };

} // namespace vesk
