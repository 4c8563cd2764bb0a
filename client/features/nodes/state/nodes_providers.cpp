/*
 * Wires the node list to the state derived from it: the selected node, the filtered list and the
 * nodes open for switching. Each provider reads what it depends on from the container and hands
 * out a shared object. The derived ones compute their value once on creation, then again in full
 * whenever the list is replaced or, where they use one, the selection or filter changes. They take
 * the list from the notifier at that moment and keep no state of their own between runs.
 */
#include "client/features/nodes/state/nodes_providers.h"

#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/ip_lookup/ip_lookup_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/testing/node_country_resolver.h"

namespace vesk {

namespace {

// QObjects handed out by providers go on the event loop, after any of their own signals have returned.
template<typename T> std::shared_ptr<T> shareObject(T *object)
{
    // The object outlives its last owner until the event loop deletes it, so connections that have
    // it as context can still fire in between, on a living object.
    return std::shared_ptr<T>(object, [](T *gone) { gone->deleteLater(); });
}

// Gives a copy, so the result stays valid after the list it came from is replaced. No id and an id
// that is not in the list both give an empty result; with duplicate ids the first node wins.
std::optional<Node> nodeWithId(const std::vector<Node> &nodes, const std::optional<qint64> &id)
{
    if (!id) {
        return std::nullopt;
    }
    const auto found = std::find_if(nodes.begin(), nodes.end(), [&id](const Node &node) { return node.id == *id; });
    return found == nodes.end() ? std::nullopt : std::optional<Node>(*found);
}

} // namespace

const Provider<NodesService> nodesServiceProvider { "nodesService",
    [](ProviderContainer &container) {
        std::shared_ptr<NodesCache> cache = container.read(nodesCacheProvider);
        std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
        std::shared_ptr<NodeCountryResolver> resolver = container.read(nodeCountryResolverProvider);
        // Read once: the service receives a plain number, so a later change of the setting does
        // not reach it through this argument.
        const qint64 mixedPort = container.read(appStorageProvider)->mihomoMixedPort();
        std::shared_ptr<NodeIPBrowserService> ipBrowser = container.read(nodeIPBrowserProvider);
        return std::make_shared<NodesService>(cache, bridge, resolver, mixedPort, ipBrowser);
    } };

// Starts from the saved id, but nothing here writes later changes back. That is why deleteNodes
// clears this value and the stored id as two separate steps.
const Provider<NodeIdNotifier> currentNodeIdProvider { "currentNodeId", [](ProviderContainer &container) {
                                                          std::optional<qint64> stored;
                                                          try {
                                                              stored = container.read(appStorageProvider)->lastNodeId();
                                                          } catch (const TypeError &) {
                                                              // A value of another type counts as no selection.
                                                          }
                                                          return shareObject(new NodeIdNotifier(stored));
                                                      } };

const Provider<NodeTestProgressNotifier> nodeTestProgressProvider { "nodeTestProgress",
    [](ProviderContainer &) { return shareObject(new NodeTestProgressNotifier(NodeTestProgress {})); } };

const Provider<SubscriptionIdNotifier> subscriptionTestNavigationProvider { "subscriptionTestNavigation",
    [](ProviderContainer &) { return shareObject(new SubscriptionIdNotifier(std::nullopt)); } };

const Provider<NodesNotifier> nodesProvider { "nodes",
    [](ProviderContainer &container) {
        std::shared_ptr<NodesService> service = container.read(nodesServiceProvider);
        std::shared_ptr<NodesCache> cache = container.read(nodesCacheProvider);
        std::shared_ptr<NodeIdNotifier> selected = container.read(currentNodeIdProvider);
        std::shared_ptr<AppStorage> storage = container.read(appStorageProvider);
        std::shared_ptr<NodeTestProgressNotifier> progress = container.read(nodeTestProgressProvider);
        // The constructor already starts the first load. That load uses neither the selection nor
        // the storage, so setting them right after is early enough; deleteNodes needs both to drop
        // a deleted selection.
        auto notifier = shareObject(new NodesNotifier(service, cache));
        notifier->setSelection(selected, storage);
        notifier->setTestProgress(progress);
        return notifier;
    } };

const Provider<OptionalNodeNotifier> currentNodeProvider { "currentNode",
    [](ProviderContainer &container) {
        std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        std::shared_ptr<NodeIdNotifier> selected = container.read(currentNodeIdProvider);
        // While the list is loading, nodes() is empty: a saved id 7 gives no node here, and node 7
        // appears once the load publishes and listReplaced fires.
        auto current = shareObject(new OptionalNodeNotifier(nodeWithId(nodes->nodes(), selected->value())));
        // The target is a raw pointer because a shared one, held by its own connection, would
        // never let it go. The sources are held shared, so they live as long as the connection
        // does.
        const auto recompute = [target = current.get(), nodes, selected] {
            target->setValue(nodeWithId(nodes->nodes(), selected->value()));
        };
        // publish() sets the new state before it emits listReplaced, and emits changed after it,
        // so direct listeners of changed already find this value up to date.
        QObject::connect(nodes.get(), &NodesNotifier::listReplaced, current.get(), recompute);
        // Deleting the selected node clears the id before the list is reloaded, so this gives no
        // node while the old list still holds it.
        QObject::connect(selected.get(), &Notifier::changed, current.get(), recompute);
        return current;
    } };

const Provider<NodesFilterNotifier> nodesFilterProvider { "nodesFilter",
    [](ProviderContainer &) { return shareObject(new NodesFilterNotifier(NodesFilter {})); } };

const Provider<NodeListNotifier> filteredNodesProvider { "filteredNodes",
    [](ProviderContainer &container) {
        std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        std::shared_ptr<NodesFilterNotifier> filter = container.read(nodesFilterProvider);
        // A view of the shared list: no node is copied, however many the list holds.
        auto filtered = shareObject(new NodeListNotifier(filterNodeList(nodes->nodes(), filter->value())));
        // Ownership is as in currentNodeProvider: a raw target, shared sources.
        const auto recompute = [target = filtered.get(), nodes, filter] {
            target->setValue(filterNodeList(nodes->nodes(), filter->value()));
        };
        QObject::connect(nodes.get(), &NodesNotifier::listReplaced, filtered.get(), recompute);
        QObject::connect(filter.get(), &Notifier::changed, filtered.get(), recompute);
        return filtered;
    } };

const Provider<NodeListNotifier> availableSwitchNodesProvider { "availableSwitchNodes",
    [](ProviderContainer &container) {
        std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        const auto available = [nodes] {
            NodeList list = nodes->nodes();
            // Worked out before the list is moved into the view, and from that same list, since
            // positions from one list would point at the wrong nodes in another.
            std::vector<int> positions = availablePositionsForSwitch(list);
            return NodeListView(std::move(list), std::move(positions));
        };
        auto notifier = shareObject(new NodeListNotifier(available()));
        QObject::connect(nodes.get(), &NodesNotifier::listReplaced, notifier.get(),
            [target = notifier.get(), available] { target->setValue(available()); });
        return notifier;
    } };

} // namespace vesk
