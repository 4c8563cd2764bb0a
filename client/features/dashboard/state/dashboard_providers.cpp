/*
 * Keeps one dashboard view model current by computing it whole again whenever a source announces a
 * change. The first provider reads its sources once and captures them in a compute function. The
 * notifier runs that function during construction and again on each followed signal. Settings
 * arrive by a separate connection that lets only the TUN key through. The second provider
 * publishes the local time on a timer and does not touch the view model.
 */
#include "client/features/dashboard/state/dashboard_providers.h"

#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_providers.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/usage/traffic_providers.h"

#include <memory>
#include <utility>

namespace vesk {

namespace {

template<typename T> std::shared_ptr<T> shareObject(T *object)
{
    // deleteLater defers the destruction to the event loop, so an object released inside a handler
    // of its own signal survives until that handler returns.
    return std::shared_ptr<T>(object, [](T *gone) { gone->deleteLater(); });
}

// A stored value of the wrong type reads as the default: the view has no failure cases.
bool storedTunEnabled(const AppStorage &storage)
{
    try {
        return storage.tunEnabled();
    } catch (...) {
        return false;
    }
}

} // namespace

// The base is initialised before m_compute, so compute() runs here while the parameter still holds
// the function; the move comes after it.
DashboardVmNotifier::DashboardVmNotifier(Compute compute)
    : ValueFeed<DashboardVm>(compute())
    , m_compute(std::move(compute))
{ }

// The notifier is the connection's context, so the link ends when either side is destroyed. It
// does not keep the source alive.
void DashboardVmNotifier::follow(Notifier &source)
{
    connect(&source, &Notifier::changed, this, &DashboardVmNotifier::recompute);
}

void DashboardVmNotifier::recompute()
{
    set(m_compute());
}

ConnectionTicker::ConnectionTicker(Now now)
    : ValueFeed<QDateTime>(now())
    , m_now(std::move(now))
{
    m_timer.setInterval(1000);
    // m_now is initialised after m_timer, but the timer first fires from the event loop, when
    // construction is over.
    connect(&m_timer, &QTimer::timeout, this, [this] { set(m_now()); });
    m_timer.start();
}

const Provider<DashboardVmNotifier> dashboardVmProvider { "dashboardVm", [](ProviderContainer &container) {
    const auto state = container.read(mihomoStateProvider);
    const auto traffic = container.read(mihomoTrafficProvider);
    const auto storage = container.read(appStorageProvider);
    const auto node = container.read(currentNodeProvider);
    const auto group = container.read(currentNodeGroupProvider);
    const auto front = container.read(currentFrontProxyNodeProvider);
    const auto policy = container.read(activePolicyProvider);
    const auto nodes = container.read(nodesProvider);
    const auto summary = container.read(trafficSummaryProvider);
    const auto subscription = container.read(currentSubscriptionProvider);
    // Capturing by value copies the shared pointers, so the sources live at least as long as the
    // notifier that owns this function.
    auto compute = [=]() {
        DashboardSources sources;
        const MihomoState &core = state->value();
        sources.status = core.status();
        sources.connectedSince = core.connectedSince();
        sources.stateTunEnabled = core.tunEnabled();
        sources.protectionActive = core.protectionActive();
        sources.traffic = traffic->value();
        sources.storedTunEnabled = storedTunEnabled(*storage);
        sources.node = node->value();
        sources.group = group->value();
        sources.frontNode = front->value();
        sources.policyName = policy->value() ? policy->value()->name : QString();
        sources.nodes = nodes->nodes();
        sources.todayUp = summary->value().todayUp;
        sources.todayDown = summary->value().todayDown;
        sources.monthTotal = summary->value().monthTotal;
        sources.subscriptionName = subscription->value() ? subscription->value()->name : QString();
        // The connected duration is therefore the one at the last recompute. It stands still
        // between source changes, as the ticker is not followed here.
        return computeDashboardVm(sources, QDateTime::currentDateTime());
    };
    auto vm = shareObject(new DashboardVmNotifier(std::move(compute)));
    // The storage is left out because its changes come from its box, connected below.
    for (Notifier *source : std::initializer_list<Notifier *> { state.get(), traffic.get(), node.get(), group.get(),
             front.get(), policy.get(), nodes.get(), summary.get(), subscription.get() }) {
        vm->follow(*source);
    }
    // The raw pointer is enough: the notifier is also the context, so the connection ends with it.
    // A captured shared pointer would keep the notifier alive through its own connection.
    QObject::connect(&storage->box(), &Box::changed, vm.get(), [target = vm.get()](const QString &key) {
        if (key == settings_keys::kTunEnabled) {
            target->recompute();
        }
    });
    return vm;
} };

const Provider<ConnectionTicker> connectionTickerProvider { "connectionTicker", [](ProviderContainer &) {
    return shareObject(new ConnectionTicker([] { return QDateTime::currentDateTime(); }));
} };

} // namespace vesk
