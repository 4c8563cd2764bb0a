/*
 * Runs ConnectionsService and ConnectionsPolling on hand-moved clocks against a fake controller
 * and a fake process scanner. A poll goes from the clock tick through fetchSnapshot() to the
 * controller's getConnections, and the resulting snapshot is published through Notifier::changed.
 * On the way the service fills in process names, paths and icons, asking the scanner only at
 * intervals. The fakes count their calls, so the tests can prove that a request was made, skipped
 * or dropped.
 */
#include "client/core/async/clock.h"
#include "client/core/errors/app_exception.h"
#include "client/features/connections/connections_providers.h"
#include "client/features/connections/connections_service.h"

#include "tests/support/run_task.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

namespace vesk {
namespace {

using namespace std::chrono_literals;

// One period of the polling clock; the event loop then resumes what waited for it (a sleeper must resume
// before the clock moves again).
void step(ManualClock &clock)
{
    clock.advance(ConnectionsPolling::kInterval);
    QCoreApplication::processEvents();
}

// A process scanner with canned answers that counts its calls.
class FakeProcesses : public ConnectionsProcessSource {
public:
    std::vector<ScannedProcess> running;
    std::map<QString, QString> icons;
    bool failScan = false;
    int scans = 0;
    // One element for each lookup, holding the paths asked for, so a test sees both how often and
    // for what the service asked.
    std::vector<QStringList> iconRequests;

    QCoro::Task<std::vector<ScannedProcess>> scanRunning() override
    {
        // Counted before the failure, so a failed scan shows in the count as well.
        ++scans;
        if (failScan) {
            throw StateError(QStringLiteral("scan failed"));
        }
        co_return running;
    }
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList paths) override
    {
        iconRequests.push_back(paths);
        std::map<QString, QString> found;
        for (const QString &path : paths) {
            // A path without an icon is left out of the answer instead of being mapped to empty
            // text.
            if (icons.contains(path)) {
                found[path] = icons.at(path);
            }
        }
        co_return found;
    }
};

// The getConnections lambda captures this, so the fake must outlive the service built from it.
// Changes to report and fail take effect at the next request.
struct FakeController {
    Json report = Json::object();
    bool fail = false;
    int requests = 0;

    ConnectionsControllerCalls calls()
    {
        ConnectionsControllerCalls result;
        result.getConnections = [this]() -> QCoro::Task<Json> {
            ++requests;
            if (fail) {
                throw StateError(QStringLiteral("core stopped"));
            }
            Json copy = report; // QCoro moves from what co_return names
            co_return copy;
        };
        // The lone co_return is what makes this lambda a coroutine; closing does nothing here.
        result.closeConnection = [](QString) -> QCoro::Task<> { co_return; };
        result.closeAllConnections = []() -> QCoro::Task<> { co_return; };
        return result;
    }
};

TEST(ConnectionsServiceTest, FillsProcessesAndIconsWithinTheirIntervals)
{
    ManualClock clock;
    FakeController controller;
    // Each entry leads to its process in another way: 1 by id, 2 by a path that needs normalising,
    // 3 by name. The path of 4 belongs to no running process, and 5 has only a host and must stay
    // without a process.
    controller.report = Json::parse(R"({"connections": [
        {"id": "1", "metadata": {"pid": 10}},
        {"id": "2", "metadata": {"processPath": "C:/Apps/../Apps/Game.exe"}},
        {"id": "3", "metadata": {"process": "Steam.EXE"}},
        {"id": "4", "metadata": {"processPath": "/opt/tool"}},
        {"id": "5", "metadata": {"host": "a.example"}}]})");
    auto processes = std::make_shared<FakeProcesses>();
    processes->running = {
        { QStringLiteral("browser"), 10, QStringLiteral("/usr/bin/browser"), {} },
        { QStringLiteral("game.exe"), 11, QStringLiteral("c:\\apps\\game.exe"), QStringLiteral("/icons/own.png") },
        { QStringLiteral("steam.exe"), 12, {}, {} },
        { QStringLiteral("STEAM"), 13, {}, QStringLiteral("/icons/steam.png") },
    };
    processes->icons = { { QStringLiteral("/opt/tool"), QStringLiteral("/icons/tool.png") } };
    ConnectionsService service(controller.calls(), processes, clock);

    ConnectionsSnapshot snapshot = test::runTask(service.fetchSnapshot());
    ASSERT_EQ(snapshot.connections.size(), 5U);
    // By process id.
    EXPECT_EQ(snapshot.connections[0].process, QStringLiteral("browser"));
    EXPECT_EQ(snapshot.connections[0].processPath, QStringLiteral("/usr/bin/browser"));
    // By Windows path key; the connection keeps its own path and takes the process's icon.
    EXPECT_EQ(snapshot.connections[1].process, QStringLiteral("Game.exe"));
    EXPECT_EQ(snapshot.connections[1].iconPath, QStringLiteral("/icons/own.png"));
    // By name without ".exe": the process with an icon wins.
    EXPECT_EQ(snapshot.connections[2].processPath, QString());
    EXPECT_EQ(snapshot.connections[2].iconPath, QStringLiteral("/icons/steam.png"));
    // No process, but an icon for its path.
    EXPECT_EQ(snapshot.connections[3].iconPath, QStringLiteral("/icons/tool.png"));
    EXPECT_EQ(snapshot.connections[4].process, QString());
    ASSERT_EQ(processes->iconRequests.size(), 1U);
    // Only paths that the report itself carried are looked up. The browser's path came from the
    // scan and is not among them, while that of Game.exe is, although its process already brings
    // an icon.
    EXPECT_EQ(processes->iconRequests[0],
        (QStringList { QStringLiteral("C:/Apps/../Apps/Game.exe"), QStringLiteral("/opt/tool") }));

    // Within 5 s no new scan; within 30 s no second lookup for the same executables.
    clock.advance(3s);
    snapshot = test::runTask(service.fetchSnapshot());
    EXPECT_EQ(processes->scans, 1);
    ASSERT_EQ(processes->iconRequests.size(), 1U);

    // A failing scan keeps the maps it had.
    processes->failScan = true;
    // 34 s after the first fetch both intervals have passed, so the service tries a scan and a
    // lookup again.
    clock.advance(31s);
    snapshot = test::runTask(service.fetchSnapshot());
    EXPECT_EQ(processes->scans, 2);
    EXPECT_EQ(snapshot.connections[0].process, QStringLiteral("browser"));
    ASSERT_EQ(processes->iconRequests.size(), 2U);
    // The icon of /opt/tool was found the first time and is kept, so only the path that got none
    // is asked for again.
    EXPECT_EQ(processes->iconRequests[1], QStringList { QStringLiteral("C:/Apps/../Apps/Game.exe") });

    // A report without any process information skips both.
    controller.report = Json::parse(R"({"connections": [{"id": "9"}]})");
    // Long enough for both to be due, so the unchanged counts come from the report and not from
    // the intervals.
    clock.advance(60s);
    test::runTask(service.fetchSnapshot());
    EXPECT_EQ(processes->scans, 2);
    EXPECT_EQ(processes->iconRequests.size(), 2U);

    controller.report = Json::parse(R"({"connections": [{"id": 9}]})");
    // An unreadable report reaches the caller as an exception, unlike a failed scan, which the
    // service absorbs.
    EXPECT_THROW(test::runTask(service.fetchSnapshot()), FormatError);
}

TEST(ConnectionsPathKeyTest, NormalisesWindowsAndPosixPaths)
{
    // Windows paths are trimmed, resolved, lowered in case and given backslashes, so two spellings
    // of one file share a key.
    EXPECT_EQ(detail::connectionsPathKey(QStringLiteral(" D:/Tools/../App/A.EXE ")), QStringLiteral("d:\\app\\a.exe"));
    // A POSIX path keeps its case, because there X and x are different files; only the doubled
    // slash and the "." go.
    EXPECT_EQ(detail::connectionsPathKey(QStringLiteral("/usr//bin/./X")), QStringLiteral("/usr/bin/X"));
    EXPECT_EQ(detail::connectionsPathKey(QStringLiteral("  ")), QString());
    // Cutting ".exe" and the case lets "Steam.EXE" and "STEAM" meet under the key "steam".
    EXPECT_EQ(detail::connectionsNameKey(QStringLiteral(" Chrome.EXE ")), QStringLiteral("chrome"));
}

TEST(ConnectionsPollingTest, PollsEverySecondUnlessPausedAndShowsFailuresAsEmpty)
{
    ManualClock clock;
    FakeController controller;
    controller.report = Json::parse(R"({"connections": [{"id": "a", "chains": ["HK"]}], "uploadTotal": 3})");
    // Without a process source the service returns the connections as the report has them.
    auto service = std::make_shared<ConnectionsService>(controller.calls(), nullptr, clock);
    auto paused = std::make_shared<ConnectionsPausedNotifier>(false);
    ConnectionsPolling polling(service, paused, clock);
    int published = 0;
    std::vector<std::size_t> sizes; // connections of every published snapshot
    QObject::connect(&polling, &Notifier::changed, &polling, [&] {
        ++published;
        sizes.push_back(polling.snapshot().connections.size());
    });

    EXPECT_TRUE(polling.snapshot().connections.empty());
    polling.start();
    ASSERT_TRUE(test::spinUntil([&] { return published == 1; }));
    EXPECT_EQ(controller.requests, 1); // one poll at once
    EXPECT_EQ(polling.snapshot().uploadTotal, 3);

    paused->setValue(true);
    step(clock);
    step(clock);
    EXPECT_EQ(controller.requests, 1); // no request while paused

    paused->setValue(false);
    controller.fail = true;
    clock.advance(1s);
    ASSERT_TRUE(test::spinUntil([&] { return published == 2; }));
    EXPECT_EQ(controller.requests, 2);
    // The failed poll replaces the earlier snapshot completely: its uploadTotal of 3 is gone as
    // well.
    EXPECT_EQ(polling.snapshot(), ConnectionsSnapshot {});

    controller.fail = false;
    polling.restart(); // after "close all": empty at once, then a fresh poll
    ASSERT_TRUE(test::spinUntil([&] { return published == 4; }));
    // In order: the first poll, the failed poll, the empty list that restart() publishes at once,
    // and the fetch that follows it.
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 1, 0, 0, 1 }));

    // Paused, a restart still fetches once so the list shows what the core holds; the ticks stay held.
    paused->setValue(true);
    polling.restart();
    ASSERT_TRUE(test::spinUntil([&] { return published == 6; }));
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 1, 0, 0, 1, 0, 1 }));
    // The four requests are the start, the failed tick and one for each restart.
    EXPECT_EQ(controller.requests, 4);
    step(clock);
    EXPECT_EQ(controller.requests, 4);

    // After dispose() neither lifting the pause nor a further tick may cause a request or a
    // publication.
    polling.dispose();
    paused->setValue(false);
    step(clock);
    EXPECT_EQ(controller.requests, 4);
    EXPECT_EQ(published, 6);
}

TEST(ConnectionsPollingTest, TicksDuringASlowPollAreDropped)
{
    // Two clocks keep the parts separate: this one makes the ticks, while the gate decides when an
    // answer arrives.
    ManualClock clock;
    ManualClock gate;
    int requests = 0;
    ConnectionsControllerCalls calls;
    calls.getConnections = [&]() -> QCoro::Task<Json> {
        ++requests;
        co_await gate.sleep(5s);
        co_return Json::object();
    };
    auto service = std::make_shared<ConnectionsService>(calls, nullptr, clock);
    ConnectionsPolling polling(service, std::make_shared<ConnectionsPausedNotifier>(false), clock);
    polling.start();
    // Both ticks come while the first request waits at the gate. They are dropped and not queued
    // for later.
    step(clock);
    step(clock);
    EXPECT_EQ(requests, 1);
    gate.advance(5s);
    QCoreApplication::processEvents();
    // The second request comes from this new tick, not from making up for the dropped ones.
    step(clock);
    EXPECT_TRUE(test::spinUntil([&] { return requests == 2; }));
    polling.dispose();
    // The second request still waits at the gate. Releasing it here lets its coroutine end while
    // the locals it refers to exist.
    gate.advance(5s);
    QCoreApplication::processEvents();
}

} // namespace
} // namespace vesk
