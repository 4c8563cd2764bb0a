// One frame of the dashboard's world map with a route, at the size the map takes on a 1920×1080 window
// (land from its cache, as during the flow animation). Goal: under 4 ms.
#include "client/features/dashboard/map/world_map_canvas.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

namespace {

using namespace vesk;

OutletGeoPoint at(const char *ip, const char *city, double latitude, double longitude)
{
    return { QString::fromLatin1(ip), QString::fromLatin1(city), latitude, longitude, QString(), QString() };
}

void MapFrameWithRoute(benchmark::State &state)
{
    WorldMapCanvas canvas;
    RouteScene scene;
    scene.source = at("101.80.1.7", "Shanghai", 31.23, 121.47);
    scene.front = at("103.10.4.20", "Hong Kong", 22.32, 114.17);
    scene.node = at("45.76.10.2", "Tokyo", 35.68, 139.69);
    scene.egresses = { at("149.28.7.9", "Los Angeles", 34.05, -118.24), at("95.179.2.3", "Frankfurt", 50.11, 8.68),
        at("139.180.1.1", "Singapore", 1.35, 103.82) };
    scene.latestIp = QStringLiteral("95.179.2.3");
    scene.reveal = 1;
    scene.sourceLabel = QStringLiteral("Source");
    scene.frontLabel = QStringLiteral("Front");
    scene.relayLabel = QStringLiteral("Relay");
    scene.nodeLabel = QStringLiteral("Node");
    scene.recentNodeLabel = QStringLiteral("Recent node");
    scene.exitLabel = QStringLiteral("Exit");
    // The map card's size in the dashboard of a 1920×1080 window.
    QImage frame(1100, 560, QImage::Format_ARGB32_Premultiplied);
    double flow = 0;
    for (auto _ : state) {
        flow = flow >= 1 ? 0 : flow + 1.0 / 144;
        scene.flow = flow;
        canvas.setScene(scene);
        QPainter painter(&frame);
        canvas.render(painter, QRectF(0, 0, frame.width(), frame.height()));
        painter.end();
        benchmark::DoNotOptimize(frame.constBits());
    }
}
BENCHMARK(MapFrameWithRoute)->Unit(benchmark::kMillisecond);

} // namespace
