#pragma once

#include "client/core/storage/box_store.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

namespace vesk::test {

// `count` subscription-like node maps (ids from 1): servers, user ids and keys differ from node to node,
// the rest repeats. Some 330 bytes of text a node, so a few hundred make a value the box holds compressed.
inline Json nodeList(int count, unsigned seed = 1)
{
    std::mt19937 random(seed);
    const auto hex = [&random](int length) {
        std::string text;
        for (int i = 0; i < length; ++i) {
            text += "0123456789abcdef"[random() % 16];
        }
        return text;
    };
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        const std::string server = std::to_string(random() % 256) + "." + std::to_string(random() % 256) + "."
            + std::to_string(random() % 256) + "." + std::to_string(random() % 256);
        Json node = Json::object();
        node["id"] = i + 1;
        node["name"] = "JP " + std::to_string(i % 100);
        node["server"] = server;
        node["port"] = 443;
        node["latency"] = 120.0; // a real that reads back as a real
        node["risk_score"] = nullptr;
        node["link"] = "vless://" + hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12) + "@" + server
            + ":443?security=reality&sni=www.apple.com&fp=chrome&pbk=" + hex(43) + "&sid=" + hex(8)
            + "&type=tcp&flow=xtls-rprx-vision#JP%20" + std::to_string(i % 100);
        list.push_back(std::move(node));
    }
    return list;
}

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
