/*
 * Wires the node group state into the provider container: the remembered group id, the list of
 * groups, and the selected group derived from both. The list notifier receives the same id
 * notifier that the other providers read, so deleting the selected group clears the selection for
 * all of them. The derived notifier is computed once at creation and again whenever either input
 * emits changed().
 */
#include "client/features/node_groups/state/node_groups_providers.h"

#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"

namespace vesk {

namespace {

// While no list is loaded, groups() is empty and a selected id finds nothing; the group appears
// once the list is published and `follow` runs again.
std::optional<NodeGroup> selectedGroup(const NodeGroupsNotifier &groups, const NodeGroupIdNotifier &selection)
{
    // A group's id is optional too, and two empty optionals compare equal, so without this check a
    // group without an id would match an empty selection.
    if (!selection.value()) {
        return std::nullopt;
    }
    for (const NodeGroup &group : groups.groups()) {
        if (group.id == selection.value()) {
            return group;
        }
    }
    return std::nullopt;
}

} // namespace

const Provider<NodeGroupIdNotifier> currentNodeGroupIdProvider { "currentNodeGroupId",
    [](ProviderContainer &container) {
        std::shared_ptr<AppStorage> storage = container.read(appStorageProvider);
        std::optional<qint64> last;
        try {
            last = storage->lastNodeGroupId();
        } catch (const AppException &) {
            // A remembered id of the wrong type selects nothing; the next selection overwrites it.
        }
        return std::make_shared<NodeGroupIdNotifier>(last);
    } };

const Provider<NodeGroupsNotifier> nodeGroupsProvider { "nodeGroups",
    [](ProviderContainer &container) {
        return std::make_shared<NodeGroupsNotifier>(container.read(appStorageProvider),
            container.read(nodesCacheProvider), container.read(subscriptionsProvider),
            container.read(currentNodeGroupIdProvider));
    } };

const Provider<OptionalNodeGroupNotifier> currentNodeGroupProvider { "currentNodeGroup",
    [](ProviderContainer &container) {
        std::shared_ptr<NodeGroupsNotifier> groups = container.read(nodeGroupsProvider);
        std::shared_ptr<NodeGroupIdNotifier> selection = container.read(currentNodeGroupIdProvider);
        auto current = std::make_shared<OptionalNodeGroupNotifier>(selectedGroup(*groups, *selection));
        // Captured as a raw pointer: the target is the connections' context object, so they end
        // with it, whereas a shared pointer held in them would keep it alive.
        OptionalNodeGroupNotifier *target = current.get();
        // Holds both inputs: each connection lives on one sender while the other may go first.
        const auto follow = [target, groups, selection] { target->setValue(selectedGroup(*groups, *selection)); };
        QObject::connect(groups.get(), &Notifier::changed, target, follow);
        QObject::connect(selection.get(), &Notifier::changed, target, follow);
        return current;
    } };

} // namespace vesk
