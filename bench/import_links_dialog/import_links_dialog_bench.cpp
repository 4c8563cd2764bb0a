// Pasting 10,000 share links into the import-links dialog of a shown 1280 × 720 window, as a user does
// (the clipboard and the links box's paste), until the preview lists all of them. The time reported is the
// event loop's longest stall meanwhile: the longest gap between two turns of a 1 ms timer, the paste itself
// included. Goal: under 100 ms. The counter "preview_ms" is the time from the paste to the full preview
// (it includes the pause the dialog waits for typing to rest).
//
// ImportTenThousandPastedLinks goes on: the import button is pressed and the 10,000 nodes are imported into
// a fresh store until the dialog has closed and the node list holds them all. The time reported is again the
// longest stall of the event loop, from the press until the list holds them (the dialog's closing and the
// snack bar included). Goal: under 100 ms. The counter "import_ms" is the time from the press to the full list.

#include "client/core/async/background.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/add_node_menu.h"
#include "client/platform/runner_link.h"
#include "engine/in_memory_messenger.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <functional>

namespace vesk {
namespace {

constexpr int kLinkCount = 10'000;

QString pastedLinks()
{
    QStringList links;
    links.reserve(kLinkCount);
    for (int i = 0; i < kLinkCount; ++i) {
        links << QStringLiteral("trojan://secret-%1@edge%1.example.net:%2?sni=edge%1.example.net&type=tcp#Node%20%1")
                     .arg(i)
                     .arg(443 + i % 1000);
    }
    return links.join(QLatin1Char('\n'));
}

// Turns the event loop until `done` holds or `ms` pass (a measuring tool, not product code).
bool spinUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return done();
}

void PasteTenThousandLinks(benchmark::State &state)
{
    QApplication::clipboard()->setText(pastedLinks());
    double worstStall = 0;
    double previewMs = 0;
    for (auto _ : state) {
        ProviderContainer container;
        QWidget window;
        window.resize(1280, 720);
        window.show();
        auto opening = showAddNodeDialog(container, &window);
        auto *dialog = window.findChild<AddNodeDialog *>(QStringLiteral("node-import-dialog"));
        auto *links = window.findChild<QPlainTextEdit *>(QStringLiteral("node-import-links"));
        if (!dialog || !links) {
            state.SkipWithError("the dialog did not open");
            return;
        }
        spinUntil([] { return false; }, 100); // the dialog is placed and drawn once

        QElapsedTimer clock;
        clock.start();
        qint64 last = 0;
        qint64 longest = 0;
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, &tick, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        tick.start();
        qint64 pastedAt = 0;
        bool pasted = false;
        QTimer::singleShot(0, links, [&] {
            pastedAt = clock.elapsed();
            links->paste();
            pasted = true;
        });
        // Waits on the dialog's own signal: asking it whether a read is pending copies the whole text.
        bool settled = false;
        QObject::connect(dialog, &AddNodeDialog::previewSettled, &tick, [&] { settled = pasted; });
        const bool shown = spinUntil([&] { return settled && int(dialog->preview().size()) == kLinkCount; }, 120'000);
        const qint64 previewAt = clock.elapsed();
        spinUntil([] { return false; }, 50); // the preview is drawn
        tick.stop();
        if (!shown) {
            state.SkipWithError("the preview never showed every link");
            return;
        }
        state.SetIterationTime(double(longest) / 1000.0);
        worstStall = std::max(worstStall, double(longest));
        previewMs = double(previewAt - pastedAt);
        emit dialog->closeRequested();
        spinUntil([&] { return window.findChild<AddNodeDialog *>() == nullptr; }, 5000);
    }
    state.counters["longest_stall_ms"] = worstStall;
    state.counters["preview_ms"] = previewMs;
}
BENCHMARK(PasteTenThousandLinks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The event loop's longest gap between two turns of a 1 ms timer while it runs.
class StallMeter {
public:
    StallMeter()
    {
        m_clock.start();
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, &m_tick, [this] {
            const qint64 now = m_clock.elapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_last = m_clock.elapsed();
        m_longest = 0;
        m_tick.start();
    }
    void stop() { m_tick.stop(); }
    qint64 elapsed() const { return m_clock.elapsed(); }
    qint64 longest() const { return m_longest; }

private:
    QElapsedTimer m_clock;
    QTimer m_tick;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// A fresh local store in a temporary folder, with the boxes the app opens at start; country look-ups of the
// new nodes never leave this machine.
struct FreshStore {
    FreshStore()
        : store(std::make_shared<BoxStore>(dir.filePath(QStringLiteral("store"))))
    {
        for (const char *name : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
            test::runTask(store->openBox(QString::fromLatin1(name)));
        }
        Box *settings = store->box(QStringLiteral("settings"));
        test::runTask(settings->put(QStringLiteral("country_lookup_service_url"), Json("http://127.0.0.1:9/")));
        test::runTask(settings->put(QStringLiteral("ip_geolocation_service_url"), Json("http://127.0.0.1:9/")));
        setLocalStore(store);
    }
    ~FreshStore()
    {
        setLocalStore(nullptr);
        try {
            test::runTask(store->close());
        } catch (...) { }
    }
    QTemporaryDir dir;
    std::shared_ptr<BoxStore> store;
};

void ImportTenThousandPastedLinks(benchmark::State &state)
{
    QApplication::clipboard()->setText(pastedLinks());
    double worstStall = 0;
    double importMs = 0;
    for (auto _ : state) {
        FreshStore fresh;
        InMemoryMessenger runner; // no core runs: the import starts none
        ProviderContainer container;
        container.overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
        std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        test::runTask(nodes->loaded());
        QWidget window;
        window.resize(1280, 720);
        window.show();
        auto opening = showAddNodeDialog(container, &window);
        auto *dialog = window.findChild<AddNodeDialog *>(QStringLiteral("node-import-dialog"));
        auto *links = window.findChild<QPlainTextEdit *>(QStringLiteral("node-import-links"));
        auto *submit = window.findChild<QPushButton *>(QStringLiteral("node-import-submit"));
        if (!dialog || !links || !submit) {
            state.SkipWithError("the dialog did not open");
            return;
        }
        spinUntil([] { return false; }, 100);
        bool settled = false;
        QObject::connect(dialog, &AddNodeDialog::previewSettled, dialog, [&] { settled = true; });
        links->paste();
        if (!spinUntil([&] { return settled && int(dialog->preview().size()) == kLinkCount; }, 120'000)) {
            state.SkipWithError("the preview never showed every link");
            return;
        }
        spinUntil([] { return false; }, 50);

        StallMeter meter;
        meter.start();
        const qint64 pressedAt = meter.elapsed();
        QTimer::singleShot(0, submit, [submit] { submit->click(); });
        const bool imported = spinUntil(
            [&] {
                return window.findChild<AddNodeDialog *>() == nullptr && int(nodes->nodes().size()) == kLinkCount;
            },
            120'000);
        const qint64 importedAt = meter.elapsed();
        spinUntil([] { return false; }, 50); // the window is drawn without the dialog
        meter.stop();
        if (!imported) {
            state.SkipWithError("the import never listed every link");
            return;
        }
        state.SetIterationTime(double(meter.longest()) / 1000.0);
        worstStall = std::max(worstStall, double(meter.longest()));
        importMs = double(importedAt - pressedAt);
        nodes.reset();
        container.dispose();
        // As the app's shutdown: what the disposed state left on the pools (its country look-ups' walk over
        // every node) ends before the store goes and, after the last run, before the process does.
        test::runTask(appPoolsDrained());
    }
    state.counters["longest_stall_ms"] = worstStall;
    state.counters["import_ms"] = importMs;
}
BENCHMARK(ImportTenThousandPastedLinks)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
} // namespace vesk
