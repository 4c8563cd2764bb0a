// The app's background work stays off Qt's shared pool, which the raster engine's large fills and scalings wait
// on: with every thread of the app's pools busy, the window can still paint.

#include "client/core/async/background.h"
#include "client/core/async/freed_elsewhere.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace vesk {
namespace {

// Holds every job it is given until released, or until `limit` passes (then it counts the job as timed out).
struct Gate {
    std::atomic<bool> open { false };
    std::atomic<int> running { 0 };
    std::atomic<int> timedOut { 0 };

    void hold(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        ++running;
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!open.load()) {
            if (std::chrono::steady_clock::now() > until) {
                ++timedOut;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        --running;
    }
};

// A value freed elsewhere that holds its job's thread while it is freed.
struct HeldOnFree {
    std::shared_ptr<Gate> gate;
    ~HeldOnFree()
    {
        if (gate) {
            gate->hold();
        }
    }
};

TEST(AppPoolsTest, BusyAppPoolsLeaveQtsSharedPoolFreeForPainting)
{
    auto gate = std::make_shared<Gate>();
    const int pooled = appThreadPool().maxThreadCount();
    const int background = backgroundThreadPool().maxThreadCount();
    std::vector<QCoro::Task<int>> tasks;
    for (int i = 0; i < pooled; ++i) {
        tasks.push_back(runOnThreadPool<int>([gate] {
            gate->hold();
            return 1;
        }));
    }
    for (int i = 0; i < background; ++i) {
        tasks.push_back(runInBackground<int>([gate] {
            gate->hold();
            return 1;
        }));
    }
    // A large value let go: freed on a pool thread of the app's.
    std::vector<HeldOnFree> freed(kFreedElsewhereFrom);
    freed.front().gate = gate;
    freeElsewhere(std::move(freed), kFreedElsewhereFrom);

    QElapsedTimer waited;
    waited.start();
    while (gate->running.load() < pooled + background && waited.elapsed() < 20000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ASSERT_GE(gate->running.load(), pooled + background) << "the app's pools never filled";
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);

    // What the raster engine hands to the shared pool: a large fill and a smooth scaling.
    QImage canvas(3000, 3000, QImage::Format_ARGB32_Premultiplied);
    {
        QPainter painter(&canvas);
        painter.fillRect(canvas.rect(), QColor(20, 30, 40, 200));
    }
    const QImage scaled = canvas.scaled(1700, 1700, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    EXPECT_EQ(scaled.size(), QSize(1700, 1700));
    gate->open = true;
    while (gate->running.load() > 0 && waited.elapsed() < 40000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Had the painting needed one of the held threads, it would have finished only once they timed out.
    EXPECT_EQ(gate->timedOut.load(), 0);
    for (QCoro::Task<int> &task : tasks) {
        while (!task.isReady()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
}

} // namespace
} // namespace vesk
