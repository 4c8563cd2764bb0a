/*
 * Builds the service's parts in order of need, namely the job, the listener and the engine with
 * its stored settings, then runs the engine and the accept loop on a thread each. A failed start()
 * returns a non-zero code early, and stop() takes down whatever exists.
 */
#include "sharing-service/service_instance.h"

#include "sharing-service/process_job.h"
#include "sharing-service/tunnel_worker.h"

namespace vesk::sharing {

ServiceInstance::~ServiceInstance()
{
    stop();
}

std::optional<int> ServiceInstance::start()
{
    if (initJob()) {
        return 1;
    }
    m_jobOpen = true;
    auto owner = ownerSid();
    if (!owner) {
        return 2;
    }
    auto listener = createPipeListener(*owner);
    if (!listener) {
        return 3;
    }
    m_listener = std::move(*listener);
    const std::string core = corePath();
    m_engine = std::make_unique<Engine>(EngineHooks {
        .save = saveSettings,
        .network = physicalNetwork,
        .start = [core](const TunnelSpec &tunnel, const Network &network,
                     const std::vector<std::string> &lan) { return startWorker(core, network, lan, tunnel); },
    });
    // Settings that cannot be read or are refused do not end the start; the engine carries the
    // error instead.
    if (auto stored = loadSettings(); !stored) {
        m_engine->setError("Cannot read stored sharing settings");
    } else if (*stored && m_engine->configure(false, **stored)) {
        m_engine->setError("Invalid stored sharing settings");
    }
    m_engineThread = std::jthread([this, stop = m_stop.get_token()] { runEngine(stop, *m_engine, engineInterval()); });
    m_acceptThread = std::jthread([this, owner = *owner] { acceptLoop(*m_listener, *m_engine, owner); });
    return std::nullopt;
}

void ServiceInstance::stop()
{
    // The stop request and the listener's close() come before the joins, which would otherwise
    // keep waiting; the engine is closed only once both threads have ended.
    m_stop.request_stop();
    if (m_listener) {
        m_listener->close();
    }
    if (m_engineThread.joinable()) {
        m_engineThread.join();
    }
    if (m_acceptThread.joinable()) {
        m_acceptThread.join();
    }
    if (m_engine) {
        m_engine->close();
    }
    m_listener.reset();
    if (m_jobOpen) {
        closeJob();
        m_jobOpen = false;
    }
}

} // namespace vesk::sharing
