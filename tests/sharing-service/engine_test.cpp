/*
 * Drives the sharing engine through configure, cycle and snapshot, with its hooks for saving,
 * finding the network and starting workers replaced by fakes. The hooks record what they are given
 * in the fixture and take their answers from its fields, so a test changes a field and runs the
 * next cycle to see the reaction. Most tests call cycle directly and need no waiting; the last two
 * use threads, because they check cancelling and locking. A Status that converts to true carries
 * an error, so EXPECT_FALSE on configure means that it succeeded.
 */
#include "sharing-service/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vesk::sharing {
namespace {

// A worker whose core can "die" and whose probe answer is chosen by the test.
struct FakeWorker : Worker {
    std::string id;
    // The flags are atomic because some tests run cycles on another thread while the test thread
    // still holds the worker.
    std::atomic<bool> alive { true };
    std::atomic<bool> healthy { true };
    std::atomic<int> stops { 0 };
    std::atomic<bool> slowProbe { false };

    bool probe(std::stop_token stop) override
    {
        if (slowProbe) {
            // Ends only when the cycle's token is cancelled.
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // A cancelled probe counts as failed, whatever alive and healthy say.
            return false;
        }
        return alive && healthy;
    }
    bool running() override { return alive; }
    // Counts its calls, so a test can tell one stop from none or several, and leaves the worker
    // looking dead.
    void stop() override
    {
        ++stops;
        alive = false;
    }
};

// The health domain starts with "dev", the device id that settings() uses. A test that changes the
// id changes the domain of every tunnel with it.
TunnelSpec tunnel(const std::string &id)
{
    TunnelSpec spec;
    spec.id = id;
    spec.host = "vps.example.com";
    spec.port = 443;
    spec.uuid = "3f1c2a9e-5b7d-4e21-9a0c-7d5e3b1f2a6c";
    spec.probeUuid = "9b2e4d6f-1a3c-5e7b-8d9f-0a1b2c3d4e5f";
    spec.publicKey = "Zx8Kp2mN4qR6sT8vW0yA2cE4gI6kM8oQ0sU2wY4aC6e";
    spec.shortId = "ab";
    spec.sni = "www.example.com";
    spec.healthDomain = "dev.health.vesk.invalid";
    return spec;
}

Settings settings(bool enabled = true)
{
    Settings s;
    s.deviceId = "dev";
    s.enabled = enabled;
    s.allowLan = true;
    s.lanNetworks = "192.168.1.7/24 192.168.1.0/24";
    s.servers = { "a", "b" };
    s.tunnels = { tunnel("a"), tunnel("b") };
    return s;
}

class EngineTest : public ::testing::Test {
protected:
    EngineTest()
        : engine(EngineHooks {
            .save = [this](const Settings &s) -> Status {
                // Counted and stored before the result is chosen, so a save that is made to fail
                // is recorded as well.
                ++saves;
                saved = s;
                return saveError;
            },
            .network = [this]() -> Result<Network> {
                if (!network) {
                    return Error { "no physical network" };
                }
                return *network;
            },
            .start = [this](const TunnelSpec &t, const Network &n,
                         const std::vector<std::string> &lan) -> Result<std::shared_ptr<Worker>> {
                // Checked before anything is recorded, so failed starts do not appear in started.
                if (failStarts) {
                    return Error { "cannot start" };
                }
                lastLan = lan;
                lastNetwork = n;
                auto worker = std::make_shared<FakeWorker>();
                worker->id = t.id;
                started.push_back(worker);
                return std::shared_ptr<Worker>(worker);
            },
        })
    { }

    // Searches from the back, because a replaced worker stays in the list under the same id.
    // Returns null when no worker was started for the id.
    std::shared_ptr<FakeWorker> latest(const std::string &id)
    {
        for (auto it = started.rbegin(); it != started.rend(); ++it) {
            if ((*it)->id == id) {
                return *it;
            }
        }
        return nullptr;
    }

    int saves = 0;
    Settings saved;
    // Empty by default, which makes saving succeed.
    Status saveError;
    std::optional<Network> network = Network { "Ethernet", "Ethernet|192.168.1.1|192.168.1.20", true, false };
    bool failStarts = false;
    std::vector<std::string> lastLan;
    Network lastNetwork;
    // Every worker ever started, in order of starting, including stopped and replaced ones. With
    // settings() the first cycle puts "a" at index 0 and "b" at index 1.
    std::vector<std::shared_ptr<FakeWorker>> started;
    // Declared after the fields its hooks use, so that it is built after them and destroyed before
    // them.
    Engine engine;
    // No test requests this stop; it supplies the token for cycles that run to their end.
    std::stop_source stop;
};

TEST_F(EngineTest, CycleStartsProbesAndReportsEveryTunnel)
{
    ASSERT_FALSE(engine.configure(true, settings()));
    EXPECT_EQ(saves, 1);
    EXPECT_TRUE(started.empty()) << "configure starts nothing itself";
    auto snapshot = engine.snapshot();
    EXPECT_TRUE(snapshot.installed && snapshot.configured && snapshot.enabled);
    EXPECT_TRUE(snapshot.nodes.empty());

    engine.cycle(stop.get_token());
    ASSERT_EQ(started.size(), 2u);
    started[1]->healthy = false;
    engine.cycle(stop.get_token());
    snapshot = engine.snapshot();
    EXPECT_EQ(snapshot.interfaceName, "Ethernet");
    EXPECT_EQ(snapshot.nodes, (std::vector<NodeStatus> { { "a", true }, { "b", false } }));
    EXPECT_EQ(started.size(), 2u) << "an unhealthy tunnel is reported, not restarted";
    EXPECT_EQ(lastLan, (std::vector<std::string> { "192.168.1.0/24", "192.168.1.0/24" }));
}

TEST_F(EngineTest, DeadCoreIsReplacedAndProbedInTheSameCycle)
{
    engine.configure(true, settings());
    engine.cycle(stop.get_token());
    auto first = latest("a");
    first->alive = false;
    engine.cycle(stop.get_token());
    // The engine also calls stop on a core that has already died, before it drops the worker.
    EXPECT_EQ(first->stops, 1);
    EXPECT_NE(latest("a"), first);
    EXPECT_EQ(engine.snapshot().nodes[0], (NodeStatus { "a", true }));
    // Two from the first cycle and one replacement; the living "b" is left alone.
    EXPECT_EQ(started.size(), 3u);
}

TEST_F(EngineTest, NewSignatureRestartsEveryTunnel)
{
    engine.configure(true, settings());
    engine.cycle(stop.get_token());
    // The interface name stays the same and only the signature differs, which is enough to replace
    // both workers: 2 + 2 = 4 starts.
    network->signature = "Ethernet|192.168.1.1|192.168.1.21";
    engine.cycle(stop.get_token());
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(started[0]->stops, 1);
    EXPECT_EQ(started[1]->stops, 1);
}

TEST_F(EngineTest, LostNetworkStopsAllAndKeepsTheLastInterface)
{
    engine.configure(true, settings());
    engine.cycle(stop.get_token());
    network.reset();
    engine.cycle(stop.get_token());
    auto snapshot = engine.snapshot();
    EXPECT_EQ(snapshot.error, "No physical network; retrying");
    EXPECT_EQ(snapshot.interfaceName, "Ethernet");
    EXPECT_TRUE(snapshot.nodes.empty());
    EXPECT_FALSE(started[0]->alive);
    // No new configure call follows; the next cycle alone has to recover.
    network = Network { "Wi-Fi", "Wi-Fi|10.0.0.1", true, true };
    engine.cycle(stop.get_token());
    snapshot = engine.snapshot();
    EXPECT_EQ(snapshot.error, "");
    EXPECT_EQ(snapshot.interfaceName, "Wi-Fi");
    EXPECT_EQ(snapshot.nodes.size(), 2u);
}

TEST_F(EngineTest, SameSettingsTwiceChangeNothing)
{
    engine.configure(true, settings());
    engine.cycle(stop.get_token());
    const auto before = engine.snapshot();
    // Equal settings succeed without a second save, and the running workers are not touched.
    EXPECT_FALSE(engine.configure(true, settings()));
    EXPECT_EQ(saves, 1);
    EXPECT_EQ(engine.snapshot(), before);
    EXPECT_TRUE(started[0]->alive);
}

TEST_F(EngineTest, DeviceIdentityIsFixedOnceConfigured)
{
    auto other = settings();
    other.deviceId = "other";
    for (auto &t : other.tunnels) {
        t.healthDomain = "other.health.vesk.invalid";
    }
    ASSERT_FALSE(engine.configure(false, other)) << "an unconfigured engine takes any valid identity";
    EXPECT_EQ(engine.configure(true, settings())->message, "device identity mismatch");
    EXPECT_EQ(engine.snapshot().deviceId, "other");
    // The accepted call passed false as its first argument and was not saved, and the refused one
    // must not reach the save hook either.
    EXPECT_EQ(saves, 0);
}

TEST_F(EngineTest, InvalidSettingsAreRefusedUnchanged)
{
    auto bad = settings();
    bad.lanNetworks = "8.8.8.0/24";
    EXPECT_EQ(engine.configure(true, bad)->message, "only private LAN subnets are allowed");
    EXPECT_FALSE(engine.snapshot().configured);
}

TEST_F(EngineTest, FailedSaveStopsEverythingAndTurnsSharingOff)
{
    engine.configure(true, settings());
    engine.cycle(stop.get_token());
    saveError = Error { "Access is denied." };
    // The settings have to differ from the active ones, since equal ones return before saving and
    // the error would never show.
    auto changed = settings();
    changed.servers.pop_back();
    changed.tunnels.pop_back();
    EXPECT_EQ(engine.configure(true, changed)->message, "Access is denied.");
    auto snapshot = engine.snapshot();
    EXPECT_FALSE(snapshot.enabled);
    EXPECT_EQ(snapshot.error, "Cannot save sharing settings");
    // Still the two servers of the old settings, not the one of the settings that could not be
    // saved.
    EXPECT_EQ(snapshot.servers.size(), 2u) << "the rest of the status stays";
    EXPECT_FALSE(started[0]->alive);
    engine.cycle(stop.get_token());
    EXPECT_EQ(started.size(), 2u) << "cycles do nothing while sharing is off";
}

TEST_F(EngineTest, DisabledSettingsRunNothing)
{
    engine.configure(true, settings(false));
    engine.cycle(stop.get_token());
    EXPECT_TRUE(started.empty());
    EXPECT_TRUE(engine.snapshot().nodes.empty());
}

TEST_F(EngineTest, FailedStartIsOfflineAndRetried)
{
    engine.configure(true, settings());
    failStarts = true;
    engine.cycle(stop.get_token());
    EXPECT_EQ(engine.snapshot().nodes, (std::vector<NodeStatus> { { "a", false }, { "b", false } }));
    failStarts = false;
    engine.cycle(stop.get_token());
    // Just the second cycle's starts are counted here, as the failed ones were not recorded.
    EXPECT_EQ(started.size(), 2u);
}

TEST_F(EngineTest, CancellingTheLoopEndsProbesInFlight)
{
    engine.configure(true, settings());
    engine.cycle(stop.get_token());
    for (auto &worker : started) {
        // Set after a first cycle with quick probes, so the workers already exist and the loop's
        // next cycle gets stuck in them.
        worker->slowProbe = true;
    }
    std::stop_source loop;
    std::jthread runner([&] { runEngine(loop.get_token(), engine, std::chrono::milliseconds(10)); });
    // Gives the loop time to enter a slow probe before it is cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.request_stop();
    runner.join(); // returns only because the probes saw the cancellation
    // Called after the join, so it does not compete with a cycle; it stops the workers and clears
    // the nodes.
    engine.close();
    for (auto &worker : started) {
        EXPECT_FALSE(worker->alive);
    }
    EXPECT_TRUE(engine.snapshot().nodes.empty());
}

TEST_F(EngineTest, StatusWaitsForARunningCycle)
{
    engine.configure(true, settings());
    engine.cycle(stop.get_token());
    started[0]->slowProbe = true;
    std::stop_source cycleStop;
    std::jthread cycle([&] { engine.cycle(cycleStop.get_token()); });
    // Lets the cycle reach the slow probe of "a" first; otherwise the reader could be answered
    // before the cycle begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> answered { false };
    std::jthread reader([&] {
        engine.snapshot();
        answered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Has to stay an EXPECT. An ASSERT would leave the test before request_stop, and the
    // destructor of cycle would then wait forever, because the probe watches cycleStop and not the
    // thread's own token.
    EXPECT_FALSE(answered);
    cycleStop.request_stop();
    reader.join();
    EXPECT_TRUE(answered);
}

} // namespace
} // namespace vesk::sharing
