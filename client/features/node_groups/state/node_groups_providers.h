#pragma once

#include "client/core/state/async_value.h"
#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/node_groups/models/node_group.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class AppStorage;
class NodesCache;
class SubscriptionsNotifier;

using NodeGroupIdNotifier = ValueNotifier<std::optional<qint64>>;
using OptionalNodeGroupNotifier = ValueNotifier<std::optional<NodeGroup>>;

// The user's node groups as one observable list, kept in the settings box under
// "desktop_node_groups_v1". Bound groups get their members recomputed from the current
// subscriptions and cached nodes on every read. Changes run one after the other, each from the
// latest list; while the state holds no list (a failed read), a change reads the stored list first and
// fails with its error rather than replace it. The list is built at creation, again when the
// subscriptions' ids, URLs, update times or node ids change, and on refresh(). Event-loop thread only;
// emits changed() after every new state.
class NodeGroupsNotifier : public Notifier {
    Q_OBJECT
public:
    class Impl;
    // `selection`: the selected group id, cleared when that group is deleted.
    NodeGroupsNotifier(std::shared_ptr<AppStorage> storage, std::shared_ptr<NodesCache> cache,
        std::shared_ptr<SubscriptionsNotifier> subscriptions, std::shared_ptr<NodeGroupIdNotifier> selection);
    ~NodeGroupsNotifier() override;

    const AsyncValue<std::vector<NodeGroup>> &state() const { return m_state; }
    // The list of the data form, or an empty list.
    std::vector<NodeGroup> groups() const;
    // Completes once the latest build has ended, with the list as it is then (fails with the build's
    // error).
    QCoro::Task<std::vector<NodeGroup>> loaded();

    // Stores the group with the next id (1 more than the largest; 1 for the first) and returns it.
    QCoro::Task<NodeGroup> create(NodeGroup group);
    // Replaces the groups of that id (FormatError "Node group ID is missing" without id). A bound group
    // (its own binding, else the stored one) gets its binding re-derived from the new selection.
    QCoro::Task<NodeGroup> updateGroup(NodeGroup group);
    // "delete": removes the group; when it was selected, clears the selection and "last_node_group_id".
    QCoro::Task<> remove(qint64 id);
    // Loading, then the stored groups read again (the error form, and the caller gets the error, when
    // they cannot be read).
    QCoro::Task<> refresh();

    // Stops following the subscriptions; later changes fail with StateError.
    void dispose();

private:
    friend class Impl;
    void publish(AsyncValue<std::vector<NodeGroup>> state);

    AsyncValue<std::vector<NodeGroup>> m_state = AsyncValue<std::vector<NodeGroup>>::loading();
    std::unique_ptr<Impl> m_impl;
};

extern const Provider<NodeGroupsNotifier> nodeGroupsProvider;
// The selected group id; starts as the stored "last_node_group_id". Set by the connection engine.
extern const Provider<NodeGroupIdNotifier> currentNodeGroupIdProvider;
// The first group of the current list with the selected id, else none; follows both.
extern const Provider<OptionalNodeGroupNotifier> currentNodeGroupProvider;

} // namespace vesk
