#pragma once

#include "sharing-service/engine.h"
#include "sharing-service/platform.h"

#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

// The running service between start and stop, shared by the Windows service entry and the Linux foreground run.
namespace vesk::sharing {

class ServiceInstance {
public:
    ServiceInstance() = default;
    ~ServiceInstance();
    ServiceInstance(const ServiceInstance &) = delete;
    ServiceInstance &operator=(const ServiceInstance &) = delete;

    // Job, owner, pipe listener, engine with its hooks, stored settings, engine loop and accept loop. nullopt when
    // running; otherwise the service-specific exit code: 1 job, 2 owner, 3 pipe listener.
    std::optional<int> start();
    // Cancels the engine loop (probes end at once), closes the listener and stops every worker. Idempotent.
    void stop();

private:
    std::stop_source m_stop;
    std::unique_ptr<PipeListener> m_listener;
    std::unique_ptr<Engine> m_engine;
    std::jthread m_engineThread;
    std::jthread m_acceptThread;
    bool m_jobOpen = false;
};

} // namespace vesk::sharing
