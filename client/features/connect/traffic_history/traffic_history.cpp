#include "client/features/connect/traffic_history/traffic_history.h"

#include <memory>

namespace vesk {

TrafficHistory TrafficHistory::empty()
{
    TrafficHistory history;
    history.direct.assign(kLength, 0.0);
    history.proxy.assign(kLength, 0.0);
    history.proxyUpload.assign(kLength, 0.0);
    history.proxyDownload.assign(kLength, 0.0);
    return history;
}

TrafficHistoryNotifier::TrafficHistoryNotifier()
    : m_history(TrafficHistory::empty())
{ }

void TrafficHistoryNotifier::clear()
{
    m_generation.next();
    m_history = TrafficHistory::empty();
    Q_EMIT changed();
}

const Provider<TrafficHistoryNotifier> trafficHistoryProvider { "trafficHistory",
    [](ProviderContainer &) { return std::make_shared<TrafficHistoryNotifier>(); } };

} // namespace vesk
