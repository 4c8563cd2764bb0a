// The whole proxy-core configuration for a large account: 1,000 to 100,000 nodes of mixed schemes, 50
// node groups and a policy of 2,000 rules, built and serialised to text. Goal: under 50 ms on one core
// for 20,000 nodes when the links are unchanged since the previous build (every connect and switch
// rebuilds it). BM_BuildLargeConfigurationFirstTime builds with no translated entry kept, as the first
// connect after start does; BM_TranslateLinksOnly measures the share-link translation of the same nodes
// alone, so that the builder's own share is the difference.

#include "bench/support/library_sizes.h"
#include "client/features/policy/config/translated_entries.h"
#include "client/features/policy/config/yaml_builder.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <benchmark/benchmark.h>

#include <array>

namespace {

using namespace vesk;

// clang-format off
constexpr std::array<const char *, 6> kTemplates {
    "vless://b831381d-6324-4d53-ad4f-8cda48b3%1@hk%1.example.com:443?encryption=none&security=reality&sni=www.apple.com&fp=chrome&pbk=Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#HK%20%1",
    "trojan://password%1@t%1.example.com:443?sni=t.example.com&type=ws&path=%2Ftrojan&host=t.example.com#Trojan%20%1",
    "ss://YWVzLTI1Ni1nY206cGFzcw@ss%1.example.com:8388#SS%20%1",
    "hysteria2://pass%1@hy%1.example.com:8443?sni=hy.example.com&obfs=salamander&obfs-password=op#HY2",
    "tuic://b831381d-6324-4d53-ad4f-8cda48b3%1:pw@tu%1.example.com:443?sni=tu.example.com&alpn=h3&congestion_control=bbr#TUIC",
    "socks5://user%1:pass@p%1.example.com:1080#S5",
};
// clang-format on

YamlBuildInput largeInput(int nodeCount)
{
    YamlBuildInput input;
    input.mixedPort = 7890;
    input.apiPort = 9090;
    input.sourceGeoPort = 17891;
    input.speedTestPort = 17892;
    input.secret = QStringLiteral("0123456789abcdef");
    input.enableTun = true;
    for (int i = 0; i < nodeCount; ++i) {
        Node node;
        node.id = i + 1;
        // Many equal names, as subscriptions have: "HK 01" repeats every 100 nodes.
        node.name = QStringLiteral("HK %1").arg(i % 100, 2, 10, QLatin1Char('0'));
        node.link = QString::fromLatin1(kTemplates[static_cast<std::size_t>(i) % kTemplates.size()]).arg(i); // every link differs, as in a stored list
        input.nodes.push_back(std::move(node));
    }
    for (int g = 0; g < 50; ++g) {
        NodeGroup group;
        group.id = g + 1;
        group.name = QStringLiteral("Group %1").arg(g);
        group.strategy = static_cast<NodeGroupStrategy>(g % 3);
        group.healthCheckUrl = QStringLiteral("https://www.gstatic.com/generate_204");
        for (int m = 0; m < 40; ++m) {
            group.nodeIds.push_back((g * 197 + m * 13) % 10'000 + 1);
        }
        input.nodeGroups.push_back(std::move(group));
    }
    input.selectedNodeGroup = input.nodeGroups[7];
    input.frontProxyNodeId = 5;
    input.policy.name = QStringLiteral("Large");
    const RuleType types[] = { RuleType::geosite, RuleType::geoip, RuleType::domain, RuleType::ip, RuleType::process };
    for (int r = 0; r < 2'000; ++r) {
        const RuleType type = types[r % 5];
        QString value;
        switch (type) {
        case RuleType::geosite:
            value = QStringLiteral("site-%1").arg(r);
            break;
        case RuleType::geoip:
            value = QStringLiteral("c%1, 10.%2.0.0/16").arg(r).arg(r % 256);
            break;
        case RuleType::domain:
            value = QStringLiteral("*.d%1.test, full:e%1.test").arg(r);
            break;
        case RuleType::ip:
            value = QStringLiteral("192.168.%1.0/24").arg(r % 256);
            break;
        default:
            value = QStringLiteral("app%1.exe").arg(r);
            break;
        }
        input.policy.rules.emplace_back(static_cast<RuleAction>(r % 3), type, value, QStringLiteral("r%1").arg(r),
            r % 4 == 0 ? RuleDnsMode::foreign : RuleDnsMode::automatic, static_cast<RuleNetwork>(r % 3),
            r % 7 == 0 ? QStringLiteral("80,443") : QString());
    }
    input.policy.rules.emplace_back(RuleAction::proxy, RuleType::match, QString());
    input.randomBytes = [](int count) { return QByteArray(count, '\x5a'); };
    return input;
}

void BM_BuildLargeConfiguration(benchmark::State &state)
{
    const YamlBuildInput input = largeInput(static_cast<int>(state.range(0)));
    std::size_t bytes = static_cast<std::size_t>(YamlBuilder::build(input).text.size());
    for (auto _ : state) {
        const YamlBuildResult result = YamlBuilder::build(input);
        bytes = static_cast<std::size_t>(result.text.size());
        benchmark::DoNotOptimize(result);
    }
    state.counters["chars"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildLargeConfiguration)
    ->Apply([](auto *b) { bench::libraryNodeCounts(b, { 20'000 }); })
    ->Unit(benchmark::kMillisecond);

void BM_BuildLargeConfigurationFirstTime(benchmark::State &state)
{
    const YamlBuildInput input = largeInput(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        core_config::clearTranslatedEntries();
        state.ResumeTiming();
        benchmark::DoNotOptimize(YamlBuilder::build(input));
    }
}
BENCHMARK(BM_BuildLargeConfigurationFirstTime)
    ->Apply([](auto *b) { bench::libraryNodeCounts(b, { 20'000 }); })
    ->Unit(benchmark::kMillisecond);

// Only the share-link translation of the same nodes, for comparison.
void BM_TranslateLinksOnly(benchmark::State &state)
{
    const YamlBuildInput input = largeInput(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        for (const Node &node : input.nodes) {
            benchmark::DoNotOptimize(ProxyLinkParser::parse(node));
        }
    }
}
BENCHMARK(BM_TranslateLinksOnly)
    ->Apply([](auto *b) { bench::libraryNodeCounts(b, { 20'000 }); })
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
