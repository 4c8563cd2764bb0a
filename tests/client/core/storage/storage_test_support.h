#pragma once

#include "client/core/storage/box_store.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace vesk::test {

// A store in a fresh temporary folder, closed at the end of the test.
class StoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_store = std::make_unique<BoxStore>(m_dir.path());
    }

    void TearDown() override
    {
        if (m_store) {
            try {
                runTask(m_store->close());
            } catch (...) { }
        }
    }

    Box &open(const QString &name) { return *runTask(m_store->openBox(name)); }

    // Closes the store and opens the folder again, as a new run of the app would.
    void reopen()
    {
        runTask(m_store->close());
        m_store = std::make_unique<BoxStore>(m_dir.path());
    }

    QTemporaryDir m_dir;
    std::unique_ptr<BoxStore> m_store;
};

} // namespace vesk::test
