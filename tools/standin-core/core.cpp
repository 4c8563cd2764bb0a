#include "tools/standin-core/core.h"

#include "tools/standin-core/log.h"
#include "tools/standin-core/termination.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vesk::standin {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Compares path components, not text: "/data/core2/a.yaml" relative to "/data/core" is
// "../core2/a.yaml" and is refused, though a plain prefix test would accept it. The folder itself
// gives "." and is refused too. Links are not resolved here, so callers pass canonical paths.
bool isWithin(const fs::path &path, const fs::path &folder)
{
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// Lays the configured keys over a full set of defaults, so a reply has the usual fields even when
// the configuration names only some of them.
Json runningTunOf(const CoreConfig &config)
{
    Json tun = { { "enable", false }, { "device", "" }, { "stack", "gvisor" }, { "auto-route", false },
        { "auto-detect-interface", false }, { "strict-route", false }, { "mtu", 9000 },
        { "dns-hijack", Json::array() } };
    for (const auto &[key, value] : config.tun.items()) {
        tun[key] = value;
    }
    return tun;
}

void printStreamLimitLines(int count)
{
    for (int i = 0; i < count; ++i) {
        logLine(LogLevel::Warning,
            "[TCP] dial Proxy (match Match/) 127.0.0.1:0 --> standin.invalid:443 error: too many open streams");
    }
}

} // namespace

// The lambda reads m_findProcess at each call, so listeners kept across a reload follow the new
// setting. It captures this, which holds because Core cannot be copied.
Core::Core(Options options, Behaviour behaviour)
    : m_options(std::move(options))
    , m_behaviour(std::move(behaviour))
    , m_outbounds(m_behaviour)
    , m_relayContext { m_outbounds, m_traffic, [this] { return m_findProcess.load(); } }
{ }

// Covers a Core destroyed without run() reaching its end; after a full run the listener list is
// already empty here.
Core::~Core()
{
    stopServices();
}

CoreConfig Core::loadConfigFile(const fs::path &file) const
{
    std::ifstream stream(file, std::ios::binary);
    if (!stream) {
        throw ConfigError("cannot read " + file.string() + ": " + errnoText(errno));
    }
    std::stringstream content;
    content << stream.rdbuf();
    return parseConfig(content.str(), m_behaviour.refusedProxies);
}

int Core::run()
{
    logLine(LogLevel::Info, "Start initial configuration in progress");
    CoreConfig config;
    try {
        config = loadConfigFile(m_options.configFile);
    } catch (const ConfigError &error) {
        logLine(LogLevel::Fatal, std::string("Parse config error: ") + error.what());
        return 1;
    }
    for (const std::string &warning : config.warnings) {
        logLine(LogLevel::Warning, warning);
    }

    // Both scripted times count from here, after parsing. With a ready delay of 500 ms and an exit
    // after 200 ms, the core exits without ever opening a listener.
    const auto startedAt = SteadyClock::now();
    const auto readyAt = startedAt + m_behaviour.readyDelay;
    std::optional<SteadyClock::time_point> exitAt;
    if (m_behaviour.exitAfter) {
        exitAt = startedAt + *m_behaviour.exitAfter;
    }
    std::optional<SteadyClock::time_point> nextStreamLimit;
    bool started = false;
    int exitCode = 0;
    while (true) {
        const auto now = SteadyClock::now();
        // Tested before readiness, so when both are due in the same pass the exit wins.
        if (exitAt && now >= *exitAt) {
            logLine(LogLevel::Fatal, m_behaviour.exitMessage);
            exitCode = m_behaviour.exitCode;
            break;
        }
        if (!started && now >= readyAt) {
            // A failed start may leave some listeners running; leaving the loop by break rather
            // than return lets stopServices() close them.
            if (!startServices(std::move(config))) {
                exitCode = 1;
                break;
            }
            started = true;
            printStreamLimitLines(m_behaviour.streamLimitLines);
            if (m_behaviour.streamLimitLines > 0 && m_behaviour.streamLimitRepeat.count() > 0) {
                nextStreamLimit = now + m_behaviour.streamLimitRepeat;
            }
        }
        if (nextStreamLimit && now >= *nextStreamLimit) {
            printStreamLimitLines(m_behaviour.streamLimitLines);
            *nextStreamLimit = now + m_behaviour.streamLimitRepeat;
        }
        // The wait ends at the earliest time still pending. Once started, readyAt is left out: it
        // lies in the past and would otherwise stay the earliest deadline, turning the loop into a
        // busy one.
        std::optional<SteadyClock::time_point> deadline = exitAt;
        for (const auto &candidate : { started ? std::nullopt : std::optional(readyAt), nextStreamLimit }) {
            if (candidate && (!deadline || *candidate < *deadline)) {
                deadline = candidate;
            }
        }
        if (const auto request = waitForStopRequest(deadline)) {
            logLine(LogLevel::Info, "received signal " + *request + ", shutting down");
            break;
        }
    }
    stopServices();
    return exitCode;
}

bool Core::simulatedBindError(const std::string &which) const
{
    return !m_behaviour.bindError.empty() && m_behaviour.bindError == which;
}

bool Core::startServices(CoreConfig config)
{
    // Held for the whole start, so a reload requested as soon as the controller answers waits
    // until the initial configuration is in place.
    std::lock_guard reloadLock(m_reloadMutex);
    m_outbounds.load(config);
    m_findProcess = config.findProcess;
    applyTun(config);
    if (!applyInbounds(config, true)) {
        return false;
    }
    // Copied out because config is moved into m_config before the address is used. That move comes
    // before the controller starts, so its first request already sees the loaded secret and
    // values.
    const std::optional<HostPort> controllerAddress = config.controller;
    {
        std::lock_guard lock(m_stateMutex);
        m_config = std::move(config);
    }
    if (controllerAddress) {
        m_controller = std::make_unique<Controller>(*this);
        // A simulated error skips the real bind and reports the address as in use, so the port
        // stays untouched.
        const int error = simulatedBindError("controller") ? EADDRINUSE : m_controller->bind(*controllerAddress);
        if (error != 0) {
            logLine(LogLevel::Error,
                "External controller listen error: listen tcp "
                    + joinHostPort(controllerAddress->host, controllerAddress->port) + ": bind: " + errnoText(error));
            return false;
        }
        m_controller->start();
        logLine(LogLevel::Info,
            "RESTful API listening at: " + joinHostPort(controllerAddress->host, controllerAddress->port));
    }
    logLine(LogLevel::Info, "Initial configuration complete");
    return true;
}

// The signal is set and the controller stopped before the reload mutex is taken: a reload already
// under way can finish and release it, and one that gets the mutex later sees the signal and gives
// up.
void Core::stopServices()
{
    m_stopping.trigger();
    if (m_controller) {
        m_controller->stop();
    }
    std::lock_guard reloadLock(m_reloadMutex);
    for (auto &inbound : m_inbounds) {
        inbound->stop();
    }
    m_inbounds.clear();
}

void Core::applyTun(const CoreConfig &config)
{
    Json running = runningTunOf(config);
    if (config.tunRequested) {
        if (m_behaviour.tunError) {
            logLine(LogLevel::Error, "Start TUN listening error: " + *m_behaviour.tunError);
            // The reported state differs from the configured one here: TUN was asked for, but
            // replies show it disabled.
            running["enable"] = false;
        } else {
            const std::string device = running["device"].is_string() ? running["device"].get<std::string>() : "";
            logLine(LogLevel::Info, "[TUN] Tun adapter listening at: " + device + " (stand-in: no device is created)");
        }
    }
    std::lock_guard lock(m_stateMutex);
    m_runningTun = std::move(running);
}

// Listeners whose settings are unchanged keep running with their connections. The others are
// stopped before new ones are bound, so a listener with changed settings can take the same port
// again. Called with m_reloadMutex held.
bool Core::applyInbounds(const CoreConfig &config, bool initial)
{
    std::vector<std::unique_ptr<InboundListener>> kept;
    for (auto &inbound : m_inbounds) {
        const bool wanted
            = std::find(config.inbounds.begin(), config.inbounds.end(), inbound->settings()) != config.inbounds.end();
        if (wanted) {
            kept.push_back(std::move(inbound));
        } else {
            inbound->stop();
        }
    }
    m_inbounds.clear();
    bool ok = true;
    for (const InboundSettings &settings : config.inbounds) {
        // Also skips an entry that repeats one already started in this loop, which would otherwise
        // collide with it on the port.
        const bool running
            = std::any_of(kept.begin(), kept.end(), [&](const auto &l) { return l->settings() == settings; });
        if (running) {
            continue;
        }
        auto listener = std::make_unique<InboundListener>(settings, m_relayContext);
        const bool simulated = simulatedBindError(settings.name.empty() ? std::string("mixed") : settings.name);
        const int error = simulated ? EADDRINUSE : listener->bind();
        if (error != 0) {
            logLine(LogLevel::Error,
                "Start " + listener->label() + " server error: listen tcp " + joinHostPort(settings.host, settings.port)
                    + ": bind: " + errnoText(error));
            ok = false;
            // The first failure ends an initial start, while a reload goes on to the remaining
            // entries. The listeners started so far are still stored below, so they remain owned
            // and can be stopped.
            if (initial) {
                break;
            }
            continue;
        }
        listener->start();
        logLine(
            LogLevel::Info, listener->label() + " proxy listening at: " + joinHostPort(settings.host, settings.port));
        kept.push_back(std::move(listener));
    }
    m_inbounds = std::move(kept);
    return ok;
}

std::string Core::secret() const
{
    std::lock_guard lock(m_stateMutex);
    return m_config.secret;
}

Json Core::runningConfigJson() const
{
    std::lock_guard lock(m_stateMutex);
    Json json = Json::object();
    json["port"] = 0;
    json["socks-port"] = 0;
    json["redir-port"] = 0;
    json["tproxy-port"] = 0;
    json["mixed-port"] = m_config.mixedPort;
    json["allow-lan"] = m_config.allowLan;
    json["bind-address"] = m_config.bindAddress;
    json["mode"] = m_config.mode;
    json["log-level"] = m_config.logLevel;
    json["ipv6"] = m_config.ipv6;
    // Taken from the running TUN values, not from the configuration, so a scripted TUN error shows
    // up here.
    json["tun"] = m_runningTun;
    return json;
}

Json Core::rulesJson() const
{
    std::lock_guard lock(m_stateMutex);
    Json rules = Json::array();
    for (const RuleEntry &rule : m_config.rules) {
        rules.push_back({ { "type", ruleTypeName(rule.type) }, { "payload", rule.payload }, { "proxy", rule.target },
            { "size", -1 } });
    }
    return Json { { "rules", std::move(rules) } };
}

// Parses before touching any running state, so a bad file leaves the old configuration in force.
// The controller is not rebound, but a changed secret applies at once because secret() reads
// m_config.
std::optional<std::string> Core::reload(const std::string &path)
{
    if (m_stopping.isSet()) {
        return std::string("the core is stopping");
    }
    fs::path file = m_options.configFile;
    if (!path.empty()) {
        // Only files of this core's own folder may be loaded: the controller must not become a way to read
        // arbitrary files.
        fs::path candidate(path);
        if (candidate.is_relative()) {
            candidate = m_options.homeDir / candidate;
        }
        std::error_code error;
        // Links are resolved before the comparison; a link inside the home directory that points
        // elsewhere is thus judged by its target.
        const fs::path resolved = fs::weakly_canonical(candidate, error);
        const fs::path home = fs::weakly_canonical(m_options.homeDir, error);
        const fs::path own = fs::weakly_canonical(m_options.configFile, error);
        if (resolved != own && !isWithin(resolved, home)) {
            return "path " + path + " is not inside the home directory " + m_options.homeDir.string();
        }
        file = resolved;
    }
    CoreConfig config;
    try {
        config = loadConfigFile(file);
    } catch (const ConfigError &error) {
        logLine(LogLevel::Error, std::string("Reload config error: ") + error.what());
        return std::string(error.what());
    }
    for (const std::string &warning : config.warnings) {
        logLine(LogLevel::Warning, warning);
    }

    std::lock_guard reloadLock(m_reloadMutex);
    // Checked again because the stop may have come during parsing or the wait for the mutex. Going
    // on would open listeners after stopServices() had emptied the list.
    if (m_stopping.isSet()) {
        return std::string("the core is stopping");
    }
    Json previousTun;
    {
        std::lock_guard lock(m_stateMutex);
        previousTun = m_config.tun;
    }
    m_outbounds.load(config);
    m_findProcess = config.findProcess;
    // Compares configured values, not running ones, so a reload with the same TUN section does not
    // repeat its log line or error.
    if (config.tun != previousTun) {
        applyTun(config);
    }
    // A listener that cannot bind after a reload is reported and left out, as a running core does.
    applyInbounds(config, false);
    {
        std::lock_guard lock(m_stateMutex);
        m_config = std::move(config);
    }
    logLine(LogLevel::Info, "Configuration reloaded from " + file.string());
    return std::nullopt;
}

} // namespace vesk::standin
