/*
 * Checks, through a provider container, that the current group is derived from the selected id and
 * the group list together. The set-up overrides the storage, cache and subscriptions providers and
 * plants a remembered id and two groups before a test reads any provider. The test then changes
 * the selection or the list and reads the current group again, without refreshing anything by
 * hand.
 */
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "tests/client/core/storage/storage_test_support.h"
#include "tests/support/run_task.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

class NodeGroupProviders : public test::StoreFixture {
protected:
    void SetUp() override
    {
        StoreFixture::SetUp();
        m_settings = &open(u"settings"_s);
        auto storage = std::make_shared<AppStorage>(*m_settings);
        auto cache = std::make_shared<NodesCache>(open(u"nodes_cache"_s));
        m_container.overrideWith(appStorageProvider, storage);
        m_container.overrideWith(nodesCacheProvider, cache);
        // The list only; refreshing needs the node store, which these tests leave out.
        m_container.overrideWith(
            subscriptionsProvider, std::make_shared<SubscriptionsNotifier>(cache, nullptr, nullptr));

        // Stored before the selection provider is first read, which is why the test finds 2
        // selected without setting it.
        test::runTask(storage->setLastNodeGroupId(2));
        QString key = u"desktop_node_groups_v1"_s;
        Json groups = Json::parse(R"([{"id": 1, "name": "a"}, {"id": 2, "name": "b"}])");
        test::runTask(m_settings->put(key, std::move(groups)));
    }

    void TearDown() override
    {
        // The container goes first, because its notifiers use boxes that belong to the base
        // fixture.
        m_container.dispose();
        StoreFixture::TearDown();
    }

    // Reads the provider anew on each call, so it reflects the latest selection and list. The
    // result is empty when no group is current.
    std::optional<QString> currentName()
    {
        const std::optional<NodeGroup> &current = m_container.read(currentNodeGroupProvider)->value();
        return current ? std::optional(current->name) : std::nullopt;
    }

    Box *m_settings = nullptr;
    ProviderContainer m_container;
};

TEST_F(NodeGroupProviders, CurrentGroupFollowsSelectionListAndDeletion)
{
    std::shared_ptr<NodeGroupIdNotifier> selection = m_container.read(currentNodeGroupIdProvider);
    std::shared_ptr<NodeGroupsNotifier> groups = m_container.read(nodeGroupsProvider);
    EXPECT_EQ(selection->value(), 2);
    EXPECT_EQ(currentName(), u"b"_s);

    selection->setValue(1);
    EXPECT_EQ(currentName(), u"a"_s);
    // No group has the id 7, so there is no current group; the provider does not fall back to
    // another one.
    selection->setValue(7);
    EXPECT_EQ(currentName(), std::nullopt);

    // Deleting a group that is not selected keeps the selection; deleting the selected one clears it
    // and the remembered id.
    selection->setValue(2);
    test::runTask(groups->remove(1));
    EXPECT_EQ(currentName(), u"b"_s);
    // Removing group 1 must leave the remembered id in the settings, while removing the selected
    // group 2 below must delete the key itself.
    EXPECT_TRUE(m_settings->contains(u"last_node_group_id"_s));
    test::runTask(groups->remove(2));
    EXPECT_EQ(selection->value(), std::nullopt);
    EXPECT_EQ(currentName(), std::nullopt);
    EXPECT_FALSE(m_settings->contains(u"last_node_group_id"_s));

    // A new group with the selected id shows up as current once selected.
    NodeGroup created;
    created.name = u"c"_s;
    // Creating a group does not select it here, so the test selects it by the id that create()
    // returned instead of assuming a number.
    selection->setValue(test::runTask(groups->create(created)).id);
    EXPECT_EQ(currentName(), u"c"_s);
}

} // namespace
} // namespace vesk
