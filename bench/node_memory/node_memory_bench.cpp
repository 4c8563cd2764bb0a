// What 20,000 stored nodes cost in memory once the app has loaded them: the store opened and the node
// list loaded the way the app loads it, measured as the growth of the resident set, per stored node
// (goal: at most 1.5 KB a node). "stored_bytes_per_node" is the stored JSON per node, for comparison.
// "first_load_bytes_per_node" is the growth of the first load alone, in a process that loaded nothing yet
// as the app's is: the later loads partly reuse memory the allocator kept from the earlier ones, so what
// the app holds beside the records (the store's text of the list) barely shows in "bytes_per_node".
//
// BM_PeakWhileLoading: the highest resident memory while 100,000 stored nodes load, against what stays once
// loaded (goal: the peak not several times the settled size). "peak_bytes_per_node" is the peak's growth over
// the resident memory before the load, "settled_bytes_per_node" the growth that stays, "peak_over_settled"
// their ratio. Run on its own (--benchmark_filter=Peak): the peak is the process's, since its start or since
// it was last reset.

#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/nodes/testing/node_country_resolver.h"
#include "engine/in_memory_messenger.h"
#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <optional>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <memory>

namespace {

using namespace vesk;

constexpr int kNodes = 20'000;
constexpr int kPeakNodes = 100'000;

// Resident memory after returning freed heap to the system, so only what is held counts.
double residentBytes()
{
    malloc_trim(0);
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toDouble() * static_cast<double>(sysconf(_SC_PAGESIZE)) : 0;
}

// A field of /proc/self/status in bytes ("VmHWM", "VmRSS"), or none.
std::optional<double> statusBytes(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field + ':')) {
            const QList<QByteArray> parts = line.mid(field.size() + 1).simplified().split(' ');
            return parts.value(0).toDouble() * 1024; // "kB"
        }
    }
    return std::nullopt;
}

// Starts a new high-water mark of the resident memory from what is resident now; false when the system
// cannot.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Subscription-like nodes: every link differs, names and countries repeat.
Json storedNodes(int count = kNodes)
{
    static const char *const countries[] = { "HK", "JP", "SG", "US", "DE" };
    Json list = Json::array();
    for (int i = 0; i < count; ++i) {
        const QString link = QStringLiteral("vless://b831381d-6324-4d53-ad4f-8cda48b3%1@n%1.example.com:443"
                                            "?encryption=none&security=reality&sni=www.apple.com&fp=chrome"
                                            "&pbk=Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE&sid=6ba85179&type=tcp"
                                            "&flow=xtls-rprx-vision#%2%20%3")
                                 .arg(i)
                                 .arg(QLatin1String(countries[i % 5]))
                                 .arg(i % 100);
        const ParsedNodeLink parsed = NodeLinkParser::parse(link);
        Node node;
        node.id = i + 1;
        node.name = parsed.name;
        node.protocol = parsed.protocol;
        node.server = parsed.server;
        node.port = parsed.port;
        node.link = parsed.link;
        node.country = QLatin1String(countries[i % 5]);
        list.push_back(node.toJson());
    }
    return list;
}

// The pieces the app builds over the store, for as long as one measurement.
struct LoadedNodes {
    explicit LoadedNodes(const QString &folder)
        : store(std::make_unique<BoxStore>(folder))
    {
        Box *box = test::runTask(store->openBox(QStringLiteral("nodes_cache")));
        cache = std::make_shared<NodesCache>(*box);
        MihomoBridge::Options options;
        options.messenger = &messenger.appEnd();
        options.findExecutable = [] { return std::optional<QString>(); };
        options.workingFolder = folder + QStringLiteral("/core");
        bridge = std::make_shared<MihomoBridge>(std::move(options));
        resolver = std::make_shared<NodeCountryResolver>(
            CountryLookupServices { QStringLiteral("http://127.0.0.1:1/country/"),
                QStringLiteral("http://127.0.0.1:1/geo/") },
            [](QString, std::chrono::milliseconds) -> QCoro::Task<std::optional<QList<QHostAddress>>> {
                co_return std::nullopt;
            });
        service = std::make_shared<NodesService>(cache, bridge, resolver, 0);
        notifier = std::make_unique<NodesNotifier>(service, cache);
        loaded = test::runTask(notifier->loaded()).size();
    }
    ~LoadedNodes()
    {
        notifier->dispose();
        notifier.reset();
        service->dispose();
        test::runTask(store->close());
    }

    InMemoryMessenger messenger;
    std::unique_ptr<BoxStore> store;
    std::shared_ptr<NodesCache> cache;
    std::shared_ptr<MihomoBridge> bridge;
    std::shared_ptr<NodeCountryResolver> resolver;
    std::shared_ptr<NodesService> service;
    std::unique_ptr<NodesNotifier> notifier;
    std::size_t loaded = 0;
};

void BM_MemoryPerLoadedNode(benchmark::State &state)
{
    QTemporaryDir dir;
    std::size_t storedBytes = 0;
    {
        BoxStore store(dir.path());
        Box *box = test::runTask(store.openBox(QStringLiteral("nodes_cache")));
        Json nodes = storedNodes();
        storedBytes = nodes.dump().size();
        test::runTask(box->put(QStringLiteral("nodes"), std::move(nodes)));
        test::runTask(store.close());
    }
    double perNode = 0;
    double firstPerNode = 0;
    for (auto _ : state) {
        const double before = residentBytes();
        auto loaded = std::make_unique<LoadedNodes>(dir.path());
        if (loaded->loaded != static_cast<std::size_t>(kNodes)) {
            state.SkipWithError("not every stored node was loaded");
            break;
        }
        perNode = (residentBytes() - before) / kNodes;
        if (firstPerNode == 0) {
            firstPerNode = perNode;
        }
        loaded.reset();
    }
    state.counters["bytes_per_node"] = perNode;
    state.counters["first_load_bytes_per_node"] = firstPerNode;
    state.counters["stored_bytes_per_node"] = static_cast<double>(storedBytes) / kNodes;
}
BENCHMARK(BM_MemoryPerLoadedNode)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PeakWhileLoading(benchmark::State &state)
{
    QTemporaryDir dir;
    {
        BoxStore store(dir.path());
        Box *box = test::runTask(store.openBox(QStringLiteral("nodes_cache")));
        test::runTask(box->put(QStringLiteral("nodes"), storedNodes(kPeakNodes)));
        test::runTask(store.close());
    }
    double peak = 0;
    double settled = 0;
    for (auto _ : state) {
        const double before = residentBytes();
        if (!resetPeak()) {
            state.SkipWithError("the peak of the resident memory cannot be reset here");
            break;
        }
        auto loaded = std::make_unique<LoadedNodes>(dir.path());
        const std::optional<double> highest = statusBytes("VmHWM");
        if (loaded->loaded != static_cast<std::size_t>(kPeakNodes) || !highest) {
            state.SkipWithError("not every stored node was loaded, or no peak to read");
            break;
        }
        peak = *highest - before;
        settled = residentBytes() - before;
        loaded.reset();
    }
    state.counters["peak_bytes_per_node"] = peak / kPeakNodes;
    state.counters["settled_bytes_per_node"] = settled / kPeakNodes;
    state.counters["peak_over_settled"] = settled > 0 ? peak / settled : 0;
}
BENCHMARK(BM_PeakWhileLoading)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace
