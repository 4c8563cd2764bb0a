/*
 * Common setup and helpers for the policy store tests. A test writes raw settings with put, lets
 * the container build the providers, and reads the same box back with stored. Providers are built
 * when first read, so settings have to be put before list or loadedList is called.
 */
#pragma once

#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/policy/store/policy_providers.h"
#include "tests/support/run_task.h"
#include "tests/support/settle_app_work.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vesk::test {

// A settings box in a temporary folder, set as the process's local store, with the UI language "en",
// and a provider container over it.
class PolicyStoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store = std::make_shared<BoxStore>(m_dir.path());
        m_box = runTask(m_store->openBox(QStringLiteral("settings")));
        setLocalStore(m_store);
        // The language is written before the container exists, so providers find "en" at their
        // first read and the expected English names do not depend on the system.
        put("locale", Json("en"));
        m_container = std::make_unique<ProviderContainer>();
    }

    void TearDown() override
    {
        // The container goes first, while the local store is still set and open. The store is
        // closed last, once nothing in the container can use it.
        m_container->dispose();
        m_container.reset();
        settleAppWork();
        setLocalStore(nullptr);
        // A test may have closed the store already, so an exception from closing it again must not
        // escape the teardown.
        try {
            runTask(m_store->close());
        } catch (...) { }
        settleAppWork();
    }

    void put(const char *key, Json value)
    {
        const QString name = QString::fromUtf8(key);
        // Waits for the write to finish, so code after put can rely on the value being there.
        runTask(m_box->put(name, std::move(value)));
    }

    std::optional<Json> stored(const char *key) const { return m_box->get(QString::fromUtf8(key)); }

    std::shared_ptr<PolicyListNotifier> list() { return m_container->read(policyListProvider); }

    // The list once its load has finished.
    std::vector<Policy> loadedList()
    {
        auto notifier = list();
        runTask(notifier->loaded());
        return notifier->policies();
    }

    QTemporaryDir m_dir;
    std::shared_ptr<BoxStore> m_store;
    // Comes from m_store and is not deleted here, so it must not be used beyond the store's
    // lifetime.
    Box *m_box = nullptr;
    std::unique_ptr<ProviderContainer> m_container;
};

inline std::vector<QString> policyNames(const std::vector<Policy> &list)
{
    std::vector<QString> names;
    for (const Policy &policy : list) {
        names.push_back(policy.name);
    }
    return names;
}

inline std::vector<std::optional<qint64>> policyIds(const std::vector<Policy> &list)
{
    std::vector<std::optional<qint64>> ids;
    for (const Policy &policy : list) {
        ids.push_back(policy.id);
    }
    return ids;
}

} // namespace vesk::test
