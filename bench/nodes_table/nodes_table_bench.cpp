// The nodes table's model with 10,000 nodes: one sort by latency, one search filter, one select-all.
// Goal: each within one frame (16 ms) on one core.
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/nodes_table_model.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <random>

namespace vesk {
namespace {

std::vector<Node> makeNodes(int count)
{
    std::mt19937 random(17);
    std::uniform_int_distribution<int> latency(-1, 600);
    const std::array<const char *, 6> countries { "jp", "us", "de", "sg", "hk", "gb" };
    std::vector<Node> nodes;
    nodes.reserve(size_t(count));
    for (int i = 0; i < count; ++i) {
        Node node;
        node.id = i + 1;
        node.name = QStringLiteral("%1 Premium %2").arg(QString::fromLatin1(countries[size_t(i) % 6]).toUpper()).arg(i);
        node.country = QString::fromLatin1(countries[size_t(i) % 6]);
        node.protocol = allNodeProtocols()[size_t(i) % 18];
        node.server = QStringLiteral("edge%1.example.net").arg(i);
        node.port = 443;
        node.link = QStringLiteral("trojan://pw@%1:443#n%2").arg(node.server).arg(i);
        node.pingLatencyMs = latency(random);
        node.latencyMs = latency(random);
        node.riskScore = i % 7 ? std::optional<int>(i % 101) : std::nullopt;
        nodes.push_back(node);
    }
    return nodes;
}

void SortByConnectionLatency(benchmark::State &state)
{
    NodesTableModel model;
    model.setNodes(makeNodes(10000));
    for (auto _ : state) {
        // none → ascending: one sort of the whole list.
        model.cycleSort(NodeLatencyMetric::connection);
        benchmark::DoNotOptimize(model.visibleNode(0).id);
        state.PauseTiming();
        model.cycleSort(NodeLatencyMetric::connection);
        model.cycleSort(NodeLatencyMetric::connection);
        state.ResumeTiming();
    }
}
BENCHMARK(SortByConnectionLatency)->Unit(benchmark::kMillisecond);

void FilterBySearchToken(benchmark::State &state)
{
    const std::vector<Node> nodes = makeNodes(10000);
    NodesFilter filter;
    filter.query = QStringLiteral("premium 12");
    for (auto _ : state) {
        benchmark::DoNotOptimize(filterNodes(nodes, filter).size());
    }
}
BENCHMARK(FilterBySearchToken)->Unit(benchmark::kMillisecond);

void SelectAll(benchmark::State &state)
{
    NodesTableModel model;
    model.setNodes(makeNodes(10000));
    for (auto _ : state) {
        model.selectAllVisible();
        benchmark::DoNotOptimize(model.selectedIds().size());
        state.PauseTiming();
        model.clearSelection();
        state.ResumeTiming();
    }
}
BENCHMARK(SelectAll)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace vesk

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
