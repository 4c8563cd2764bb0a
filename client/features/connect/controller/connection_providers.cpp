/*
 * Provides the state that the connection controller and its observers share. One part is a chain
 * of derived values: the stored source key gives the current subscription, that or the selected
 * group or node gives the outbound key, and the key gives the front proxy's id and then its node.
 * A change moves down the chain because each derived value follows its sources. The other part is
 * plain holders that begin empty or false, such as the listener ports and credentials that an
 * apply publishes once its core runs.
 */
#include "client/features/connect/controller/connection_providers.h"

#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/connection_scope.h"
#include "client/features/node_groups/models/subscription_binding.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

#include <memory>

namespace vesk {

namespace {

// The outer optional is empty when the holder is gone. For a holder whose own value is optional
// the result is nested, so callers test both levels and read the id with two dereferences.
template<typename T> std::optional<T> valueOf(const std::weak_ptr<ValueNotifier<T>> &weak)
{
    const auto strong = weak.lock();
    return strong ? strong->value() : std::optional<T>();
}

} // namespace

// The storage key under which the selected subscription's source key is kept.
QString selectedSubscriptionSourceKey()
{
    return QStringLiteral("selected_subscription_source");
}

// True while at least one group preflight runs; runGroupPreflight raises and lowers it.
const Provider<ValueNotifier<bool>> nodeGroupPreflightProvider { "nodeGroupPreflight",
    [](ProviderContainer &) { return std::make_shared<ValueNotifier<bool>>(false); } };

const Provider<OptionalTextNotifier> selectedSubscriptionKeyProvider { "selectedSubscriptionKey",
    [](ProviderContainer &container) {
        std::optional<QString> stored;
        try {
            stored = container.read(appStorageProvider)->get<QString>(selectedSubscriptionSourceKey());
        } catch (const TypeError &) {
            stored = std::nullopt; // a value of another kind selects nothing
        }
        return std::make_shared<OptionalTextNotifier>(stored);
    } };

const Provider<DerivedValue<std::optional<NodeSubscription>>> currentSubscriptionProvider { "currentSubscription",
    [](ProviderContainer &container) {
        const std::shared_ptr<OptionalTextNotifier> key = container.read(selectedSubscriptionKeyProvider);
        const std::shared_ptr<SubscriptionsNotifier> subscriptions = container.read(subscriptionsProvider);
        // The derived value holds its sources weakly, so it does not keep them alive. Once one of
        // them is gone the computation gives no subscription.
        std::weak_ptr<OptionalTextNotifier> weakKey = key;
        std::weak_ptr<SubscriptionsNotifier> weakList = subscriptions;
        auto derived = std::make_shared<DerivedValue<std::optional<NodeSubscription>>>(
            [weakKey, weakList]() -> std::optional<NodeSubscription> {
                const auto keyHolder = weakKey.lock();
                const auto list = weakList.lock();
                if (!keyHolder || !list || !keyHolder->value()) {
                    return std::nullopt;
                }
                // The selection is matched by a key made from id and URL, not by position in the
                // list. When no subscription has that key any more, the result is empty although
                // the stored key remains.
                for (const NodeSubscription &subscription : list->subscriptions()) {
                    if (subscriptionSourceKey(subscription.id, subscription.url) == *keyHolder->value()) {
                        return subscription;
                    }
                }
                return std::nullopt;
            });
        // Following both sources is what triggers a new computation; without the second call, an
        // edited or removed subscription would leave an old copy here.
        derived->follow(*key);
        derived->follow(*subscriptions);
        return derived;
    } };

// Names the current exit as text, so that settings can be stored per exit. The prefix keeps group
// 7 and node 7 apart: "group:7" and "node:7".
const Provider<DerivedValue<std::optional<QString>>> currentOutboundKeyProvider { "currentOutboundKey",
    [](ProviderContainer &container) {
        const auto subscription = container.read(currentSubscriptionProvider);
        const std::shared_ptr<NodeGroupIdNotifier> groupId = container.read(currentNodeGroupIdProvider);
        const std::shared_ptr<NodeIdNotifier> nodeId = container.read(currentNodeIdProvider);
        std::weak_ptr<DerivedValue<std::optional<NodeSubscription>>> weakSubscription = subscription;
        std::weak_ptr<NodeGroupIdNotifier> weakGroup = groupId;
        std::weak_ptr<NodeIdNotifier> weakNode = nodeId;
        auto derived = std::make_shared<DerivedValue<std::optional<QString>>>(
            [weakSubscription, weakGroup, weakNode]() -> std::optional<QString> {
                // The order is a precedence: a selected subscription wins over a group, and a
                // group over a single node. Changing it would attach the stored front proxy
                // settings to another key.
                if (const auto holder = weakSubscription.lock(); holder && holder->value()) {
                    const NodeSubscription &current = *holder->value();
                    return QStringLiteral("subscription:") + subscriptionSourceKey(current.id, current.url);
                }
                if (const auto group = valueOf(weakGroup); group && *group) {
                    return QStringLiteral("group:") + QString::number(**group);
                }
                if (const auto node = valueOf(weakNode); node && *node) {
                    return QStringLiteral("node:") + QString::number(**node);
                }
                return std::nullopt;
            });
        derived->follow(*subscription);
        // All three sources are followed, because each one alone can change which branch applies.
        derived->follow(*groupId);
        derived->follow(*nodeId);
        return derived;
    } };

// The front proxy is stored per outbound key, so switching the exit also switches to the front
// proxy chosen for it. Without an exit there is none.
const Provider<DerivedValue<std::optional<qint64>>> currentFrontProxyNodeIdProvider { "currentFrontProxyNodeId",
    [](ProviderContainer &container) {
        const auto key = container.read(currentOutboundKeyProvider);
        const std::shared_ptr<AppStorage> storage = container.read(appStorageProvider);
        std::weak_ptr<DerivedValue<std::optional<QString>>> weakKey = key;
        std::weak_ptr<AppStorage> weakStorage = storage;
        auto derived
            = std::make_shared<DerivedValue<std::optional<qint64>>>([weakKey, weakStorage]() -> std::optional<qint64> {
                  const auto keyHolder = weakKey.lock();
                  const auto store = weakStorage.lock();
                  if (!keyHolder || !store || !keyHolder->value()) {
                      return std::nullopt;
                  }
                  // An AppException while reading the stored value counts as no front proxy, so it
                  // does not break the derived value or those that follow it.
                  try {
                      return store->frontProxyNodeId(*keyHolder->value());
                  } catch (const AppException &) {
                      return std::nullopt;
                  }
              });
        derived->follow(*key);
        return derived;
    } };

// Resolves the id to the node itself. An id whose node is no longer in the list gives an empty
// value, while currentFrontProxyNodeIdProvider still returns the id.
const Provider<DerivedValue<std::optional<Node>>> currentFrontProxyNodeProvider { "currentFrontProxyNode",
    [](ProviderContainer &container) {
        const auto frontId = container.read(currentFrontProxyNodeIdProvider);
        const std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        std::weak_ptr<DerivedValue<std::optional<qint64>>> weakId = frontId;
        std::weak_ptr<NodesNotifier> weakNodes = nodes;
        auto derived
            = std::make_shared<DerivedValue<std::optional<Node>>>([weakId, weakNodes]() -> std::optional<Node> {
                  const auto id = weakId.lock();
                  const auto list = weakNodes.lock();
                  if (!id || !list || !id->value()) {
                      return std::nullopt;
                  }
                  for (const Node &node : list->nodes()) {
                      if (node.id == *id->value()) {
                          return node;
                      }
                  }
                  return std::nullopt;
              });
        // The id and the list are both followed, so an edit to the node's data shows up even when
        // the id stays the same.
        derived->follow(*frontId);
        derived->follow(*nodes);
        return derived;
    } };

// Maps the proxy names of the running configuration to node ids; applySteps sets it as its last
// step.
const Provider<ProxyNodeIdsNotifier> activeProxyNodeIdsProvider { "activeProxyNodeIds",
    [](ProviderContainer &) { return std::make_shared<ProxyNodeIdsNotifier>(); } };

// Empty until an apply succeeds. While a core runs, the next apply reuses this port instead of
// drawing another, so users of the listener keep their address.
const Provider<OptionalPortNotifier> speedTestProxyPortProvider { "speedTestProxyPort",
    [](ProviderContainer &) { return std::make_shared<OptionalPortNotifier>(std::nullopt); } };

// Kept and replaced by the same rules as the speed-test port, but independently of it.
const Provider<OptionalPortNotifier> sourceGeoProxyPortProvider { "sourceGeoProxyPort",
    [](ProviderContainer &) { return std::make_shared<OptionalPortNotifier>(std::nullopt); } };

// applySteps copies the function out of this holder and uses it for the first draw and for
// replacing a taken port.
const Provider<LoopbackPortDraw> loopbackPortDrawProvider { "loopbackPortDraw",
    [](ProviderContainer &) { return std::make_shared<LoopbackPortDraw>(drawLoopbackPort); } };

// Set before the port of the same listener, so that a reader who sees a new port also sees its
// credentials.
const Provider<OptionalCredentialsNotifier> speedTestProxyCredentialsProvider { "speedTestProxyCredentials",
    [](ProviderContainer &) { return std::make_shared<OptionalCredentialsNotifier>(std::nullopt); } };

// These come from the same build as the speed-test credentials, so both belong to one
// configuration.
const Provider<OptionalCredentialsNotifier> sourceGeoProxyCredentialsProvider { "sourceGeoProxyCredentials",
    [](ProviderContainer &) { return std::make_shared<OptionalCredentialsNotifier>(std::nullopt); } };

} // namespace vesk
