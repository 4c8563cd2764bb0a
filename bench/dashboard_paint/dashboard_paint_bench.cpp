// One paint of the live traffic chart and of the speed gauge at the sizes they take on a 1920 × 1080 window,
// so that a connected, idle dashboard costs next to no CPU. Goal: each under 2 ms.

#include "client/features/dashboard/ui/speed_gauge_painter.h"
#include "client/features/dashboard/ui/traffic_chart_painter.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

using vesk::dashboard::SpeedGaugePainter;
using vesk::dashboard::TrafficChartPainter;

// On a 1920 × 1080 window the map area is about 1730 × 700: the chart and the speed card are each
// 0.9 × 340 = 306 px wide and 135 px high, the gauge's box about 140 × 119.
constexpr int kPanelWidth = 306;
constexpr int kPanelHeight = 135;

TrafficChartPainter::State busyHistory()
{
    TrafficChartPainter::State state;
    for (int i = 0; i < 60; ++i) {
        state.direct.push_back(0.8 + 0.6 * std::sin(i / 4.0));
        state.proxy.push_back(2.4 + 1.5 * std::cos(i / 6.0));
    }
    return state;
}

void BM_TrafficChartPaint(benchmark::State &state)
{
    QImage image(kPanelWidth * 2, kPanelHeight * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2.0);
    const TrafficChartPainter::State history = busyHistory();
    for (auto _ : state) {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        TrafficChartPainter::paint(painter, QRectF(10, 26, kPanelWidth - 20, kPanelHeight - 52), history);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_TrafficChartPaint)->Unit(benchmark::kMicrosecond);

void BM_SpeedGaugePaint(benchmark::State &state)
{
    QImage image(140 * 2, 119 * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2.0);
    const SpeedGaugePainter::State gauge { 63.4, 100, true };
    for (auto _ : state) {
        image.fill(Qt::transparent);
        QPainter painter(&image);
        SpeedGaugePainter::paint(painter, QRectF(0, 0, 140, 119), gauge);
        painter.end();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_SpeedGaugePaint)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
