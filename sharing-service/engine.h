#pragma once

#include "sharing-service/records.h"
#include "sharing-service/result.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

// The whole state of the running sharing service: accepted settings, reported status and one worker per tunnel.
// Every operation takes the one engine lock; the cycle holds it while it starts workers and waits for probes, so a
// status request during a cycle waits for the cycle to end. The engine reaches the system only through its hooks.
namespace vesk::sharing {

// One running tunnel. probe: the tunnel answered its health check (bounded, ends early when the token stops);
// running: the core process has not exited; stop: ends the tunnel, later calls do nothing. Any thread.
class Worker {
public:
    virtual ~Worker() = default;
    virtual bool probe(std::stop_token stop) = 0;
    virtual bool running() = 0;
    virtual void stop() = 0;
};

struct EngineHooks {
    // Stores accepted settings (the protected state); an error turns sharing off in memory.
    std::function<Status(const Settings &)> save;
    // The physical adapter the tunnels leave through.
    std::function<Result<Network>()> network;
    // Starts one tunnel's worker with the adapter and the allowed LAN subnets.
    std::function<Result<std::shared_ptr<Worker>>(
        const TunnelSpec &, const Network &, const std::vector<std::string> &)>
        start;
};

inline constexpr std::chrono::seconds kEngineInterval { 8 };

class Engine {
public:
    explicit Engine(EngineHooks hooks);
    ~Engine();
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    // Validates and applies settings; `save` stores them through the save hook first. Errors: the validation
    // message, "device identity mismatch", or the save hook's own error.
    Status configure(bool save, const Settings &settings);
    // A copy of the reported status.
    Snapshot snapshot();
    // One pass: pick the network, restart on a new signature or a dead core, start missing workers, probe all.
    void cycle(std::stop_token stop);
    // Stops every worker (in parallel) and forgets them.
    void close();
    // Sets the reported problem (used by the service entry for unreadable stored settings).
    void setError(const std::string &text);

private:
    void stopAllLocked();

    std::mutex m_mutex;
    EngineHooks m_hooks;
    Settings m_settings;
    bool m_configured = false;
    std::string m_signature;
    Snapshot m_status;
    std::map<std::string, std::shared_ptr<Worker>> m_workers;
};

// Runs a cycle at once and then one per tick of `interval` until `stop` is requested; ticks missed while a cycle
// ran are not queued (at most one further cycle follows at once).
void runEngine(std::stop_token stop, Engine &engine, std::chrono::milliseconds interval = kEngineInterval);

} // namespace vesk::sharing
