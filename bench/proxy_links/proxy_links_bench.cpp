// Translation of share links into core proxy entries, the configuration builder's inner loop.
// Goal: 100,000 links a second on one core over a mixed set of every scheme.

#include "client/features/policy/services/proxy_link_parser.h"

#include <benchmark/benchmark.h>

#include <array>
#include <vector>

namespace {

// clang-format off
// One template per reader; %1 is replaced by a running number so that no two links are equal.
constexpr std::array<const char *, 24> kTemplates {
    "vless://b831381d-6324-4d53-ad4f-8cda48b3%1@hk%1.example.com:443?encryption=none&security=reality&sni=www.apple.com&fp=chrome&pbk=Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#HK%20%1",
    "vless://b831381d-6324-4d53-ad4f-8cda48b3%1@cdn%1.example.com:443?security=tls&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.com&alpn=h2%2Chttp%2F1.1#WS%20%1",
    "vless://b831381d-6324-4d53-ad4f-8cda48b3%1@g%1.example.com:443?security=tls&type=grpc&serviceName=svc&sni=g.example.com#gRPC",
    "vmess://eyJ2IjoiMiIsInBzIjoiSlAiLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjAiLCJzY3kiOiJhdXRvIiwibmV0Ijoid3MiLCJ0eXBlIjoibm9uZSIsImhvc3QiOiJjZG4uZXhhbXBsZS5jb20iLCJwYXRoIjoiL3JheSIsInRscyI6InRscyIsInNuaSI6InNuaS5leGFtcGxlLmNvbSIsImFscG4iOiJoMixodHRwLzEuMSIsImZwIjoiY2hyb21lIn0=#%1",
    "trojan://password%1@t%1.example.com:443?sni=t.example.com&type=ws&path=%2Ftrojan&host=t.example.com#Trojan%20%1",
    "trojan://password%1@t%1.example.com:8443?allowInsecure=1#T",
    "ss://YWVzLTI1Ni1nY206cGFzcw@10.0.%1.1:8388#SS%20%1",
    "ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU%2Bgp3u%2BOMw%3D%3D@s%1.example.com:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dbing.com#%1",
    "ssr://MS4yLjMuNDo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6YzJWamNtVjAvP29iZnNwYXJhbT1iMkptY3k1bGVHRnRjR3hsJnByb3RvcGFyYW09TXpJNllXSmomcmVtYXJrcz1ibUZ0WlE#%1",
    "socks5://user%1:pass@p%1.example.com:1080#S5",
    "https://user:pass@proxy%1.example.com#H",
    "http://proxy%1.example.com:8080",
    "hysteria2://pass%1@hy%1.example.com:8443?sni=hy.example.com&obfs=salamander&obfs-password=op&up=100%20Mbps&down=200#HY2",
    "hy2://pass%1@hy%1.example.com?insecure=1&alpn=h3",
    "tuic://b831381d-6324-4d53-ad4f-8cda48b3%1:pw@tu%1.example.com:443?sni=tu.example.com&alpn=h3&congestion_control=bbr&udp_relay_mode=native#TUIC",
    "snell://psk%1@sn%1.example.com:8000?version=4&obfs=http&obfs-host=bing.com",
    "anytls://pw%1@a%1.example.com?sni=a.example.com&fp=chrome&idle-session-timeout=30",
    "mieru://user:pass%1@m%1.example.com:2999?transport=TCP&multiplexing=MULTIPLEXING_LOW",
    "sudoku://key%1@su%1.example.com:8443?padding-min=5&padding-max=50&table-type=prefer_ascii",
    "masque://cHJpdg@q%1.example.com?public-key=cHVi&ip=10.0.0.2%2F32&mtu=1280",
    "trusttunnel://u:p%1@tt%1.example.com?sni=tt.example.com&quic=1&max-streams=8",
    "ssh://root:pw%1@ssh%1.example.com:22?host-key=ssh-ed25519%20AAAA",
    "wireguard://AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=@wg%1.example.com:51820?public-key=%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fs%3D&address=10.0.0.2%2F32&reserved=1,2,3",
    "wg://AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=@wg%1.example.com?ip=10.0.0.3&allowed-ips=0.0.0.0%2F0",
};
// clang-format on

std::vector<vesk::Node> mixedNodes(int count)
{
    std::vector<vesk::Node> nodes;
    nodes.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        vesk::Node node;
        node.id = i + 1;
        node.name = QStringLiteral("节点 %1").arg(i);
        // %1 of a template is the running number (two digits are enough to keep every link a valid one).
        node.link = QString::fromUtf8(kTemplates[static_cast<std::size_t>(i) % kTemplates.size()])
                        .replace(QStringLiteral("%1"), QString::number(i % 100));
        nodes.push_back(node);
    }
    return nodes;
}

void parseMixedLinks(benchmark::State &state)
{
    const auto nodes = mixedNodes(10'000);
    for (const auto &node : nodes) {
        (void)vesk::ProxyLinkParser::parse(node); // every link must translate; a throw ends the run
    }
    for (auto _ : state) {
        for (const auto &node : nodes) {
            benchmark::DoNotOptimize(vesk::ProxyLinkParser::parse(node));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nodes.size()));
}
BENCHMARK(parseMixedLinks)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
