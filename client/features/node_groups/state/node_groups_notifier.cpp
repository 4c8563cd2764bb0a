#include "client/features/node_groups/state/node_groups_providers.h"

#include "client/core/async/background.h"
#include "client/core/async/serial_queue.h"
#include "client/core/errors/app_exception.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/shared/iso_time.h"

#include <QPointer>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

namespace vesk {

namespace {

const QString kGroupsKey = QStringLiteral("desktop_node_groups_v1");

// Changes whenever a subscription is added, removed or refreshed (its node ids or update time move).
QString subscriptionSignature(const std::vector<NodeSubscription> &subscriptions)
{
    QStringList parts;
    for (const NodeSubscription &subscription : subscriptions) {
        QStringList ids;
        for (const qint64 id : subscription.nodeIds) {
            ids.append(QString::number(id));
        }
        parts.append(QStringList { QString::number(subscription.id), subscription.url,
            subscription.updatedAt ? formatIsoUtc(*subscription.updatedAt) : QString(), ids.join(QLatin1Char(',')) }
                         .join(QLatin1Char(':')));
    }
    return parts.join(QLatin1Char('|'));
}

// Reads of the node list for the members that may run while the list changes, before the last one is made
// on the event loop, where nothing changes it meanwhile.
constexpr int kReadsOffTheLoop = 3;

// A node map as a member keyed by its share link; none for a map that cannot be read (the node store cleans
// such maps).
std::optional<SubscriptionMember> memberOf(const Json &map)
{
    try {
        const Node node = Node::fromJson(map);
        return SubscriptionMember { node.id, node.link };
    } catch (const AppException &) {
        return std::nullopt;
    }
}

// The members of the stored node maps in cache order, each map made a member as it is read and let go then: the
// maps of a large list, several times the memory of its nodes, are never all held (the first read runs while
// the node list loads).
std::vector<SubscriptionMember> storedMembers(const NodesCache::StoredNodes &stored)
{
    const std::function<std::optional<SubscriptionMember>(const Json &)> make = memberOf;
    std::vector<std::optional<SubscriptionMember>> read
        = NodesCache::orderedNodesAs<std::optional<SubscriptionMember>>(stored, make);
    std::vector<SubscriptionMember> members;
    members.reserve(read.size());
    for (std::optional<SubscriptionMember> &member : read) {
        if (member) {
            members.push_back(std::move(*member));
        }
    }
    return members;
}

// Each subscription's nodes (those of its ids that are cached) under its source key.
SubscriptionSources subscriptionSources(
    const std::vector<NodeSubscription> &subscriptions, const std::vector<SubscriptionMember> &members)
{
    std::unordered_map<qint64, const SubscriptionMember *> byId;
    for (const SubscriptionMember &member : members) {
        byId.try_emplace(member.id, &member);
    }
    SubscriptionSources sources;
    for (const NodeSubscription &subscription : subscriptions) {
        std::vector<SubscriptionMember> listed;
        for (const qint64 id : subscription.nodeIds) {
            if (const auto it = byId.find(id); it != byId.end()) {
                listed.push_back(*it->second);
            }
        }
        sources.try_emplace(subscriptionSourceKey(subscription.id, subscription.url), std::move(listed));
    }
    return sources;
}

Json storedForm(const std::vector<NodeGroup> &groups)
{
    Json list = Json::array();
    for (const NodeGroup &group : groups) {
        list.push_back(group.toJson());
    }
    return list;
}

qint64 nextId(const std::vector<NodeGroup> &groups)
{
    qint64 largest = 0;
    for (const NodeGroup &group : groups) {
        largest = std::max(largest, group.id.value_or(0));
    }
    return largest + 1;
}

} // namespace

class NodeGroupsNotifier::Impl {
public:
    using Self = QPointer<NodeGroupsNotifier>;

    std::shared_ptr<AppStorage> storage;
    std::shared_ptr<NodesCache> cache;
    std::shared_ptr<SubscriptionsNotifier> subscriptions;
    std::shared_ptr<NodeGroupIdNotifier> selection;
    SerialQueue queue;
    SharedFuture<std::vector<NodeGroup>> lastBuild;
    QString signature;
    bool disposed = false;

    // The stored groups as they are. Fails when a stored group has a value of the wrong type.
    std::vector<NodeGroup> readStored() const
    {
        std::vector<NodeGroup> groups;
        const std::optional<Json> stored = storage->box().get(kGroupsKey);
        if (!stored || !stored->is_array()) {
            return groups;
        }
        for (const Json &element : *stored) {
            if (element.is_object()) {
                groups.push_back(NodeGroup::fromJson(element));
            }
        }
        return groups;
    }

    // The cached nodes as members, in cache order. Reading thousands of node maps takes longer than the
    // event loop may stall, so they are read on a pool thread; a read during which the list changed is
    // not used but made again.
    static QCoro::Task<std::vector<SubscriptionMember>> cachedMembers(Self self)
    {
        std::shared_ptr<NodesCache> cache = self->m_impl->cache;
        // The box may still be reading the stored list from disk (right after the start).
        auto whenStored = cache->whenStored();
        co_await std::move(whenStored);
        for (int read = 0; read < kReadsOffTheLoop; ++read) {
            ensureLive(self);
            const quint64 revision = cache->nodesRevision();
            std::function<std::vector<SubscriptionMember>()> work
                = [stored = cache->storedNodes()] { return storedMembers(stored); };
            auto reading = runOnThreadPool(std::move(work));
            std::vector<SubscriptionMember> members = co_await std::move(reading);
            if (cache->nodesRevision() == revision) {
                co_return members;
            }
        }
        ensureLive(self);
        co_return storedMembers(cache->storedNodes());
    }

    // The stored groups, bound ones resolved against the current subscriptions and cached nodes.
    // Fails when a stored group has a value of the wrong type.
    static QCoro::Task<std::vector<NodeGroup>> read(Self self)
    {
        std::vector<NodeGroup> groups = self->m_impl->readStored();
        const bool anyBound = std::any_of(
            groups.begin(), groups.end(), [](const NodeGroup &group) { return group.subscriptionBinding.has_value(); });
        if (!anyBound) {
            co_return groups;
        }
        const std::vector<SubscriptionMember> all = co_await cachedMembers(self);
        ensureLive(self);
        // The subscriptions as they are once the nodes are read.
        const SubscriptionSources sources = subscriptionSources(self->m_impl->subscriptions->subscriptions(), all);
        for (NodeGroup &group : groups) {
            if (group.subscriptionBinding) {
                group.nodeIds = group.subscriptionBinding->resolve(sources, all);
            }
        }
        co_return groups;
    }

    static QCoro::Task<SubscriptionSources> sources(Self self)
    {
        const std::vector<SubscriptionMember> all = co_await cachedMembers(self);
        ensureLive(self);
        co_return subscriptionSources(self->m_impl->subscriptions->subscriptions(), all);
    }

    static void ensureLive(const Self &self)
    {
        if (!self || self->m_impl->disposed) {
            throw StateError(QStringLiteral("Node groups are disposed"));
        }
    }

    // The list a change starts from: the one the state holds, else the stored one (whose read error
    // ends the change, so a failed read never turns into a shorter stored list).
    static QCoro::Task<std::vector<NodeGroup>> startingList(Self self)
    {
        if (const auto *groups = self->m_state.valueOrNull()) {
            co_return *groups;
        }
        co_return co_await read(self);
    }

    static QCoro::Task<> write(const Self &self, const std::vector<NodeGroup> &groups)
    {
        std::shared_ptr<AppStorage> storage = self->m_impl->storage;
        QString key = kGroupsKey;
        Json value = storedForm(groups);
        co_await storage->box().put(key, std::move(value));
    }

    static QCoro::Task<std::vector<NodeGroup>> build(Self self, bool showLoading)
    {
        ensureLive(self);
        if (showLoading) {
            self->publish(AsyncValue<std::vector<NodeGroup>>::loading());
        }
        std::vector<NodeGroup> groups;
        std::exception_ptr failure;
        try {
            groups = co_await read(self);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (self) {
                self->publish(AsyncValue<std::vector<NodeGroup>>::error(failure));
            }
            std::rethrow_exception(failure);
        }
        self->publish(AsyncValue<std::vector<NodeGroup>>::data(groups));
        co_return groups;
    }

    static QCoro::Task<NodeGroup> create(Self self, NodeGroup group)
    {
        ensureLive(self);
        std::vector<NodeGroup> groups = co_await startingList(self);
        group.id = nextId(groups);
        groups.push_back(group);
        co_await write(self, groups);
        if (self) {
            self->publish(AsyncValue<std::vector<NodeGroup>>::data(std::move(groups)));
        }
        co_return group;
    }

    static QCoro::Task<NodeGroup> update(Self self, NodeGroup group)
    {
        ensureLive(self);
        if (!group.id) {
            throw FormatError(QStringLiteral("Node group ID is missing"));
        }
        std::vector<NodeGroup> groups = co_await startingList(self);
        ensureLive(self);
        const std::vector<NodeGroup> stored = self->m_impl->readStored();
        const auto previous = std::find_if(
            stored.begin(), stored.end(), [&group](const NodeGroup &candidate) { return candidate.id == group.id; });
        std::optional<SubscriptionBinding> binding = group.subscriptionBinding;
        if (!binding && previous != stored.end()) {
            binding = previous->subscriptionBinding;
        }
        if (binding) {
            const SubscriptionSources sources = co_await Impl::sources(self);
            group.subscriptionBinding = binding->edited(group.nodeIds, sources);
        }
        for (NodeGroup &candidate : groups) {
            if (candidate.id == group.id) {
                candidate = group;
            }
        }
        co_await write(self, groups);
        if (self) {
            self->publish(AsyncValue<std::vector<NodeGroup>>::data(std::move(groups)));
        }
        co_return group;
    }

    static QCoro::Task<> remove(Self self, qint64 id)
    {
        ensureLive(self);
        std::vector<NodeGroup> groups = co_await startingList(self);
        ensureLive(self);
        std::erase_if(groups, [id](const NodeGroup &group) { return group.id == id; });
        std::shared_ptr<AppStorage> storage = self->m_impl->storage;
        std::shared_ptr<NodeGroupIdNotifier> selection = self->m_impl->selection;
        co_await write(self, groups);
        if (self) {
            self->publish(AsyncValue<std::vector<NodeGroup>>::data(std::move(groups)));
        }
        if (selection->value() == id) {
            selection->setValue(std::nullopt);
            co_await storage->setLastNodeGroupId(std::nullopt);
        }
    }
};

NodeGroupsNotifier::NodeGroupsNotifier(std::shared_ptr<AppStorage> storage, std::shared_ptr<NodesCache> cache,
    std::shared_ptr<SubscriptionsNotifier> subscriptions, std::shared_ptr<NodeGroupIdNotifier> selection)
    : m_impl(std::make_unique<Impl>())
{
    m_impl->storage = std::move(storage);
    m_impl->cache = std::move(cache);
    m_impl->subscriptions = std::move(subscriptions);
    m_impl->selection = std::move(selection);
    m_impl->signature = subscriptionSignature(m_impl->subscriptions->subscriptions());

    connect(m_impl->subscriptions.get(), &Notifier::changed, this, [this] {
        QString signature = subscriptionSignature(m_impl->subscriptions->subscriptions());
        if (m_impl->disposed || signature == m_impl->signature) {
            return;
        }
        m_impl->signature = std::move(signature);
        std::function<QCoro::Task<std::vector<NodeGroup>>()> step
            = [self = Impl::Self(this)] { return Impl::build(self, false); };
        m_impl->lastBuild = m_impl->queue.enqueue<std::vector<NodeGroup>>(std::move(step));
    });

    std::function<QCoro::Task<std::vector<NodeGroup>>()> first
        = [self = Impl::Self(this)] { return Impl::build(self, false); };
    m_impl->lastBuild = m_impl->queue.enqueue<std::vector<NodeGroup>>(std::move(first));
}

NodeGroupsNotifier::~NodeGroupsNotifier() = default;

std::vector<NodeGroup> NodeGroupsNotifier::groups() const
{
    if (const auto *groups = m_state.valueOrNull()) {
        return *groups;
    }
    return {};
}

QCoro::Task<std::vector<NodeGroup>> NodeGroupsNotifier::loaded()
{
    QPointer<NodeGroupsNotifier> self(this);
    SharedFuture<std::vector<NodeGroup>> build = m_impl->lastBuild;
    std::vector<NodeGroup> built = co_await build.wait();
    // Changes after the build are part of the list the caller wants.
    if (self && self->m_state.hasData()) {
        co_return self->m_state.value();
    }
    co_return built;
}

QCoro::Task<NodeGroup> NodeGroupsNotifier::create(NodeGroup group)
{
    std::function<QCoro::Task<NodeGroup>()> step
        = [self = Impl::Self(this), group] { return Impl::create(self, group); };
    SharedFuture<NodeGroup> done = m_impl->queue.enqueue<NodeGroup>(std::move(step));
    co_return co_await done.wait();
}

QCoro::Task<NodeGroup> NodeGroupsNotifier::updateGroup(NodeGroup group)
{
    std::function<QCoro::Task<NodeGroup>()> step
        = [self = Impl::Self(this), group] { return Impl::update(self, group); };
    SharedFuture<NodeGroup> done = m_impl->queue.enqueue<NodeGroup>(std::move(step));
    co_return co_await done.wait();
}

QCoro::Task<> NodeGroupsNotifier::remove(qint64 id)
{
    std::function<QCoro::Task<>()> step = [self = Impl::Self(this), id] { return Impl::remove(self, id); };
    SharedFuture<> done = m_impl->queue.enqueue<void>(std::move(step));
    co_await done.wait();
}

QCoro::Task<> NodeGroupsNotifier::refresh()
{
    std::function<QCoro::Task<std::vector<NodeGroup>>()> step
        = [self = Impl::Self(this)] { return Impl::build(self, true); };
    SharedFuture<std::vector<NodeGroup>> done = m_impl->queue.enqueue<std::vector<NodeGroup>>(std::move(step));
    m_impl->lastBuild = done;
    co_await done.wait();
}

void NodeGroupsNotifier::dispose()
{
    m_impl->disposed = true;
    disconnect(m_impl->subscriptions.get(), nullptr, this, nullptr);
}

void NodeGroupsNotifier::publish(AsyncValue<std::vector<NodeGroup>> state)
{
    if (m_impl->disposed) {
        return;
    }
    m_state = std::move(state);
    Q_EMIT changed();
}

} // namespace vesk
