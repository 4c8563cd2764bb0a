/*
 * Keeps a worker running for the configured tunnels and reports which of them answer their probe.
 * configure() replaces the settings and stops the old workers but starts none; the next cycle()
 * does that, and runEngine() supplies the cycles. Settings, workers and status change under one
 * mutex, so snapshot() copies a consistent state. End the cycles before calling close(), since a
 * later cycle would start workers again.
 */
#include "sharing-service/engine.h"

#include <condition_variable>
#include <thread>

namespace vesk::sharing {

Engine::Engine(EngineHooks hooks)
    : m_hooks(std::move(hooks))
{
    m_status.installed = true;
}

Engine::~Engine()
{
    close();
}

Status Engine::configure(bool save, const Settings &settings)
{
    if (auto invalid = settings.validate()) {
        return invalid;
    }
    std::lock_guard lock(m_mutex);
    // The first accepted settings fix the device id for the life of this engine, as m_configured
    // is not reset.
    if (m_configured && settings.deviceId != m_settings.deviceId) {
        return fail("device identity mismatch");
    }
    // Unchanged settings return early, so sending them again does not interrupt running tunnels.
    if (m_configured && settings == m_settings) {
        return std::nullopt;
    }
    if (save && m_hooks.save) {
        if (auto failed = m_hooks.save(settings)) {
            stopAllLocked();
            // Turning the flag off keeps cycle() idle. It also makes a retry with the same enabled
            // settings differ from m_settings, so the retry reaches the save hook again.
            m_settings.enabled = false;
            m_status.enabled = false;
            m_status.error = "Cannot save sharing settings";
            return failed;
        }
    }
    stopAllLocked();
    m_settings = settings;
    m_configured = true;
    Snapshot status;
    status.installed = true;
    status.configured = true;
    status.deviceId = settings.deviceId;
    status.enabled = settings.enabled;
    status.allowLan = settings.allowLan;
    status.lanNetworks = settings.lanNetworks;
    status.servers = settings.servers;
    m_status = std::move(status);
    return std::nullopt;
}

Snapshot Engine::snapshot()
{
    std::lock_guard lock(m_mutex);
    return m_status;
}

void Engine::setError(const std::string &text)
{
    std::lock_guard lock(m_mutex);
    m_status.error = text;
}

void Engine::cycle(std::stop_token stop)
{
    std::lock_guard lock(m_mutex);
    if (stop.stop_requested() || !m_configured || !m_settings.enabled) {
        return;
    }
    auto network = m_hooks.network ? m_hooks.network() : Result<Network>(Error { "no physical network" });
    if (!network) {
        stopAllLocked();
        m_status.error = "No physical network; retrying";
        return;
    }
    // Workers were started with the old adapter, so a changed signature restarts them all. After a
    // lost network the signature is kept, but the workers are already gone and start afresh below.
    if (network->signature != m_signature) {
        stopAllLocked();
        m_signature = network->signature;
    }
    m_status.interfaceName = network->name;
    m_status.error.clear();
    auto lan = allowedNetworks(m_settings);
    const std::vector<std::string> lanList = lan ? *lan : std::vector<std::string> {};

    // Sized once up front: the probe threads hold references to the elements, which a growing
    // vector would invalidate.
    std::vector<NodeStatus> nodes(m_settings.tunnels.size());
    std::vector<std::jthread> probes;
    for (std::size_t i = 0; i < m_settings.tunnels.size(); ++i) {
        const auto &tunnel = m_settings.tunnels[i];
        auto found = m_workers.find(tunnel.id);
        if (found != m_workers.end() && !found->second->running()) {
            found->second->stop();
            m_workers.erase(found);
            found = m_workers.end();
        }
        if (found == m_workers.end() && m_hooks.start) {
            // A failed start leaves the tunnel without a worker this cycle; the next cycle tries again.
            if (auto worker = m_hooks.start(tunnel, *network, lanList)) {
                found = m_workers.emplace(tunnel.id, std::move(*worker)).first;
            }
        }
        nodes[i].id = tunnel.id;
        if (found != m_workers.end()) {
            probes.emplace_back(
                [worker = found->second, &node = nodes[i], stop] { node.online = worker->probe(stop); });
        }
    }
    // The lambdas take no token of their own and use the cycle's, so the stop request made by the
    // jthread destructor does not cut a probe short. The join must come before nodes is moved.
    probes.clear(); // joins every probe
    m_status.nodes = std::move(nodes);
}

void Engine::stopAllLocked()
{
    {
        // The threads hold their own pointers, so clearing the map is fine while they run. The
        // inner block ends by joining them, which means the workers have stopped when this method
        // returns.
        std::vector<std::jthread> stops;
        for (auto &entry : m_workers) {
            stops.emplace_back([worker = entry.second] { worker->stop(); });
        }
        m_workers.clear();
    }
    m_status.nodes.clear();
}

void Engine::close()
{
    std::lock_guard lock(m_mutex);
    stopAllLocked();
}

void runEngine(std::stop_token stop, Engine &engine, std::chrono::milliseconds interval)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
        engine.cycle(stop);
        next += interval;
        const auto now = std::chrono::steady_clock::now();
        // With an interval of 8 s, a first cycle lasting 20 s leaves next at 8, which becomes 20.
        // The following cycle runs at once, and if it takes 1 s the one after starts at 28.
        if (next <= now) {
            // The cycle outlasted its ticks: one further cycle at once, then back on the interval.
            next = now;
            continue;
        }
        std::unique_lock lock(mutex);
        // The predicate stays false, so a spurious wake-up goes back to waiting until the tick or
        // a stop request.
        wake.wait_until(lock, stop, next, [] { return false; });
    }
}

} // namespace vesk::sharing
