/*
 * Runs the core's connection from start to stop: it launches the process, waits until listeners
 * and controller answer, sets the network guard and publishes state and traffic. The operations
 * are coroutines that can overlap, so start, stop and hot updates take a new generation token and
 * compare it after waits to learn whether they still own the connection. The health monitor is
 * stopped before the core or its configuration is changed and started again once the connection
 * stands. A system proxy clean-up that failed is remembered and tried again by a timer and when
 * the connection settles.
 */
#include "client/core/mihomo/mihomo_bridge.h"

#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/node_probe_url.h"
#include "client/core/mihomo/process_rule_merge.h"
#include "client/core/mihomo/state/core_checks.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/shared/json_text.h"

#include <QPointer>

namespace vesk {

namespace {

const QString kConnection = QStringLiteral("connection");

// A missing "enable", or one that is not a boolean, counts as off.
bool tunWanted(const Json &requested)
{
    const auto enable = requested.find("enable");
    return enable != requested.end() && enable->is_boolean() && enable->get<bool>();
}

QString tunDevice(const Json &requested)
{
    const auto device = requested.find("device");
    return device != requested.end() && device->is_string() ? fromUtf8(device->get<std::string>())
                                                            : QStringLiteral("Vesk");
}

// A readiness verdict: raised as it is, never counted as a round's passing error.
class ReadinessFailure : public MihomoStartException {
public:
    using MihomoStartException::MihomoStartException;
};

// Raised inside a start that a stop or a newer start overtook; it never leaves start().
struct OvertakenStart { };

QString notFoundMessage()
{
    return QStringLiteral("未找到 Mihomo 内核。请重新安装完整桌面包。");
}

} // namespace

// Unreadable text and a configuration without a "tun" map both give an empty object, which
// tunWanted() reads as off.
Json requestedTun(const QString &config)
{
    const std::optional<Json> parsed = tryParseJsonText(toUtf8(config));
    if (parsed && parsed->is_object() && parsed->contains("tun") && (*parsed)["tun"].is_object()) {
        return (*parsed)["tun"];
    }
    return Json::object();
}

// The initialisers after m_options read from it, since the parameter has been moved from by then;
// m_options must stay declared ahead of them. The messenger is dereferenced here and must not be
// null.
MihomoBridge::MihomoBridge(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_api(m_options.api)
    , m_tunGuard(*m_options.messenger)
{
    MihomoProcessRuntime::Options runtime;
    runtime.log = m_options.log;
    runtime.messenger = m_options.messenger;
    runtime.findExecutable = m_options.findExecutable;
    runtime.workingFolder = m_options.workingFolder;
    runtime.prepareFolder = m_options.prepareFolder;
    m_runtime = std::make_unique<MihomoProcessRuntime>(std::move(runtime));
    // Queued: the check and its repair run after the process's own signal has returned.
    connect(
        m_runtime.get(), &MihomoProcessRuntime::exitedUnexpectedly, this,
        [this](qint64 pid, int) { onCoreExited(pid); }, Qt::QueuedConnection);
    if (!m_options.clock) {
        m_options.clock = &systemClock();
    }
    // Falls back to the clock chosen just above, so this has to come after that default is set.
    if (!m_options.healthClock) {
        m_options.healthClock = m_options.clock;
    }
    // Only the interval is set here; noteProxyCleanup() starts the timer after a failure.
    m_proxyCleanupTimer.setInterval(m_options.proxyCleanupRetryInterval);
    connect(&m_proxyCleanupTimer, &QTimer::timeout, this, [this] { retryProxyCleanup(); });
}

MihomoBridge::~MihomoBridge()
{
    stopTrafficStream();
}

bool MihomoBridge::killSwitchEnabled() const
{
    // Without a callback the kill switch counts as off.
    return m_options.killSwitchEnabled && m_options.killSwitchEnabled();
}

void MihomoBridge::setState(MihomoState state)
{
    const MihomoState &current = m_state.value();
    // A change of other fields, such as the version, writes no log line.
    if (current.status() != state.status() || current.errorMessage() != state.errorMessage()) {
        QString line = mihomoStatusName(current.status()) + QStringLiteral(" -> ") + mihomoStatusName(state.status());
        if (state.errorMessage()) {
            line += QStringLiteral(": ") + *state.errorMessage();
        }
        const QString level = state.status() == MihomoStatus::error ? QStringLiteral("ERROR")
            : state.status() == MihomoStatus::recovering            ? QStringLiteral("WARNING")
                                                                    : QStringLiteral("INFO");
        if (m_options.log) {
            m_options.log(level, kConnection, line);
        }
    }
    // Both flags are worked out before set(): afterwards `state` has been moved from and `current`
    // may already show the new value.
    const bool settled = state.status() == MihomoStatus::disconnected || state.status() == MihomoStatus::error;
    const bool changed = current.status() != state.status();
    m_state.set(std::move(state));
    if (changed && settled && m_proxyCleanupPending) {
        // Queued: the clean-up runs after the operation that changed the state has finished its step.
        QTimer::singleShot(0, this, [this] { retryProxyCleanup(); });
    }
}

void MihomoBridge::noteProxyCleanup(const std::exception_ptr &failure)
{
    // A null failure means that no clean-up is due any more, either because one succeeded or
    // because a new start makes it pointless.
    if (!failure) {
        m_proxyCleanupPending = false;
        m_proxyCleanupFailure.clear();
        m_proxyCleanupTimer.stop();
        return;
    }
    m_proxyCleanupPending = true;
    m_proxyCleanupFailure = errorText(failure);
    // A running timer is left alone, so repeated failures do not keep pushing the next attempt
    // back.
    if (!m_disposed && !m_proxyCleanupTimer.isActive()) {
        m_proxyCleanupTimer.start();
    }
}

void MihomoBridge::retryProxyCleanup()
{
    // The timer and the queued call from setState() can both arrive here; the running flag keeps
    // two clean-ups from overlapping.
    if (!m_proxyCleanupPending || m_proxyCleanupRunning || m_disposed || !m_options.disableSystemProxy) {
        return;
    }
    QCoro::Task<> retrying = runProxyCleanupRetry();
    Q_UNUSED(retrying) // runs on by itself and reports through the log
}

QCoro::Task<> MihomoBridge::runProxyCleanupRetry()
{
    QPointer<MihomoBridge> self(this);
    // Takes the current token instead of a new one: a retry must notice a start or stop, not
    // overtake it.
    const Generation::Token token = m_generation.current();
    m_proxyCleanupRunning = true;
    std::exception_ptr failure;
    try {
        co_await m_options.disableSystemProxy();
    } catch (...) {
        failure = std::current_exception();
    }
    // The bridge may have been destroyed during the wait, so no member may be touched before this
    // test.
    if (!self) {
        co_return;
    }
    m_proxyCleanupRunning = false;
    if (!m_generation.isCurrent(token) || !m_proxyCleanupPending) {
        co_return; // a start took the system proxy over meanwhile, or a stop cleaned it up
    }
    if (failure) {
        // The same failure again is not logged again: the timer may run for as long as the disk stays full.
        if (const QString text = errorText(failure); text != m_proxyCleanupFailure) {
            recordHealth(QStringLiteral("System proxy cleanup failed: ") + text);
            m_proxyCleanupFailure = text;
        }
        // The clean-up stays pending and the timer keeps running, so another attempt follows.
        co_return;
    }
    noteProxyCleanup(nullptr);
    if (m_options.log) {
        m_options.log(QStringLiteral("INFO"), kConnection, QStringLiteral("System proxy restored on a later attempt"));
    }
}

void MihomoBridge::recordHealth(const QString &text)
{
    if (m_options.log) {
        m_options.log(QStringLiteral("WARNING"), kConnection, text);
    }
}

QCoro::Task<> MihomoBridge::stopHealth()
{
    // The local copy keeps the monitor alive until its stop has finished, even if the bridge lets
    // go of it meanwhile.
    if (std::shared_ptr<BridgeHealthMonitor> monitor = m_health) {
        co_await monitor->stop();
    }
}

void MihomoBridge::startHealth()
{
    if (m_disposed) {
        return;
    }
    if (!m_health) {
        m_health = makeHealthMonitor();
    }
    m_health->start();
    if (m_currentConfig && !m_runtime->isRunning()) {
        checkHealthAtOnce(); // the core ended while the monitor was stopped
    }
}

void MihomoBridge::checkHealthAtOnce()
{
    if (std::shared_ptr<BridgeHealthMonitor> monitor = m_health) {
        QCoro::Task<> checking = monitor->checkAtOnce();
        Q_UNUSED(checking) // runs on by itself; the monitor reports through its hooks
    }
}

void MihomoBridge::onCoreExited(qint64 pid)
{
    const MihomoStatus status = m_state.value().status();
    // The signal is queued and may arrive after another core was launched. Comparing the process
    // id drops such a late report instead of blaming the new core.
    if (m_disposed || !m_currentConfig || (status != MihomoStatus::connected && status != MihomoStatus::recovering)
        || m_runtime->processId() != pid || m_runtime->isRunning()) {
        return; // not a running connection's core: a start or a stop deals with it
    }
    // Recorded before the check is started, so that recentCoreExits() already counts this exit
    // when the check runs.
    m_coreExits.push_back(healthNow());
    // Waiting for the next period would leave the system proxy pointing at a dead port until then.
    checkHealthAtOnce();
}

int MihomoBridge::recentCoreExits()
{
    // With a window of 60 s at 12:01:00, an exit at 12:00:00 is dropped and one at 12:00:01 still
    // counts. Exits are appended as they happen, so the oldest is at the front.
    const QDateTime since = healthNow().addMSecs(-m_options.coreExitWindow.count());
    while (!m_coreExits.empty() && m_coreExits.front() <= since) {
        m_coreExits.pop_front();
    }
    return static_cast<int>(m_coreExits.size());
}

QCoro::Task<> MihomoBridge::sleep()
{
    co_await m_options.clock->sleep(m_options.readinessInterval);
}

void MihomoBridge::setSelection(const QString &group, const QString &member)
{
    // A known group keeps its place and a new one goes to the end, so the order in which groups
    // were first chosen is preserved.
    for (auto &[name, selected] : m_selections) {
        if (name == group) {
            selected = member;
            return;
        }
    }
    m_selections.emplace_back(group, member);
}

QCoro::Task<> MihomoBridge::start(QString config, TakenAddressHandler onTakenAddress)
{
    QPointer<MihomoBridge> self(this);
    // From here on, operations that hold an older token find themselves overtaken at their next
    // check.
    const Generation::Token token = m_generation.next();
    // After every wait: still this bridge, and no stop or newer start came in.
    const auto ensureCurrent = [self, token] {
        // The pointer is tested first because the generation belongs to the bridge, which may be
        // gone.
        if (!self || !self->m_generation.isCurrent(token)) {
            throw OvertakenStart {};
        }
    };
    // The error is carried out of the handler in a variable because co_await is not allowed inside
    // a catch block, and the clean-up below has to wait. The same pattern recurs in the other
    // operations.
    std::exception_ptr failure;
    try {
        // This connection sets the system proxy anew: an earlier clean-up is no longer due.
        noteProxyCleanup(nullptr);
        // The monitor has to rest first, or it could act on a core that is about to be replaced.
        co_await stopHealth();
        ensureCurrent();
        // Selections, exit path and core exits belong to the previous connection and would
        // otherwise be counted towards this one.
        m_selections.clear();
        m_egress.reset();
        m_coreExits.clear();
        setState(m_state.value().copyWith({ .status = MihomoStatus::connecting, .clearError = true }));

        if (killSwitchEnabled()) {
            // A missing core is the clearer report, and the block would protect nothing.
            const std::optional<QString> executable = m_runtime->resolveExecutable();
            if (!executable) {
                throw MihomoUnavailableException(notFoundMessage());
            }
            // N.B. GCC 12 destroys temporaries of a co_await expression twice: arguments are named first.
            const QString corePath = *executable;
            const QString noDevice;
            // Raised before the old core is stopped and the new one runs, so the switch between
            // them is covered. No TUN device is named yet; syncTunGuard() repeats the call with it
            // once the core is ready.
            const std::optional<QString> said = co_await m_tunGuard.protectAll(corePath, noDevice);
            ensureCurrent();
            logGuardReply(QStringLiteral("Kill switch block: "), said);
            m_guardBlocking = true;
        }
        if (m_runtime->isRunning()) {
            co_await m_runtime->stop();
            ensureCurrent();
        }
        co_await m_runtime->start(config);
        ensureCurrent();
        QString version;
        // Every pass after the first runs the core on a replaced port. With a limit of N retries
        // the core is launched at most N + 1 times.
        for (int retries = 0;; ++retries) {
            std::exception_ptr notReady;
            try {
                version = co_await waitUntilReady(config);
            } catch (const ReadinessFailure &) {
                // Only a readiness verdict may lead to another port; other errors, including being
                // overtaken, go straight to the outer handler.
                notReady = std::current_exception();
            }
            ensureCurrent();
            if (!notReady) {
                break;
            }
            const std::optional<QString> taken = coreListenerTakenAddress(m_runtime->recentLogs());
            // An address the handler does not recognise as its own pick was set elsewhere, and
            // changing it silently would be wrong, so the original verdict is raised.
            if (!taken || !onTakenAddress || !onTakenAddress.picked(*taken)) {
                std::rethrow_exception(notReady);
            }
            if (retries >= kTakenAddressRetries) {
                // Each port drawn for this start was taken before the core could listen on it: no other program
                // the user could close is to blame.
                throw MihomoStartException(
                    AppI18n::pickCurrent(QStringLiteral("Vesk could not find a free local port. Please retry."),
                        QStringLiteral("Vesk 未能找到空闲的本地端口，请重试。")));
            }
            const QString next = onTakenAddress.replace(*taken);
            if (m_options.log) {
                m_options.log(QStringLiteral("INFO"), kConnection,
                    QStringLiteral("Port %1 was taken before the core could listen on it; starting the core on "
                                   "another port")
                        .arg(*taken));
            }
            // The core may still be running with its other listeners open, so it is stopped before
            // the next launch.
            co_await m_runtime->stop();
            ensureCurrent();
            // The later steps must see the text the core really runs with: the next readiness
            // check, the guard and the stored configuration all read `config`.
            config = next;
            co_await m_runtime->start(config);
            ensureCurrent();
        }
        // Done before the connection is reported: if the protection cannot be set up, the start
        // fails instead of showing a connected state without it.
        co_await syncTunGuard(config);
        ensureCurrent();
        // Set before startHealth(), which looks at it to tell whether a core should be running.
        m_currentConfig = config;
        setState(m_state.value().copyWith({ .status = MihomoStatus::connected,
            .connectedSince = QDateTime::currentDateTime(),
            .version = version,
            .tunEnabled = tunWanted(requestedTun(config)) }));
        startTrafficStream();
        startHealth();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !failure) {
        co_return;
    }
    if (!m_generation.isCurrent(token)) {
        // A stop or a newer start that began meanwhile owns the state now: nothing of this run is published.
        co_await undoOvertakenStart();
        if (!self) {
            co_return;
        }
        // Whatever this run ran into, it ended because another operation took over the core.
        std::optional<QString> cause;
        // Being overtaken or stopped is what the cancellation already says, so these two leave the
        // cause empty. Any other error is passed along as the cause.
        try {
            std::rethrow_exception(failure);
        } catch (const OvertakenStart &) {
        } catch (const MihomoStartStoppedException &) {
        } catch (...) {
            cause = errorText(std::current_exception());
        }
        throw MihomoStartException(QStringLiteral("Mihomo 启动已取消"), cause);
    }
    // The clean-up comes first and publishes the error state; the caller then gets the original
    // error.
    co_await configurationFailed(failure);
    std::rethrow_exception(failure);
}

QCoro::Task<> MihomoBridge::undoOvertakenStart()
{
    // After a start and a stop, the latest token is the stop's and the work is undone here. After
    // a start, a stop and a second start, it belongs to the second start and nothing is touched.
    if (m_generation.current() != m_stopGeneration) {
        co_return; // a newer start replaces the core itself
    }
    // The stop may have run its clean-up before this start launched the core or raised the guard.
    QPointer<MihomoBridge> self(this);
    const Generation::Token token = m_generation.current();
    // Errors are dropped here and below, since the caller reports the cancellation in either case.
    try {
        co_await m_runtime->stop();
    } catch (...) { }
    // Checked again after the wait: a start that came in meanwhile may have raised the guard for
    // itself, and it must not be lifted.
    if (!self || !m_generation.isCurrent(token)) {
        co_return;
    }
    try {
        co_await m_tunGuard.disable();
    } catch (...) { }
    if (self && m_generation.isCurrent(token)) {
        m_guardBlocking = false;
    }
}

// Repeats rounds that go from the cheapest evidence to the dearest: the core's log, the process,
// the listening ports, then the controller's answers. Fatal findings end the wait at once as
// ReadinessFailure, passing ones are kept in lastError for the final message. Returns the core's
// version.
QCoro::Task<QString> MihomoBridge::waitUntilReady(QString config)
{
    QPointer<MihomoBridge> self(this);
    const Json requested = requestedTun(config);
    const bool wantsTun = tunWanted(requested);
    std::optional<QString> lastError;
    for (int round = 0;; ++round) {
        // With 50 rounds and an interval of 200 ms, the pauses alone add up to 10 s before the
        // core is given up.
        if (round >= m_options.readinessRounds) {
            co_await m_runtime->stop();
            if (!self) {
                throw MihomoStartException(QStringLiteral("Mihomo 启动后立即退出"));
            }
            if (wantsTun) {
                throw ReadinessFailure(AppI18n::pickCurrent(QStringLiteral("Unable to confirm TUN is active: "),
                                           QStringLiteral("无法确认 TUN 已生效："))
                    + lastError.value_or(QString()));
            }
            const QString logs = m_runtime->recentLogs();
            throw ReadinessFailure(
                logs.isEmpty() ? QStringLiteral("Mihomo Controller 未就绪: ") + lastError.value_or(QString()) : logs);
        }
        // Looked at before the process test, so that a core that quit over a listener is reported
        // with that reason and not just as having exited.
        if (const std::optional<QString> listenerError = coreListenerStartupError(m_runtime->recentLogs())) {
            throw ReadinessFailure(*listenerError);
        }
        if (wantsTun) {
            const auto &lines = m_runtime->lines();
            // Searched from the newest line back, so the latest failure is the one shown.
            for (auto line = lines.crbegin(); line != lines.crend(); ++line) {
                if (line->contains(QStringLiteral("Start TUN listening error:"))) {
                    throw ReadinessFailure(
                        AppI18n::pickCurrent(QStringLiteral("TUN failed to start; traffic is not captured: "),
                            QStringLiteral("TUN 启动失败，流量未被虚拟网卡接管："))
                        + *line);
                }
            }
        }
        if (!m_runtime->hasProcess() || m_runtime->exitCode()) {
            const QString logs = m_runtime->recentLogs();
            throw ReadinessFailure(logs.isEmpty() ? QStringLiteral("Mihomo 启动后立即退出") : logs);
        }

        bool listening = false;
        try {
            // The controller is asked only once the configured listeners are open; until then a
            // request would tell nothing new.
            listening = coreListenersReady(m_runtime->configText(), m_runtime->listenerText());
        } catch (...) {
            listening = false; // an unreadable configuration counts as not ready for this round
        }
        if (listening) {
            std::exception_ptr roundError;
            try {
                const QString version = co_await m_api->getVersion();
                const Json running = co_await m_api->getConfigs();
                if (!self) {
                    throw MihomoStartException(QStringLiteral("Mihomo 启动后立即退出"));
                }
                // The log is read again because a listener may have failed while the two requests
                // were under way.
                if (const std::optional<QString> listenerError = coreListenerStartupError(m_runtime->recentLogs())) {
                    throw ReadinessFailure(*listenerError);
                }
                // A report without "tun" is compared as null. A mismatch is not fatal by itself:
                // the core may still be setting the device up, so the next round asks again.
                if (tunRuntimeMatches(requested, running.contains("tun") ? running["tun"] : Json())) {
                    co_return version;
                }
                lastError = AppI18n::pickCurrent(
                    QStringLiteral("The running TUN state does not match the requested settings"),
                    QStringLiteral("TUN 实际运行状态与设置不一致"));
            } catch (const ReadinessFailure &) {
                // This handler must stand before the general one, which would turn the verdict
                // into a passing error and keep the rounds going.
                throw;
            } catch (...) {
                roundError = std::current_exception();
            }
            if (roundError) {
                lastError = errorText(roundError);
            }
        }
        co_await sleep();
        if (!self) {
            throw MihomoStartException(QStringLiteral("Mihomo 启动后立即退出"));
        }
    }
}

// Chooses between three cases: with the kill switch on, everything is blocked whether TUN is used
// or not; with it off, TUN gets its UDP protection; without TUN the guard is lifted.
QCoro::Task<> MihomoBridge::syncTunGuard(QString config)
{
    const Json requested = requestedTun(config);
    const bool wantsTun = tunWanted(requested);
    const QString executable = m_runtime->resolveExecutable().value_or(QString());
    if (killSwitchEnabled()) {
        // An empty name says that there is no TUN device to let through.
        const QString device = wantsTun ? tunDevice(requested) : QString();
        const std::optional<QString> said = co_await m_tunGuard.protectAll(executable, device);
        logGuardReply(QStringLiteral("Kill switch block: "), said);
        m_guardBlocking = true;
        co_return;
    }
    // Cleared before the calls below: if one of them fails, configurationFailed() finds no block
    // in force and cleans up the system proxy as well.
    m_guardBlocking = false;
    if (!wantsTun) {
        co_await m_tunGuard.disable();
        co_return;
    }
    std::exception_ptr failure;
    try {
        const QString device = tunDevice(requested);
        const std::optional<QString> said = co_await m_tunGuard.enable(executable, device);
        logGuardReply(QStringLiteral("TUN UDP protection: "), said);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        throw MihomoStartException(AppI18n::pickCurrent(QStringLiteral("Unable to protect TUN against UDP bypass: "),
                                       QStringLiteral("无法启用 TUN 的 UDP 防绕过保护："))
            + errorText(failure));
    }
}

void MihomoBridge::logGuardReply(const QString &what, const std::optional<QString> &said) const
{
    // Where the runner says what it did (Linux records the plan instead of installing filters), the log keeps it.
    if (said && m_options.log) {
        m_options.log(QStringLiteral("INFO"), kConnection, what + *said);
    }
}

// Ends a connection that cannot go on. The steps continue past failures of their own, because the
// error that brought it here is the one to report; the kill switch block, if raised, is kept.
QCoro::Task<> MihomoBridge::configurationFailed(std::exception_ptr error, bool fromMonitor)
{
    QPointer<MihomoBridge> self(this);
    if (!fromMonitor) {
        co_await stopHealth();
        if (!self) {
            co_return;
        }
    }
    const QString text = errorText(error);
    // Published before the waits, so the user sees the error at once and connectionUp() is already
    // false while the clean-up runs. The second setState() below adds what the clean-up left
    // behind.
    setState(
        m_state.value().copyWith({ .status = MihomoStatus::error, .errorMessage = text, .clearConnectedSince = true }));
    recordHealth(QStringLiteral("Connection stopped: ") + text);
    // While the block holds, the system proxy stays as it is; refreshProtection() removes it when
    // the block is lifted.
    if (!m_guardBlocking && m_options.disableSystemProxy) {
        std::exception_ptr proxyFailure;
        try {
            co_await m_options.disableSystemProxy();
        } catch (...) {
            proxyFailure = std::current_exception();
        }
        if (proxyFailure) {
            recordHealth(QStringLiteral("System proxy cleanup failed: ") + errorText(proxyFailure));
        }
        if (self) {
            noteProxyCleanup(proxyFailure);
        }
    }
    if (!self) {
        co_return;
    }
    stopTrafficStream();
    try {
        co_await m_runtime->stop();
    } catch (...) { }
    if (!self) {
        co_return;
    }
    // Lifting the guard here would end the kill switch at the very moment it is meant for.
    if (!m_guardBlocking) {
        try {
            co_await m_tunGuard.disable();
        } catch (...) { }
    }
    if (!self) {
        co_return;
    }
    // Cleared only at the end; from then on refreshProtection() treats the bridge as having no
    // connection.
    m_currentConfig.reset();
    m_traffic.set(TrafficStats::zero());
    setState(m_state.value().copyWith({ .status = MihomoStatus::error,
        .errorMessage = text,
        .tunEnabled = false,
        .protectionActive = m_guardBlocking,
        .clearConnectedSince = true }));
}

QCoro::Task<> MihomoBridge::stop()
{
    QPointer<MihomoBridge> self(this);
    if (m_options.log) {
        m_options.log(QStringLiteral("INFO"), kConnection, QStringLiteral("Stop requested"));
    }
    // Remembering the token lets an overtaken start tell that a stop, not a newer start, came
    // after it.
    m_stopGeneration = m_generation.next();
    std::shared_ptr<BridgeHealthMonitor> monitor = m_health;
    std::optional<QCoro::Task<>> stopping;
    if (monitor) {
        // The monitor is told to stop now but awaited only after the state change, so
        // "disconnecting" shows without waiting for a check in flight.
        stopping.emplace(monitor->stop());
    }
    setState(m_state.value().copyWith({ .status = MihomoStatus::disconnecting }));
    if (stopping) {
        co_await std::move(*stopping);
    }
    if (!self) {
        co_return;
    }

    std::exception_ptr proxyFailure;
    // The system proxy goes before the core, or programs would be sent to a port that no longer
    // answers.
    if (m_options.disableSystemProxy) {
        try {
            co_await m_options.disableSystemProxy();
        } catch (...) {
            proxyFailure = std::current_exception();
        }
        if (self) {
            noteProxyCleanup(proxyFailure);
        }
    }
    if (!self) {
        co_return;
    }
    stopTrafficStream();
    // Each step keeps its failure instead of raising it, so that one failing step does not prevent
    // the next.
    std::exception_ptr runtimeFailure;
    try {
        co_await m_runtime->stop();
    } catch (...) {
        runtimeFailure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    std::exception_ptr guardFailure;
    try {
        co_await m_tunGuard.disable();
    } catch (...) {
        guardFailure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    m_guardBlocking = false;
    // Whatever failed, the connection is over: never leave the state in `disconnecting`.
    setState(MihomoState());
    m_currentConfig.reset();
    m_traffic.set(TrafficStats::zero());
    // Only the first failure in this order is raised. If the proxy clean-up and the guard both
    // fail, the caller sees the proxy's error.
    for (const std::exception_ptr &failure : { runtimeFailure, proxyFailure, guardFailure }) {
        if (failure) {
            std::rethrow_exception(failure);
        }
    }
}

QCoro::Task<> MihomoBridge::restart(QString config, TakenAddressHandler onTakenAddress)
{
    if (m_options.log) {
        m_options.log(QStringLiteral("INFO"), kConnection, QStringLiteral("Configuration restart requested"));
    }
    // If the stop raises an error, the new start does not take place.
    co_await stop();
    co_await start(std::move(config), std::move(onTakenAddress));
}

QCoro::Task<> MihomoBridge::refreshProtection()
{
    // With a connection, the guard is set anew from the running configuration, which covers a kill
    // switch turned on as well as off.
    if (m_currentConfig) {
        QString config = *m_currentConfig;
        co_await syncTunGuard(std::move(config));
        co_return;
    }
    // Without a connection, a block left by a failed one stays as long as the kill switch is on.
    if (killSwitchEnabled()) {
        co_return;
    }
    QPointer<MihomoBridge> self(this);
    co_await m_tunGuard.disable();
    if (!self) {
        co_return;
    }
    m_guardBlocking = false;
    std::exception_ptr proxyFailure;
    // Makes up for the clean-up that configurationFailed() skipped under the block. After an
    // ordinary stop the status is not `error`, and stop() has already made its own attempt.
    if (m_state.value().status() == MihomoStatus::error && m_options.disableSystemProxy) {
        try {
            co_await m_options.disableSystemProxy();
        } catch (...) {
            proxyFailure = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        noteProxyCleanup(proxyFailure);
    }
    // The block is gone whatever the system proxy's clean-up did: a flag left on would offer to lift a block
    // that no longer exists. A failed clean-up is raised and tried again on its own.
    setState(m_state.value().copyWith({ .protectionActive = false }));
    if (proxyFailure) {
        std::rethrow_exception(proxyFailure);
    }
}

void MihomoBridge::dispose()
{
    // Set first: startHealth(), startTrafficStream() and the proxy retries check it and do nothing
    // from now on. Stopping the core is left to stop().
    m_disposed = true;
    m_proxyCleanupTimer.stop();
    if (std::shared_ptr<BridgeHealthMonitor> monitor = m_health) {
        monitor->stop(); // eager: stops at once; a check in flight ends by itself
    }
    stopTrafficStream();
}

void MihomoBridge::stopTrafficStream()
{
    // The new token makes a late end report of the old stream count for nothing.
    m_trafficGeneration.next();
    m_trafficStreamActive = false;
    // The member is emptied before cancel(), so a callback that comes back here during the
    // cancelling finds no stream to cancel twice.
    if (std::unique_ptr<TrafficStream> stream = std::move(m_trafficStream)) {
        stream->cancel();
        // N.B. this may run inside one of the stream's own callbacks: let it go later.
        stream.release()->deleteLater();
    }
}

void MihomoBridge::startTrafficStream()
{
    stopTrafficStream();
    if (m_disposed) {
        return;
    }
    const Generation::Token token = m_trafficGeneration.next();
    m_trafficStreamActive = true;
    m_trafficStream = m_api->streamTraffic();
    QPointer<MihomoBridge> self(this);
    m_trafficStream->onSample = [self](TrafficStats sample) {
        if (self) {
            self->m_traffic.set(sample);
        }
    };
    auto ended = [self, token] {
        // Without the token, the end of a replaced stream would mark its successor as inactive.
        if (self && self->m_trafficGeneration.isCurrent(token)) {
            self->m_trafficStreamActive = false;
        }
    };
    m_trafficStream->onError = [ended](std::exception_ptr) { ended(); };
    m_trafficStream->onDone = ended;
}

bool MihomoBridge::connectionUp() const
{
    // A stop or a fatal clean-up keeps the configuration until its end (the status says which runs): an
    // operation that came in meanwhile must not start the monitor, which would find the core gone and start a
    // new one after the end.
    const MihomoStatus status = m_state.value().status();
    return status == MihomoStatus::connected || status == MihomoStatus::recovering;
}

// Switches the member of the "Proxy" group on the running core. The monitor rests meanwhile, so no
// check straddles the old and the new path.
QCoro::Task<> MihomoBridge::selectProxy(QString member)
{
    QPointer<MihomoBridge> self(this);
    // The current token is enough: a selection does not overtake a start or stop, it gives way to
    // them.
    const Generation::Token token = m_generation.current();
    co_await stopHealth();
    if (!self || !m_generation.isCurrent(token) || !m_currentConfig || !connectionUp()) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        const QString group = QStringLiteral("Proxy");
        co_await m_api->selectProxy(group, member);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // If the connection was replaced during the request, the choice was made on the old core and
    // must not be recorded for the new one.
    if (m_generation.isCurrent(token) && m_currentConfig) {
        if (!failure) {
            setSelection(QStringLiteral("Proxy"), member);
            // The remembered path led through the previous member.
            m_egress.reset();
        }
        // Started again after a failed selection too, since the connection itself goes on.
        startHealth();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Measures the delay through the "Proxy" group. The result is -1 when there is no connection, when
// another operation took over before the test, or when the controller reports an error; errors of
// other kinds are raised.
QCoro::Task<int> MihomoBridge::verifySelectedConnection()
{
    QPointer<MihomoBridge> self(this);
    const Generation::Token token = m_generation.current();
    co_await stopHealth();
    if (!self || !m_currentConfig || !m_generation.isCurrent(token) || !connectionUp()) {
        co_return -1;
    }
    int delay = -1;
    std::exception_ptr unexpected;
    try {
        const QString group = QStringLiteral("Proxy");
        const QString url = defaultNodeProbeUrl();
        delay = co_await m_api->testNodeDelay(group, url);
    } catch (const MihomoApiException &) {
        delay = -1;
    } catch (...) {
        unexpected = std::current_exception();
    }
    if (!self) {
        co_return -1;
    }
    // The monitor was stopped for the test and has to run again whatever the delay was.
    if (m_generation.isCurrent(token) && m_currentConfig) {
        startHealth();
    }
    if (unexpected) {
        std::rethrow_exception(unexpected);
    }
    co_return delay;
}

QCoro::Task<> MihomoBridge::updateConfig(QString config)
{
    // With nothing to restore, a failed update ends the connection through configurationFailed().
    std::optional<QString> noRestore;
    co_await hotUpdate(std::move(config), std::move(noRestore));
}

QCoro::Task<> MihomoBridge::hotUpdate(QString config, std::optional<QString> restoreOnFailure)
{
    QPointer<MihomoBridge> self(this);
    const MihomoStatus status = m_state.value().status();
    // Refused before a token is taken, so a call at the wrong moment does not disturb a start or
    // stop under way.
    if (status != MihomoStatus::connected && status != MihomoStatus::recovering) {
        throw MihomoException(QStringLiteral("mihomo 未运行，无法热更新"));
    }
    const Generation::Token token = m_generation.next();
    co_await stopHealth();
    if (!self) {
        co_return;
    }
    std::exception_ptr failure;
    try {
        // The core reloads from the file, so the new text must be in place first. The guard
        // follows only when the core is ready again, as in start().
        co_await m_runtime->replaceConfig(config);
        if (!self) {
            co_return;
        }
        if (!m_runtime->configPath()) {
            throw MihomoStartException(QStringLiteral("配置路径不可用"));
        }
        co_await m_api->reloadConfig(*m_runtime->configPath());
        co_await waitUntilReady(config);
        co_await syncTunGuard(config);
        if (!self || !m_generation.isCurrent(token)) {
            // A stop or start that began meanwhile owns the state: publishing this one would bring back a
            // connection it ended, and the monitor would start a core for it.
            co_return;
        }
        m_currentConfig = config;
        setState(m_state.value().copyWith(
            { .status = MihomoStatus::connected, .tunEnabled = tunWanted(requestedTun(config)), .clearError = true }));
        // The new configuration may have other groups, so the exit path has to be worked out
        // afresh.
        m_egress.reset();
        startHealth();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || !failure) {
        co_return;
    }
    if (!m_generation.isCurrent(token)) {
        std::rethrow_exception(failure); // a stop or start that began meanwhile owns the state now
    }
    // Holds the error that would end the connection. Without a configuration to restore it is the
    // update's own; with one it becomes null and is set again only if restoring fails too.
    std::exception_ptr restoreFailure = failure;
    if (restoreOnFailure) {
        if (m_options.log) {
            m_options.log(QStringLiteral("WARNING"), kConnection,
                QStringLiteral("Configuration update failed, restoring the previous configuration: ")
                    + errorText(failure));
        }
        restoreFailure = nullptr;
        try {
            co_await m_runtime->replaceConfig(*restoreOnFailure);
            if (!self) {
                co_return;
            }
            co_await m_api->reloadConfig(*m_runtime->configPath());
            co_await waitUntilReady(*restoreOnFailure);
            co_await syncTunGuard(*restoreOnFailure);
        } catch (...) {
            restoreFailure = std::current_exception();
        }
        if (!self) {
            co_return;
        }
        // The core is back on the old text, so the monitor stopped at the beginning has to run
        // again.
        if (!restoreFailure && m_generation.isCurrent(token)) {
            m_currentConfig = restoreOnFailure;
            m_egress.reset();
            startHealth();
        }
    }
    if (restoreFailure && m_generation.isCurrent(token)) {
        // Reached only when neither the new nor a previous configuration could be brought into
        // use.
        co_await configurationFailed(restoreFailure);
    }
    // Raised even after a successful restore, so the caller learns that its configuration is not
    // the one running.
    std::rethrow_exception(failure);
}

// Replaces the process rules in the running configuration and leaves its other keys alone. The
// result goes through hotUpdate() with the previous text as the fallback, so rules the core
// refuses need not cost the connection.
QCoro::Task<> MihomoBridge::updateProcessRules(QStringList lines)
{
    if (!m_currentConfig) {
        throw MihomoException(QStringLiteral("Mihomo 未运行，规则将在下次连接时生效"));
    }
    const QString previous = *m_currentConfig;
    // Unreadable text becomes null, which the object test below turns into an error.
    Json config = tryParseJsonText(toUtf8(previous)).value_or(Json(nullptr));
    if (!config.is_object()) {
        throw MihomoException(QStringLiteral("当前 Mihomo 配置无法热更新"));
    }
    if (!config.contains("rules") || !config["rules"].is_array()) {
        throw MihomoException(QStringLiteral("当前 Mihomo 配置缺少规则列表"));
    }
    try {
        config["rules"] = mergeProcessRuleOverrides(config["rules"], lines);
    } catch (const FormatError &error) {
        // Callers then have to handle one family of errors for a bad rule line and for a
        // configuration that cannot be updated.
        throw MihomoException(error.message());
    }
    QString updated = QString::fromStdString(config.dump(2));
    // The original text is kept for restoring, not a new dump of the parsed configuration.
    std::optional<QString> restore = previous;
    co_await hotUpdate(std::move(updated), std::move(restore));
}

QCoro::Task<Json> MihomoBridge::getProxies()
{
    co_return co_await m_api->getProxies();
}

std::optional<QString> MihomoBridge::executablePath()
{
    return m_runtime->resolveExecutable();
}

} // namespace vesk
