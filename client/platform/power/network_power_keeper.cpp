/*
 * Turns core and sharing changes into wake requests to the runner. Each signal leads to update(),
 * which works out one boolean and passes it through setAndLog() to setNeeded(), where a step is
 * queued behind the chain's tail. The wanted and delivered values live in a shared Chain, which
 * the running steps keep alive. Disposal takes the same path with a final false.
 */
#include "client/platform/power/network_power_keeper.h"

#include "client/core/async/shared_future.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/platform/runner_call.h"
#include "client/platform/runner_link.h"
#include "engine/channel_names.h"

namespace vesk {

void NetworkSharingActivityRelay::attach(NetworkSharingActivity *source)
{
    // Drops both connections to the former source; otherwise its changes would still be passed on,
    // and attaching the same source twice would announce each change twice.
    if (m_source) {
        disconnect(m_source, nullptr, this, nullptr);
    }
    m_source = source;
    if (source) {
        connect(source, &Notifier::changed, this, &Notifier::changed);
        // Gone counts as off: the keeper hears of that too.
        connect(source, &QObject::destroyed, this, &Notifier::changed);
    }
    // Sent for a null source too, since losing the source can switch the activity off.
    Q_EMIT changed();
}

const Provider<NetworkSharingActivityRelay> networkSharingActivityProvider { "networkSharingActivity",
    [](ProviderContainer &) { return std::make_shared<NetworkSharingActivityRelay>(); } };

// Outlives the keeper while deliveries are pending.
struct NetworkPowerKeeper::Chain {
    Send send;
    SharedFuture<> tail = SharedFuture<>::completed();
    bool desired = false;
    bool applied = false;
    bool disposed = false;

    static QCoro::Task<> step(std::shared_ptr<Chain> chain, SharedFuture<> previous)
    {
        try {
            co_await previous.wait();
        } catch (...) {
            // an earlier failure is its own caller's business
        }
        // Read only after the wait, so requests made meanwhile collapse. If true is being
        // delivered while false and then true are asked for, both later steps find true already
        // applied and send nothing.
        const bool wanted = chain->desired;
        if (wanted == chain->applied) {
            co_return;
        }
        // The step's own shared pointer keeps the chain, and with it the callable and its
        // captures, alive across this await. If the send throws, the next line is skipped and the
        // value still counts as undelivered.
        co_await chain->send(wanted);
        chain->applied = wanted;
    }

    // Swallows the step's failure, so the tail marks only that the step is over.
    static QCoro::Task<> settle(SharedFuture<> step)
    {
        try {
            co_await step.wait();
        } catch (...) { }
    }
};

NetworkPowerKeeper::NetworkPowerKeeper(Send send, Log log)
    : m_chain(std::make_shared<Chain>())
    , m_log(std::move(log))
{
    m_chain->send = std::move(send);
}

NetworkPowerKeeper::~NetworkPowerKeeper() = default;

QCoro::Task<> NetworkPowerKeeper::setNeeded(bool needed)
{
    // A local copy, because the keeper may be destroyed while the step is pending.
    std::shared_ptr<Chain> chain = m_chain;
    chain->desired = chain->disposed ? false : needed;
    SharedFuture<> step(Chain::step(chain, chain->tail));
    chain->tail = SharedFuture<>(Chain::settle(step));
    // Awaits the step rather than the tail, so this caller gets its own delivery's failure.
    co_await step.wait();
}

QCoro::Task<> NetworkPowerKeeper::idle()
{
    SharedFuture<> tail = m_chain->tail;
    // Waits for the tail as it is now; requests added later are not covered, and failed deliveries
    // are not reported.
    co_await tail.wait();
}

void NetworkPowerKeeper::follow(ValueFeed<MihomoState> &coreState, NetworkSharingActivity &sharing)
{
    m_coreState = &coreState;
    m_sharing = &sharing;
    connect(&coreState, &Notifier::changed, this, &NetworkPowerKeeper::update);
    connect(&sharing, &Notifier::changed, this, &NetworkPowerKeeper::update);
    // The connections report only later changes, so the present state is applied here.
    update();
}

void NetworkPowerKeeper::update()
{
    if (!m_coreState) {
        return;
    }
    const MihomoStatus status = m_coreState->value().status();
    const bool coreWorking = status == MihomoStatus::connecting || status == MihomoStatus::connected
        || status == MihomoStatus::recovering || status == MihomoStatus::disconnecting;
    // Left unawaited, so the signal handler returns without waiting for the runner. Going from
    // connected to recovering asks for true again, which the chain finds already applied.
    setAndLog(coreWorking || (m_sharing && m_sharing->enabled()));
}

QCoro::Task<> NetworkPowerKeeper::setAndLog(bool needed)
{
    // Runs detached from a signal: every failure ends here, in the log.
    const Log log = m_log;
    try {
        co_await setNeeded(needed);
    } catch (...) {
        if (log) {
            log(QStringLiteral("WARNING"), QStringLiteral("power"), errorText(std::current_exception()));
        }
    }
}

QCoro::Task<> NetworkPowerKeeper::dispose()
{
    if (m_coreState) {
        disconnect(m_coreState, nullptr, this, nullptr);
    }
    if (m_sharing) {
        disconnect(m_sharing, nullptr, this, nullptr);
    }
    m_coreState = nullptr;
    m_sharing = nullptr;
    // Set before the last request: from here on setNeeded() replaces any wanted value with false,
    // also for steps still waiting their turn.
    m_chain->disposed = true;
    // A failed release is logged and does not fail the disposal.
    co_await setAndLog(false);
}

const Provider<NetworkPowerKeeper> networkPowerProvider { "networkPower",
    [](ProviderContainer &container) {
        BinaryMessenger *messenger = container.read(runnerMessengerProvider).get();
        std::shared_ptr<ProcessConnectionLog> log = container.read(connectionLogProvider);
        std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
        std::shared_ptr<NetworkSharingActivityRelay> sharing = container.read(networkSharingActivityProvider);
        // This lambda is a coroutine and reads its capture from the closure, so the closure must
        // outlive the call; it is stored in the chain for that time.
        NetworkPowerKeeper::Send send = [messenger](bool needed) -> QCoro::Task<> {
            std::string channel = channels::kNetworkPower;
            std::string method = "setNeeded";
            ChannelValue argument(needed);
            co_await callRunner(*messenger, std::move(channel), std::move(method), std::move(argument));
        };
        NetworkPowerKeeper::Log record = [log](const QString &level, const QString &category, const QString &message) {
            log->record(level, category, message);
        };
        auto keeper = std::shared_ptr<NetworkPowerKeeper>(
            new NetworkPowerKeeper(std::move(send), std::move(record)), [bridge, sharing](NetworkPowerKeeper *gone) {
                // The bridge and the sharing service stay alive as long as the keeper follows them.
                gone->deleteLater();
            });
        keeper->follow(bridge->state(), *sharing);
        return keeper;
    } };

} // namespace vesk
