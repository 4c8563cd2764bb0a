#pragma once

#include "client/core/mihomo/value_feed.h"
#include "client/core/state/provider.h"
#include "client/features/dashboard/state/dashboard_vm.h"

#include <QDateTime>
#include <QTimer>

#include <functional>

namespace vesk {

// The dashboard view model, computed again (and announced) on every change of any of its sources. Event-loop
// thread only.
class DashboardVmNotifier : public ValueFeed<DashboardVm> {
public:
    using Compute = std::function<DashboardVm()>;
    explicit DashboardVmNotifier(Compute compute);
    void follow(Notifier &source);
    void recompute();

private:
    Compute m_compute;
};

// The current local time, renewed once a second from one second after it was made, so that running durations
// count up. Event-loop thread only.
class ConnectionTicker : public ValueFeed<QDateTime> {
public:
    using Now = std::function<QDateTime()>;
    explicit ConnectionTicker(Now now);

private:
    QTimer m_timer;
    Now m_now;
};

// Follows the core state and traffic, the settings box, the current node, node group, front proxy, policy
// and subscription, the node list and the usage summary.
extern const Provider<DashboardVmNotifier> dashboardVmProvider;
// Ticks once a second for as long as the container lives (the first tick one second after the first read).
extern const Provider<ConnectionTicker> connectionTickerProvider;

} // namespace vesk
