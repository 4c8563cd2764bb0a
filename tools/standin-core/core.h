#pragma once

// The stand-in proxy core: reads the configuration given with -d/-f, opens its listeners and controller, prints
// the readiness and error lines a core prints, and runs until SIGTERM/SIGINT/SIGHUP or a scripted exit
// (Behaviour). The public operations below serve the controller and may be called from its threads.

#include "tools/standin-core/behaviour.h"
#include "tools/standin-core/config.h"
#include "tools/standin-core/controller.h"
#include "tools/standin-core/inbound_listener.h"
#include "tools/standin-core/outbounds.h"
#include "tools/standin-core/stop_signal.h"
#include "tools/standin-core/traffic_book.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vesk::standin {

struct Options {
    std::filesystem::path homeDir; // -d: working folder; reload paths must lie inside it
    std::filesystem::path configFile; // -f: the configuration file
};

class Core {
public:
    Core(Options options, Behaviour behaviour);
    ~Core();
    Core(const Core &) = delete;
    Core &operator=(const Core &) = delete;

    // Runs on the calling thread; returns the process exit code. The signals SIGTERM, SIGINT and SIGHUP must be
    // blocked in every thread before the call.
    int run();

    std::string secret() const;
    // The GET /configs reply.
    Json runningConfigJson() const;
    // The GET /rules reply.
    Json rulesJson() const;
    // Reads the configuration again (`path` empty: the -f file); the error text on failure, nothing changed then.
    std::optional<std::string> reload(const std::string &path);

    Outbounds &outbounds() { return m_outbounds; }
    TrafficBook &traffic() { return m_traffic; }
    const Behaviour &behaviour() const { return m_behaviour; }
    StopSignal &stopping() { return m_stopping; }

private:
    CoreConfig loadConfigFile(const std::filesystem::path &file) const;
    bool startServices(CoreConfig config);
    void stopServices();
    void applyTun(const CoreConfig &config);
    bool applyInbounds(const CoreConfig &config, bool initial);
    bool simulatedBindError(const std::string &which) const;

    const Options m_options;
    const Behaviour m_behaviour;
    StopSignal m_stopping;
    Outbounds m_outbounds;
    TrafficBook m_traffic;
    std::atomic<bool> m_findProcess { true };
    RelayContext m_relayContext;

    mutable std::mutex m_stateMutex; // guards the running values below
    CoreConfig m_config;
    Json m_runningTun;

    std::mutex m_reloadMutex; // one reload at a time; guards the listener list
    std::vector<std::unique_ptr<InboundListener>> m_inbounds;
    std::unique_ptr<Controller> m_controller;
};

} // namespace vesk::standin
