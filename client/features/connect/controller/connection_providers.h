#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/nodes/models/node.h"
#include "client/features/nodes/models/node_subscription.h"
#include "client/features/policy/config/yaml_builder.h"

#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <utility>

namespace vesk {

// A value computed from other state: computed when made, and again (notifying only on a change) whenever
// a followed notifier changes or someone asks with recompute(). It can also be set directly; the next
// recompute replaces that value. Event-loop thread only.
template<typename T> class DerivedValue : public ValueNotifier<T> {
public:
    explicit DerivedValue(std::function<T()> compute)
        : ValueNotifier<T>(compute())
        , m_compute(std::move(compute))
    { }
    void follow(Notifier &source)
    {
        QObject::connect(&source, &Notifier::changed, this, [this] { recompute(); });
    }
    void recompute() { this->setValue(m_compute()); }

private:
    std::function<T()> m_compute;
};

using OptionalTextNotifier = ValueNotifier<std::optional<QString>>;
using OptionalPortNotifier = ValueNotifier<std::optional<qint64>>;
using OptionalCredentialsNotifier = ValueNotifier<std::optional<ListenerCredentials>>;
using ProxyNodeIdsNotifier = ValueNotifier<std::map<QString, qint64>>;

// True only while a node-group preflight runs; connect and reconnect are ignored meanwhile.
extern const Provider<ValueNotifier<bool>> nodeGroupPreflightProvider;
// The selected subscription source key ("<id>\n<trimmed url>"); starts as the stored
// "selected_subscription_source".
extern const Provider<OptionalTextNotifier> selectedSubscriptionKeyProvider;
// The subscription whose source key is the selected one; none when no key is selected or none matches.
extern const Provider<DerivedValue<std::optional<NodeSubscription>>> currentSubscriptionProvider;
// What carries traffic to the internet: "subscription:<source key>", else "group:<id>", else "node:<id>".
extern const Provider<DerivedValue<std::optional<QString>>> currentOutboundKeyProvider;
// The front proxy stored for the current outbound key; recomputed when the key changes or on recompute().
extern const Provider<DerivedValue<std::optional<qint64>>> currentFrontProxyNodeIdProvider;
// The node of the list whose id is the front proxy id.
extern const Provider<DerivedValue<std::optional<Node>>> currentFrontProxyNodeProvider;
// Core proxy name → node id of the running configuration, published after every successful apply.
extern const Provider<ProxyNodeIdsNotifier> activeProxyNodeIdsProvider;
// Loopback port of the running core's listener "vesk-speed-test" (goes through "Proxy").
extern const Provider<OptionalPortNotifier> speedTestProxyPortProvider;
// Loopback port of the running core's listener "vesk-map-source" (goes out directly).
extern const Provider<OptionalPortNotifier> sourceGeoProxyPortProvider;
// Draws the port of one of those two listeners: by default a port the system picks on the loopback address
// (drawLoopbackPort); tests replace it to meet a port that is taken by the time the core binds it.
using LoopbackPortDraw = std::function<qint64()>;
extern const Provider<LoopbackPortDraw> loopbackPortDrawProvider;
// The per-run user and password those two listeners demand (HTTP proxy basic auth). Set before and
// cleared after their port, so a reader that sees a port also sees its credentials. Never logged.
extern const Provider<OptionalCredentialsNotifier> speedTestProxyCredentialsProvider;
extern const Provider<OptionalCredentialsNotifier> sourceGeoProxyCredentialsProvider;

// "selected_subscription_source": the settings key of the selected subscription source.
QString selectedSubscriptionSourceKey();

} // namespace vesk
