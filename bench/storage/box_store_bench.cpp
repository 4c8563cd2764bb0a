#include "client/core/storage/box_store.h"
#include "tests/support/run_task.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <memory>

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

} // namespace
