#include "client/core/storage/box_store.h"
#include "client/core/storage/nodes_cache.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace {

// A store in a temporary folder with one open box, for the length of one benchmark.
struct OpenBox {
    QTemporaryDir dir;
    std::unique_ptr<vesk::BoxStore> store = std::make_unique<vesk::BoxStore>(dir.path());
    vesk::Box *box = vesk::test::runTask(store->openBox(u"settings"_s));

    ~OpenBox() { vesk::test::runTask(store->close()); }
};

vesk::Json nodeMap(int id)
{
    vesk::Json node = vesk::Json::object();
    node["id"] = id;
    node["name"] = "Node " + std::to_string(id);
    node["server"] = "198.51.100." + std::to_string(id % 250);
    node["port"] = 443;
    node["latency"] = 120.5;
    return node;
}

// One put, awaited until it is durable on disk.
void BM_BoxPut(benchmark::State &state)
{
    OpenBox open;
    int i = 0;
    for (auto _ : state) {
        vesk::test::runTask(open.box->put(u"key"_s, nodeMap(i++)));
    }
}
BENCHMARK(BM_BoxPut);

// A read of an existing key (served from memory).
void BM_BoxGet(benchmark::State &state)
{
    OpenBox open;
    vesk::test::runTask(open.box->put(u"key"_s, nodeMap(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(open.box->get(u"key"_s));
    }
}
BENCHMARK(BM_BoxGet);

// A batch of `range` keys in one transaction, awaited until durable.
void BM_BoxPutAll(benchmark::State &state)
{
    OpenBox open;
    const auto count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::pair<QString, vesk::Json>> batch;
        for (int i = 0; i < count; ++i) {
            batch.emplace_back(u"node%1"_s.arg(i), nodeMap(i));
        }
        vesk::test::runTask(open.box->putAll(std::move(batch)));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_BoxPutAll)->Arg(10)->Arg(500);

// ---- the node list: 20,000 stored nodes, as a subscription fills it (about 340 bytes of text each)

constexpr int kListNodes = 20'000;

// Subscription-like node maps: every node has its own server, user id and keys (random, as real ones
// are to a compressor), names, countries and settings repeat.
vesk::Json nodeList()
{
    static const char *const countries[] = { "HK", "JP", "SG", "US", "DE" };
    static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";
    std::mt19937 random(20'000);
    const auto word = [&random](std::size_t length, int base) {
        std::string text;
        for (std::size_t i = 0; i < length; ++i) {
            text += digits[random() % base];
        }
        return text;
    };
    vesk::Json list = vesk::Json::array();
    for (int i = 0; i < kListNodes; ++i) {
        const std::string country = countries[i % 5];
        const std::string server = std::to_string(random() % 256) + "." + std::to_string(random() % 256) + "."
            + std::to_string(random() % 256) + "." + std::to_string(random() % 256);
        const std::string user
            = word(8, 16) + "-" + word(4, 16) + "-" + word(4, 16) + "-" + word(4, 16) + "-" + word(12, 16);
        vesk::Json node = vesk::Json::object();
        node["id"] = i + 1;
        node["name"] = country + " " + std::to_string(i % 100);
        node["country"] = country;
        node["protocol"] = "vless";
        node["ip_type"] = "unknown";
        node["risk_score"] = nullptr;
        node["ip_source"] = "";
        node["server"] = server;
        node["port"] = 443;
        node["monthly_limit"] = 0;
        node["monthly_used"] = 0;
        node["expires_at"] = nullptr;
        node["link"] = "vless://" + user + "@" + server
            + ":443?encryption=none&security=reality&sni=www.apple.com&fp=chrome&pbk=" + word(43, 64)
            + "&sid=" + word(8, 16) + "&type=tcp&flow=xtls-rprx-vision#" + country + "%20" + std::to_string(i % 100);
        node["ping_latency"] = -1;
        node["connection_latency"] = -1;
        node["connection_tested_at"] = nullptr;
        node["connection_test_url"] = "";
        node["latency"] = -1;
        node["status"] = "unknown";
        list.push_back(std::move(node));
    }
    return list;
}

// A folder whose box "nodes_cache" holds the node list.
struct StoredNodeList {
    QTemporaryDir dir;

    StoredNodeList()
    {
        vesk::BoxStore store(dir.path());
        vesk::Box *box = vesk::test::runTask(store.openBox(u"nodes_cache"_s));
        vesk::test::runTask(box->put(u"nodes"_s, nodeList()));
        vesk::test::runTask(store.close());
    }
};

// Opening the box the way the start does (the list deferred) until the list is in memory.
void BM_OpenNodeList(benchmark::State &state)
{
    StoredNodeList stored;
    for (auto _ : state) {
        vesk::BoxStore store(stored.dir.path());
        vesk::Box *box = vesk::test::runTask(store.openBox(u"nodes_cache"_s, { u"nodes"_s }));
        vesk::test::runTask(box->whenLoaded());
        const vesk::SharedText text = box->shareText(u"nodes"_s);
        state.PauseTiming();
        state.counters["text_bytes"] = static_cast<double>(text.size());
        state.counters["held_bytes"] = static_cast<double>(text.heldBytes());
        vesk::test::runTask(store.close());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenNodeList)->Unit(benchmark::kMillisecond);

// A put of the whole list, awaited until it is durable (and held as the box holds it).
void BM_PutNodeList(benchmark::State &state)
{
    OpenBox open;
    const vesk::Json list = nodeList();
    for (auto _ : state) {
        vesk::test::runTask(open.box->put(u"nodes"_s, list));
        state.PauseTiming();
        vesk::test::runTask(open.box->remove(u"nodes"_s));
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PutNodeList)->Unit(benchmark::kMillisecond);

// Reading the stored list into node maps as the node service does it off the event loop: taking the
// stored text (decompressed when the box holds it compressed) and parsing it.
void BM_ReadStoredNodeList(benchmark::State &state)
{
    StoredNodeList stored;
    vesk::BoxStore store(stored.dir.path());
    vesk::Box *box = vesk::test::runTask(store.openBox(u"nodes_cache"_s));
    const vesk::NodesCache cache(*box);
    for (auto _ : state) {
        const std::vector<vesk::Json> nodes = vesk::NodesCache::orderedNodes(cache.storedNodes());
        if (nodes.size() != std::size_t(kListNodes)) {
            state.SkipWithError("the list did not read back whole");
            break;
        }
    }
    vesk::test::runTask(store.close());
}
BENCHMARK(BM_ReadStoredNodeList)->Unit(benchmark::kMillisecond);

// The parse alone of the same text, for the share of the reading above that is not parsing.
void BM_ParseNodeListText(benchmark::State &state)
{
    const std::string text = nodeList().dump();
    for (auto _ : state) {
        const vesk::Json nodes = vesk::Box::parseText(text);
        benchmark::DoNotOptimize(nodes.size());
    }
    state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseNodeListText)->Unit(benchmark::kMillisecond);

// The decompression alone of the same text as the box holds it, and its compression.
void BM_DecompressNodeListText(benchmark::State &state)
{
    const vesk::SharedText held = vesk::SharedText::compact(nodeList().dump());
    for (auto _ : state) {
        benchmark::DoNotOptimize(held.text()->size()); // nobody holds it after: decompressed at each call
    }
    state.counters["held_bytes"] = static_cast<double>(held.heldBytes());
}
BENCHMARK(BM_DecompressNodeListText)->Unit(benchmark::kMillisecond);

void BM_CompressNodeListText(benchmark::State &state)
{
    const vesk::SharedText text(std::make_shared<const std::string>(nodeList().dump()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.compacted().heldBytes());
    }
}
BENCHMARK(BM_CompressNodeListText)->Unit(benchmark::kMillisecond);

} // namespace
