// Reading a subscription download: a base64 body of 1,000 to 100,000 share links of mixed schemes.
// Goals: 5,000 links under 100 ms on one core; 50,000 under 200 ms with the links checked on several threads.

#include "bench/support/library_sizes.h"
#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/subscription_payload.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QStringList>

#include <array>
#include <stdexcept>

namespace {

// clang-format off
// %1 is replaced by a running number so that no two links are equal.
constexpr std::array<const char *, 16> kTemplates {
    "vless://b831381d-6324-4d53-ad4f-8cda48b3%1@hk%1.example.com:443?encryption=none&security=reality&sni=www.apple.com&fp=chrome&pbk=Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#HK%20%1",
    "vless://b831381d-6324-4d53-ad4f-8cda48b3%1@cdn%1.example.com:443?security=tls&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.com&alpn=h2%2Chttp%2F1.1#%E9%A6%99%E6%B8%AF%20%1",
    "vmess://eyJ2IjoiMiIsInBzIjoiSlAiLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjAiLCJzY3kiOiJhdXRvIiwibmV0Ijoid3MiLCJ0eXBlIjoibm9uZSIsImhvc3QiOiJjZG4uZXhhbXBsZS5jb20iLCJwYXRoIjoiL3JheSIsInRscyI6InRscyIsInNuaSI6InNuaS5leGFtcGxlLmNvbSIsImFscG4iOiJoMixodHRwLzEuMSIsImZwIjoiY2hyb21lIn0=",
    "trojan://password%1@t%1.example.com:443?sni=t.example.com&type=ws&path=%2Ftrojan&host=t.example.com#Trojan%20%1",
    "ss://YWVzLTI1Ni1nY206cGFzcw@10.0.%1.1:8388#SS%20%1",
    "ss://2022-blake3-aes-128-gcm:YctPZ6U7xPPcU%2Bgp3u%2BOMw%3D%3D@s%1.example.com:443?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dbing.com#%1",
    "ssr://MS4yLjMuNDo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6YzJWamNtVjAvP29iZnNwYXJhbT1iMkptY3k1bGVHRnRjR3hsJnByb3RvcGFyYW09TXpJNllXSmomcmVtYXJrcz1ibUZ0WlE",
    "socks5://user%1:pass@p%1.example.com:1080#S5",
    "https://user:pass@proxy%1.example.com#H",
    "hysteria2://pass%1@hy%1.example.com:8443?sni=hy.example.com&obfs=salamander&obfs-password=op&up=100%20Mbps&down=200#HY2",
    "tuic://b831381d-6324-4d53-ad4f-8cda48b3%1:pw@tu%1.example.com:443?sni=tu.example.com&alpn=h3&congestion_control=bbr&udp_relay_mode=native#TUIC",
    "anytls://pw%1@a%1.example.com?sni=a.example.com&fp=chrome&idle-session-timeout=30",
    "mieru://user:pass%1@m%1.example.com:2999?transport=TCP&multiplexing=MULTIPLEXING_LOW",
    "sudoku://key%1@su%1.example.com:8443?padding-min=5&padding-max=50&table-type=prefer_ascii",
    "ssh://root:pw%1@ssh%1.example.com:22?host-key=ssh-ed25519%20AAAA",
    "wireguard://AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=@wg%1.example.com:51820?public-key=%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fv7%2B%2Fs%3D&address=10.0.0.2%2F32#WG",
};
// clang-format on

QString base64Payload(int count)
{
    QStringList lines;
    for (int i = 0; i < count; ++i) {
        lines << QString::fromUtf8(kTemplates[static_cast<std::size_t>(i) % kTemplates.size()])
                     .replace(QStringLiteral("%1"), QString::number(i % 100));
    }
    return QString::fromLatin1(lines.join(QLatin1Char('\n')).toUtf8().toBase64());
}

void readBase64Subscription(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    const QString payload = base64Payload(count);
    // Every link must be read, or the run measures the wrong thing.
    if (vesk::parseSubscriptionPayload(payload).size() != static_cast<std::size_t>(count)) {
        throw std::logic_error("a link of the payload does not read");
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(vesk::parseSubscriptionPayload(payload));
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(readBase64Subscription)
    ->Apply([](auto *b) { vesk::bench::libraryNodeCounts(b, { 5'000, 50'000 }); })
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
