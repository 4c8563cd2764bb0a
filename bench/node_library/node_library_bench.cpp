// Large node libraries, 1,000 to 100,000 nodes (100,000 only with VESK_BENCH_LARGE set, see
// bench/support/library_sizes.h):
// - BM_ParseStoredList: the store's parse of the stored list's text (goal: linear, 100,000 within 12× of 10,000).
// - BM_ReadStoredList: the whole read of the list as the app does it off the event loop (parse, order, nodes).
// - BM_NodesPage: the nodes page of a shown 1280 × 720 window over the app's own providers and a real store, as
//   a user meets it: opened until its table shows every node, then sorted by latency, filtered by a search,
//   every node tested with "Test all" and the results written back. The time reported is the event loop's
//   longest stall over all of it (the longest gap between two turns of a 1 ms timer); the counters give each
//   step's (goal: under 100 ms each at 100,000 nodes). The nodes have no server to ping and the machine no
//   core, so the tests themselves end at once: what is measured is the app's own work around them (the list
//   read for the test, the progress of 100,000 answers, the failed connection phase) and, as
//   "write_back_stall_ms", the write-back of 100,000 results into the list and the store that a finished test
//   makes, and as "refresh_stall_ms" a refresh of the list.
// - BM_NodeChange: one change of the store at a time with the nodes page shown, as a user makes it through the
//   app's providers: "Test all" (and "test_all_pinged", every server answering a real `ping`), one node edited,
//   one deleted, one pasted link imported, and a refresh of a subscription that holds a tenth of the library
//   (served from a loopback HTTP server), once serving the links the store holds and once serving them changed.
//   The counter "stall_ms" is the event loop's longest stall from the change until the page shows its result
//   (goal: under 50 ms at 100,000 nodes), "cpu_ms" the processor time the whole process spent on it, from the
//   change until the process is quiet again (at most 10 s after the page showed it; goal: under 500 ms at
//   100,000 nodes); "Test all" also gives "held_mb", the resident memory it leaves two seconds after it ended,
//   and "held_trimmed_mb", the same once the allocator has handed back what it keeps (what is live).
// - BM_FirstRowAfterStart: a start over a stored library with the nodes page as the window's first view: from the
//   start of the app's first phase (its store and boxes opened as the app opens them, its providers) until the
//   page's table shows its first row (goal: under a second at 100,000 nodes); "window_ms" is when the window
//   could show, "stall_ms" the event loop's longest stall over all of it.

#include "bench/support/library_sizes.h"
#include "client/app/startup/app_startup.h"
#include "client/app/startup/provider_scope.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/nodes_cache.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/nodes/ui/nodes_screen.h"
#include "client/features/nodes/ui/nodes_table.h"
#include "client/features/nodes/ui/nodes_table_model.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "client/platform/runner_link.h"
#include "engine/in_memory_messenger.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLineEdit>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <malloc.h>

#include <QCoro/QCoroTask>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <time.h>

namespace vesk {
namespace {

// Stored nodes as a refreshed subscription leaves them: mixed schemes, countries known, tested before.
std::vector<Node> libraryNodes(int count, bool withServers = true)
{
    const std::array<const char *, 4> templates {
        "vless://b831381d-6324-4d53-ad4f-8cda48b3%1@n%1.example.com:443?encryption=none&security=reality"
        "&sni=www.apple.com&fp=chrome&pbk=Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE&sid=6ba85179&type=tcp"
        "&flow=xtls-rprx-vision#HK%20%1",
        "trojan://password%1@n%1.example.com:443?sni=t.example.com&type=ws&path=%2Ftrojan#Trojan%20%1",
        "ss://YWVzLTI1Ni1nY206cGFzcw@n%1.example.com:8388#SS%20%1",
        "hysteria2://pass%1@n%1.example.com:8443?sni=hy.example.com&obfs=salamander&obfs-password=op#HY2%20%1",
    };
    const std::array<NodeProtocol, 4> protocols { NodeProtocol::vlessReality, NodeProtocol::trojan,
        NodeProtocol::shadowsocks, NodeProtocol::hysteria2 };
    const std::array<const char *, 6> countries { "jp", "us", "de", "sg", "hk", "gb" };
    std::vector<Node> nodes;
    nodes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        Node node;
        node.id = i + 1;
        node.name
            = QStringLiteral("%1 Premium %2").arg(QString::fromLatin1(countries[std::size_t(i) % 6]).toUpper()).arg(i);
        node.country = QString::fromLatin1(countries[std::size_t(i) % 6]);
        node.protocol = protocols[std::size_t(i) % 4];
        node.link
            = QString::fromLatin1(templates[std::size_t(i) % 4]).replace(QStringLiteral("%1"), QString::number(i));
        node.server = withServers ? QStringLiteral("n%1.example.com").arg(i) : QString();
        node.port = 443;
        node.pingLatencyMs = 20 + i % 300;
        node.latencyMs = i % 9 == 0 ? 0 : 40 + i % 500;
        node.ipType = i % 3 ? NodeIpType::idc : NodeIpType::home;
        node.riskScore = i % 101;
        nodes.push_back(std::move(node));
    }
    return nodes;
}

std::string storedText(int count)
{
    Json list = Json::array();
    for (const Node &node : libraryNodes(count)) {
        list.push_back(node.toJson());
    }
    return list.dump();
}

void BM_ParseStoredList(benchmark::State &state)
{
    const int count = int(state.range(0));
    const std::string text = storedText(count);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Box::parseText(text));
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.counters["MB"] = double(text.size()) / 1e6;
}
BENCHMARK(BM_ParseStoredList)->Apply([](auto *b) { bench::libraryNodeCounts(b); })->Unit(benchmark::kMillisecond);

void BM_ReadStoredList(benchmark::State &state)
{
    const int count = int(state.range(0));
    QTemporaryDir folder;
    BoxStore store(folder.path());
    Box *box = test::runTask(store.openBox(QStringLiteral("nodes_cache")));
    NodesCache cache(*box);
    std::vector<Json> maps;
    for (const Node &node : libraryNodes(count)) {
        maps.push_back(node.toJson());
    }
    test::runTask(cache.writeNodes(std::move(maps)));
    const NodesCache::StoredNodes stored = cache.storedNodes();
    for (auto _ : state) {
        std::vector<Node> nodes;
        for (const Json &map : NodesCache::orderedNodes(stored)) {
            nodes.push_back(Node::fromJson(map));
        }
        benchmark::DoNotOptimize(nodes);
    }
    test::runTask(store.close());
}
BENCHMARK(BM_ReadStoredList)->Apply([](auto *b) { bench::libraryNodeCounts(b); })->Unit(benchmark::kMillisecond);

// The longest gap between two turns of a 1 ms timer while it runs (a measuring tool, not product code).
class StallMeter {
public:
    StallMeter()
    {
        m_tick.setInterval(1);
        QObject::connect(&m_tick, &QTimer::timeout, &m_tick, [this] {
            const qint64 now = m_clock.elapsed();
            m_longest = std::max(m_longest, now - m_last);
            m_last = now;
        });
    }
    void start()
    {
        m_clock.start();
        m_last = 0;
        m_longest = 0;
        m_tick.start();
    }
    // The longest stall since start(), the one still going on included.
    double stop()
    {
        m_tick.stop();
        return double(std::max(m_longest, m_clock.elapsed() - m_last));
    }

private:
    QTimer m_tick;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

// Turns the event loop until `done` holds or `ms` pass. `idle`: between events the loop sleeps, as a window's does,
// instead of spinning (work beside it below the normal priority gets the processor only then).
bool spinUntil(const std::function<bool()> &done, int ms, bool idle = false)
{
    QElapsedTimer clock;
    clock.start();
    QTimer wake; // an idle loop wakes at least this often to look at `done`
    if (idle) {
        wake.start(5);
    }
    while (!done() && clock.elapsed() < ms) {
        if (idle) {
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        } else {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }
    return done();
}

void spinFor(int ms)
{
    spinUntil([] { return false; }, ms);
}

// Runs `step` from the event loop and measures the longest stall until `done` holds.
double stallOf(
    const std::function<void()> &step, const std::function<bool()> &done, bool &finished, bool idle = false)
{
    StallMeter meter;
    meter.start();
    QTimer::singleShot(0, step);
    spinFor(5);
    finished = spinUntil(done, 600'000, idle);
    spinFor(50); // what the change queued is drawn
    return meter.stop();
}

// A real store holding `maps` (and `subscriptions`) as the app's local store, the app's providers over it and a
// shown 1280 x 720 window for a page: what the page benchmarks measure in.
class ShownLibrary {
public:
    ShownLibrary(std::vector<Json> maps, std::vector<Json> subscriptions = {})
        : store(std::make_shared<BoxStore>(m_folder.path()))
        , container(std::make_shared<ProviderContainer>())
    {
        for (const char *name : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
            test::runTask(store->openBox(QString::fromLatin1(name)));
        }
        setLocalStore(store);
        Box *settings = store->box(QStringLiteral("settings"));
        // Country look-ups never leave this machine (every node has its country anyway).
        for (const char *key : { "country_lookup_service_url", "ip_geolocation_service_url" }) {
            test::runTask(settings->put(QString::fromLatin1(key), Json("http://127.0.0.1:9/")));
        }
        {
            NodesCache cache(*store->box(QStringLiteral("nodes_cache")));
            test::runTask(cache.writeNodeSnapshot(std::move(maps), std::move(subscriptions)));
        }
        container->overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
        window.resize(1280, 720);
        column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        window.show();
    }
    // Ends the providers, then the page and the store, in the app's order.
    void close(QWidget *page)
    {
        container->dispose();
        delete page;
        test::runTask(store->close());
        setLocalStore(nullptr);
    }

private:
    QTemporaryDir m_folder;
    InMemoryMessenger m_runner;

public:
    std::shared_ptr<BoxStore> store;
    std::shared_ptr<ProviderContainer> container;
    QWidget window;
    QVBoxLayout *column = nullptr;
};

std::vector<Json> nodeMapsOf(const std::vector<Node> &nodes)
{
    std::vector<Json> maps;
    maps.reserve(nodes.size());
    for (const Node &node : nodes) {
        maps.push_back(node.toJson());
    }
    return maps;
}

void BM_NodesPage(benchmark::State &state)
{
    const int count = int(state.range(0));
    std::map<QString, double> worst;
    for (auto _ : state) {
        state.PauseTiming();
        ShownLibrary library(nodeMapsOf(libraryNodes(count, false)));
        std::shared_ptr<ProviderContainer> container = library.container;
        QVBoxLayout *column = library.column;
        spinFor(100);
        state.ResumeTiming();

        NodesScreen *screen = nullptr;
        const auto shown
            = [&screen, count] { return screen && screen->myNodesTable()->model()->visibleCount() == count; };
        bool finished = false;
        std::map<QString, double> stalls;
        stalls[QStringLiteral("open_stall_ms")] = stallOf(
            [&] {
                screen = new NodesScreen(*container);
                column->addWidget(screen);
            },
            shown, finished);
        NodesTableModel *model = finished ? screen->myNodesTable()->model() : nullptr;
        if (model) {
            stalls[QStringLiteral("sort_stall_ms")]
                = stallOf([model] { model->cycleSort(NodeLatencyMetric::connection); }, [] { return true; }, finished);
            auto *search = screen->findChild<QLineEdit *>(QStringLiteral("nodes-search"));
            // "Premium 1" matches about a tenth of the names; then the search is cleared again.
            stalls[QStringLiteral("filter_stall_ms")]
                = stallOf([search] { search->setText(QStringLiteral("premium 1")); },
                    [model, count] { return model->visibleCount() < count; }, finished);
            stallOf([search] { search->clear(); }, [model, count] { return model->visibleCount() == count; }, finished);

            std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
            std::shared_ptr<NodeTestProgressNotifier> progress = container->read(nodeTestProgressProvider);
            auto *testAll = screen->findChild<QWidget *>(QStringLiteral("nodes-test-all"));
            bool started = false;
            QObject::connect(
                progress.get(), &Notifier::changed, screen, [&] { started |= progress->value().isRunning; });
            stalls[QStringLiteral("test_all_stall_ms")] = stallOf(
                [testAll] {
                    QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::LeftButton, Qt::NoModifier);
                    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
                    QApplication::sendEvent(testAll, &press);
                    QApplication::sendEvent(testAll, &release);
                },
                [&] { return started && !progress->value().isRunning; }, finished);
            if (!started) {
                state.SkipWithError("\"Test all\" did not start");
                break;
            }

            std::map<qint64, qint64> results;
            for (int i = 0; i < count; ++i) {
                results.emplace(i + 1, 50 + i % 400);
            }
            bool written = false;
            stalls[QStringLiteral("write_back_stall_ms")] = stallOf(
                [&] {
                    QCoro::connect(
                        nodes->recordConnectionTestResults(std::move(results)), screen, [&written] { written = true; });
                },
                [&written] { return written; }, finished);
            // A refresh: the store's list read again and shown.
            bool refreshed = false;
            stalls[QStringLiteral("refresh_stall_ms")] = stallOf(
                [&] { QCoro::connect(nodes->refresh(), screen, [&refreshed] { refreshed = true; }); },
                [&refreshed] { return refreshed; }, finished);
        }
        state.PauseTiming();
        if (!model) {
            state.SkipWithError("the table never showed every node");
            break;
        }
        double longest = 0;
        for (const auto &[name, ms] : stalls) {
            worst[name] = std::max(worst[name], ms);
            longest = std::max(longest, ms);
        }
        state.SetIterationTime(longest / 1000.0);
        library.close(screen);
        state.ResumeTiming();
    }
    for (const auto &[name, ms] : worst) {
        state.counters[name.toStdString()] = ms;
    }
}
BENCHMARK(BM_NodesPage)
    ->Apply([](auto *b) {
        b->Arg(10'000);
        if (bench::largeLibraries()) {
            b->Arg(100'000);
        }
    })->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

enum class NodeChange { testAll, testAllPinged, edit, remove, import, refreshSameLinks, refreshChangedLinks };

// The process's resident memory as the system counts it, in megabytes (0 where it cannot be read).
double residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return 0;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).simplified().split(' ').value(0).toDouble() / 1024; // "kB"
        }
    }
    return 0;
}

// The processor time of the whole process so far (every thread), in milliseconds.
double processCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Runs the event loop, sleeping while nothing comes, until `done` holds (looked at every 5 ms) or `ms` pass: it
// spends no processor time of its own, so the process's time is the app's.
bool waitUntil(const std::function<bool()> &done, int ms)
{
    return spinUntil(done, ms, true);
}

// Runs the event loop until the process is quiet (under 10 ms of processor time in 500 ms), at most `ms`.
void waitUntilQuiet(int ms)
{
    QElapsedTimer clock;
    clock.start();
    double before = processCpuMs();
    while (clock.elapsed() < ms) {
        waitUntil([] { return false; }, 500);
        const double now = processCpuMs();
        if (now - before < 10) {
            return;
        }
        before = now;
    }
}

// stallOf() waiting with waitUntil(), for the processor time measured around it.
double stallWaiting(const std::function<void()> &step, const std::function<bool()> &done, bool &finished)
{
    StallMeter meter;
    meter.start();
    QTimer::singleShot(0, step);
    waitUntil([] { return false; }, 5);
    finished = waitUntil(done, 600'000);
    waitUntil([] { return false; }, 50); // what the change queued is drawn
    return meter.stop();
}

// Serves one subscription body on a free loopback port from a thread of its own; the body can be changed.
class SubscriptionServer {
public:
    explicit SubscriptionServer(std::string body)
        : m_body(std::move(body))
    {
        m_server.Get("/sub", [this](const httplib::Request &, httplib::Response &response) {
            const std::lock_guard lock(m_mutex);
            // A type the server does not compress: compressing the body (brotli, at its slowest) would be the
            // server's processor time, counted as the process's.
            response.set_content(m_body, "application/octet-stream");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~SubscriptionServer()
    {
        m_server.stop();
        m_thread.join();
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/sub").arg(m_port); }

    void serve(std::string body)
    {
        const std::lock_guard lock(m_mutex);
        m_body = std::move(body);
    }

private:
    std::mutex m_mutex;
    std::string m_body;
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

void BM_NodeChange(benchmark::State &state, NodeChange change)
{
    const int count = int(state.range(0));
    // The last tenth of the library came from one subscription, which serves the same links again.
    const int subscribed = count / 10;
    std::vector<Node> library = libraryNodes(count, false);
    if (change == NodeChange::testAllPinged) {
        // Every node's server answers a real `ping` on this machine: one process per node, 24 at a time.
        for (Node &node : library) {
            node.server = QStringLiteral("127.0.0.1");
        }
    }
    QStringList served;
    QStringList changed; // the same servers under other names
    Json subscribedIds = Json::array();
    for (int i = count - subscribed; i < count; ++i) {
        served.push_back(library[std::size_t(i)].link);
        changed.push_back(library[std::size_t(i)].link + QStringLiteral("%20v2"));
        subscribedIds.push_back(library[std::size_t(i)].id);
    }
    const auto bodyOf
        = [](const QStringList &links) { return links.join(QLatin1Char('\n')).toUtf8().toBase64().toStdString(); };
    SubscriptionServer server(bodyOf(served));
    double worst = 0;
    double worstCpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server.serve(bodyOf(served));
        Json subscription = Json::object();
        subscription["id"] = 1;
        subscription["name"] = "Bench";
        subscription["url"] = server.url().toStdString();
        subscription["auto_update_interval"] = 0;
        subscription["node_ids"] = subscribedIds;
        ShownLibrary fixture(nodeMapsOf(library), { subscription });
        std::shared_ptr<ProviderContainer> container = fixture.container;
        auto *screen = new NodesScreen(*container);
        fixture.column->addWidget(screen);
        // The page's own table lists the nodes of no subscription.
        const int own = count - subscribed;
        NodesTableModel *model = screen->myNodesTable()->model();
        if (!spinUntil([model, own] { return model->visibleCount() == own; }, 600'000)) {
            state.SkipWithError("the table never showed every node");
            break;
        }
        std::shared_ptr<NodesNotifier> nodes = container->read(nodesProvider);
        std::shared_ptr<SubscriptionsNotifier> subscriptions = container->read(subscriptionsProvider);
        std::shared_ptr<NodeTestProgressNotifier> progress = container->read(nodeTestProgressProvider);
        if (change == NodeChange::refreshSameLinks || change == NodeChange::refreshChangedLinks) {
            // A first refresh leaves the store as a refresh of these links does (the stored nodes lack what their
            // links carry), so the measured one serves what the store holds, or changes it.
            bool refreshed = false;
            QCoro::connect(subscriptions->refreshSubscription(1), screen, [&refreshed] { refreshed = true; });
            if (!spinUntil([&refreshed] { return refreshed; }, 600'000)) {
                state.SkipWithError("the first refresh never ended");
                break;
            }
            if (change == NodeChange::refreshChangedLinks) {
                server.serve(bodyOf(changed));
            }
        }
        waitUntilQuiet(10'000);
        state.ResumeTiming();

        bool done = false;
        bool finished = false;
        bool started = false;
        const auto flag = [&done] { done = true; };
        std::function<void()> step;
        std::function<bool()> shown = [&done] { return done; };
        const Node &middle = library[std::size_t(count / 2)];
        switch (change) {
        case NodeChange::testAll:
        case NodeChange::testAllPinged: {
            QObject::connect(
                progress.get(), &Notifier::changed, screen, [&] { started |= progress->value().isRunning; });
            auto *testAll = screen->findChild<QWidget *>(QStringLiteral("nodes-test-all"));
            step = [testAll] {
                QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
                QMouseEvent release(QEvent::MouseButtonRelease, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                    Qt::NoButton, Qt::NoModifier);
                QApplication::sendEvent(testAll, &press);
                QApplication::sendEvent(testAll, &release);
            };
            shown = [&] { return started && !progress->value().isRunning; };
            break;
        }
        case NodeChange::edit:
            step = [&] {
                QCoro::connect(nodes->updateNode(middle.id, middle.link, QStringLiteral("Renamed")), screen, flag);
            };
            break;
        case NodeChange::remove:
            step = [&] { QCoro::connect(nodes->deleteNode(middle.id), screen, flag); };
            shown = [&] { return done && model->visibleCount() == own - 1; };
            break;
        case NodeChange::import:
            step = [&] {
                QCoro::connect(nodes->importNodes(QStringLiteral("trojan://fresh@fresh.example.com:443#Fresh"),
                                   QString()),
                    screen, [&done](int) { done = true; });
            };
            shown = [&] { return done && model->visibleCount() == own + 1; };
            break;
        case NodeChange::refreshSameLinks:
        case NodeChange::refreshChangedLinks:
            step = [&] { QCoro::connect(subscriptions->refreshSubscription(1), screen, flag); };
            break;
        }
        const double before = residentMegabytes();
        // The loop sleeps while nothing comes, as a window's does: a real ping test takes its time.
        const double cpuBefore = processCpuMs();
        const double stall = stallWaiting(step, shown, finished);
        if (finished) {
            waitUntilQuiet(10'000);
        }
        const double cpu = processCpuMs() - cpuBefore;
        state.PauseTiming();
        if (change == NodeChange::testAll || change == NodeChange::testAllPinged) {
            // What the test leaves held once it is over and the page has settled.
            spinFor(2000);
            state.counters["held_mb"] = residentMegabytes() - before;
            malloc_trim(0);
            state.counters["held_trimmed_mb"] = residentMegabytes() - before;
        }
        if (!finished) {
            state.SkipWithError("the change never showed");
            break;
        }
        worst = std::max(worst, stall);
        worstCpu = std::max(worstCpu, cpu);
        state.SetIterationTime(stall / 1000.0);
        fixture.close(screen);
        state.ResumeTiming();
    }
    state.counters["stall_ms"] = worst;
    state.counters["cpu_ms"] = worstCpu;
}

void nodeChangeSizes(benchmark::internal::Benchmark *benchmark)
{
    benchmark->Arg(10'000);
    if (bench::largeLibraries()) {
        benchmark->Arg(100'000);
    }
    benchmark->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BM_NodeChange, test_all, NodeChange::testAll)->Apply(nodeChangeSizes);
BENCHMARK_CAPTURE(BM_NodeChange, test_all_pinged, NodeChange::testAllPinged)->Apply(nodeChangeSizes);
BENCHMARK_CAPTURE(BM_NodeChange, edit, NodeChange::edit)->Apply(nodeChangeSizes);
BENCHMARK_CAPTURE(BM_NodeChange, delete, NodeChange::remove)->Apply(nodeChangeSizes);
BENCHMARK_CAPTURE(BM_NodeChange, import_one_link, NodeChange::import)->Apply(nodeChangeSizes);
BENCHMARK_CAPTURE(BM_NodeChange, refresh_same_links, NodeChange::refreshSameLinks)->Apply(nodeChangeSizes);
BENCHMARK_CAPTURE(BM_NodeChange, refresh_changed_links, NodeChange::refreshChangedLinks)->Apply(nodeChangeSizes);

void BM_FirstRowAfterStart(benchmark::State &state)
{
    const int count = int(state.range(0));
    QTemporaryDir folder;
    {
        // The library as an earlier run left it on disk.
        BoxStore store(folder.path());
        Box *box = test::runTask(store.openBox(QStringLiteral("nodes_cache")));
        NodesCache cache(*box);
        test::runTask(cache.writeNodes(nodeMapsOf(libraryNodes(count))));
        test::runTask(store.close());
    }
    double worstStall = 0;
    double worstWindow = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetFirstLaunchFlagForTesting();
        setLocalStore(nullptr);
        InMemoryMessenger runner;
        QWidget window;
        window.resize(1280, 720);
        auto *column = new QVBoxLayout(&window);
        column->setContentsMargins(0, 0, 0, 0);
        NodesScreen *screen = nullptr;
        StartupEnvironment environment;
        environment.storeFolder = folder.path();
        environment.installDiagnostics = []() -> QCoro::Task<> { co_return; };
        environment.configureContainer = [&runner](ProviderContainer &container) {
            container.overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
        };
        DesktopHooks hooks;
        hooks.createRootView = [&screen](std::shared_ptr<ProviderContainer> container) {
            screen = new NodesScreen(*container);
            return screen;
        };
        QWidget *root = nullptr;
        QElapsedTimer clock;
        double windowMs = 0;
        const auto firstRow = [&screen] { return screen && screen->myNodesTable()->model()->visibleCount() > 0; };
        StallMeter meter;
        spinFor(50);
        state.ResumeTiming();

        clock.start();
        meter.start();
        QCoro::connect(initializeApplication({}, environment, hooks), &window, [&](DesktopStartupResult result) {
            root = result.root;
            column->addWidget(root);
            window.show();
            windowMs = double(clock.elapsed());
        });
        // The loop sleeps between events as a window's does: a spinning wait would take a processor from the
        // pool threads that read the list.
        const bool shown = spinUntil(firstRow, 600'000, true);
        const double elapsed = double(clock.elapsed());
        const double stall = meter.stop();
        state.PauseTiming();
        if (!shown) {
            state.SkipWithError("the table never showed a row");
            break;
        }
        state.SetIterationTime(elapsed / 1000.0);
        worstStall = std::max(worstStall, stall);
        worstWindow = std::max(worstWindow, windowMs);
        // The app's order: the providers end, then the window, then the store closes.
        if (const std::shared_ptr<ProviderContainer> container = ProviderScope::of(screen)) {
            container->dispose();
        }
        delete root;
        spinFor(50);
        test::runTask(localStore().close());
        setLocalStore(nullptr);
        state.ResumeTiming();
    }
    state.counters["window_ms"] = worstWindow;
    state.counters["stall_ms"] = worstStall;
}
BENCHMARK(BM_FirstRowAfterStart)->Apply(nodeChangeSizes);

} // namespace
} // namespace vesk
