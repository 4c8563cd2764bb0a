/*
 * Fetches the core's connections on a repeating tick and passes each snapshot on to the notifiers
 * derived from it. Reading the polling provider builds the service, starts the loop and hands out
 * the shared poller. Each poll ends in publish(), whose changed() makes the filtered list and the
 * counts recompute from the same snapshot; the filtered list also recomputes when the filter
 * changes. A generation number and a few flags decide whether the result of a suspended poll may
 * still be published.
 */
#include "client/features/connections/connections_providers.h"

#include "client/features/process_rules/scanner/process_scanner.h"

#include "client/core/async/clock.h"
#include "client/core/mihomo/mihomo_controller_api.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"

#include <QPointer>
#include <QTimer>

#include <utility>

namespace vesk {

namespace {

// QObjects handed out by providers go on the event loop, after any of their own signals have returned.
template<typename T> std::shared_ptr<T> shareObject(T *object)
{
    // Deleting at once could destroy an object while one of its own slots or signals is still on
    // the stack.
    return std::shared_ptr<T>(object, [](T *gone) { gone->deleteLater(); });
}

} // namespace

ConnectionsPolling::ConnectionsPolling(
    std::shared_ptr<ConnectionsService> service, std::shared_ptr<ConnectionsPausedNotifier> paused, Clock &clock)
    : m_service(std::move(service))
    , m_paused(std::move(paused))
    , m_clock(clock)
{ }

ConnectionsPolling::~ConnectionsPolling()
{
    m_disposed = true;
}

// Works once per object: later calls return early, and so does a call after disposal.
void ConnectionsPolling::start()
{
    if (m_started || m_disposed) {
        return;
    }
    m_started = true;
    // With `this` as context the timer is dropped if the object is destroyed first. A first poll
    // that finishes earlier has set m_published, so its result is not overwritten by the empty
    // snapshot.
    QTimer::singleShot(0, this, [this] {
        if (!m_published && !m_disposed) {
            publish(ConnectionsSnapshot {});
        }
    });
    tick(true);
    runTicks(); // runs until disposal; catches everything itself
}

void ConnectionsPolling::restart()
{
    if (m_disposed) {
        return;
    }
    // The poll in flight remembers the old number. If it started at 0 and this makes it 1, its
    // check after the await sees 0 against 1 and drops the result.
    ++m_generation;
    // Must be cleared here: the voided poll returns without touching the flag, and the tick below
    // would otherwise be dropped as a duplicate.
    m_running = false;
    publish(ConnectionsSnapshot {});
    tick(true);
}

void ConnectionsPolling::dispose()
{
    m_disposed = true;
}

QCoro::Task<> ConnectionsPolling::runTicks()
{
    // The object may be destroyed while the loop sleeps, so after each await it is reached through
    // this pointer and not through `this`. The clock reference is taken beforehand for the same
    // reason, and the clock has to outlive the loop.
    const QPointer<ConnectionsPolling> self(this);
    Clock &clock = m_clock;
    while (true) {
        try {
            co_await clock.sleep(kInterval);
        } catch (...) {
            // A failing sleep ends the loop for good, since m_started stays set and start() will
            // not launch another.
            co_return;
        }
        if (!self || self->m_disposed) {
            co_return;
        }
        self->tick(); // not awaited: a slow poll makes later ticks drop, never queue
    }
}

QCoro::Task<> ConnectionsPolling::tick(bool immediate)
{
    // The pause flag is read just at the start of a poll, so one already in flight when the user
    // pauses still publishes its result.
    if (m_disposed || m_running || (m_paused->value() && !immediate)) {
        co_return;
    }
    m_running = true;
    const QPointer<ConnectionsPolling> self(this);
    const quint64 generation = m_generation;
    // The local copy keeps the service alive until the fetch has finished, even if the poller goes
    // away meanwhile.
    const std::shared_ptr<ConnectionsService> service = m_service;
    ConnectionsSnapshot snapshot;
    try {
        snapshot = co_await service->fetchSnapshot();
    } catch (...) {
        snapshot = ConnectionsSnapshot {}; // a stopped core shows as no connections, not as an error
    }
    // A stale poll leaves m_running alone, because after a restart that flag belongs to the newer
    // poll.
    if (!self || self->m_generation != generation) {
        co_return;
    }
    self->m_running = false;
    if (!self->m_disposed) {
        self->publish(std::move(snapshot));
    }
}

// The snapshot and the flag are set before the signal, as the connected slots read snapshot() and
// hasSnapshot() straight away.
void ConnectionsPolling::publish(ConnectionsSnapshot snapshot)
{
    m_snapshot = std::move(snapshot);
    m_published = true;
    Q_EMIT changed();
}

namespace {

// The machine's process scanner as the connections view needs it.
class ScannerProcessSource final : public ConnectionsProcessSource {
public:
    explicit ScannerProcessSource(std::shared_ptr<ProcessScanner> scanner)
        : m_scanner(std::move(scanner))
    { }
    QCoro::Task<std::vector<ScannedProcess>> scanRunning() override
    {
        // Held in the coroutine's own frame so that the scanner survives this source being
        // destroyed during the await.
        std::shared_ptr<ProcessScanner> scanner = m_scanner;
        auto scanning = scanner->scanRunning();
        const std::vector<RunningProcess> running = co_await std::move(scanning);
        std::vector<ScannedProcess> processes;
        processes.reserve(running.size());
        for (const RunningProcess &process : running) {
            // Filled by position, so the order has to follow the fields of ScannedProcess.
            processes.push_back({ process.name, process.processId, process.executablePath, process.iconPath });
        }
        co_return processes;
    }
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList paths) override
    {
        std::shared_ptr<ProcessScanner> scanner = m_scanner;
        auto lookup = scanner->iconsForExecutables(paths);
        const std::map<QString, QString> byKey = co_await std::move(lookup);
        // The scanner keys by the lower-cased path; the view keys by the path as given (case matters on
        // POSIX systems).
        std::map<QString, QString> icons;
        for (const QString &path : paths) {
            // For "/opt/App" the lookup uses "/opt/app", while the result is stored under
            // "/opt/App". Paths without an icon are left out.
            const auto found = byKey.find(path.trimmed().toLower());
            if (found != byKey.end()) {
                icons.emplace(path, found->second);
            }
        }
        co_return icons;
    }

private:
    std::shared_ptr<ProcessScanner> m_scanner;
};

} // namespace

// Each call holds the controller client by shared pointer, so it lives as long as the service
// does.
const Provider<ConnectionsService> connectionsServiceProvider { "connectionsService",
    [](ProviderContainer &container) {
        const std::shared_ptr<MihomoControllerApi> api = container.read(mihomoControllerApiProvider);
        ConnectionsControllerCalls calls;
        calls.getConnections = [api]() { return api->getConnections(); };
        calls.closeConnection = [api](QString id) { return api->closeConnection(std::move(id)); };
        calls.closeAllConnections = [api]() { return api->closeAllConnections(); };
        return std::make_shared<ConnectionsService>(std::move(calls),
            std::make_shared<ScannerProcessSource>(container.read(processScannerProvider)), systemClock());
    } };

const Provider<ConnectionsPausedNotifier> connectionsPausedProvider { "connectionsPaused",
    [](ProviderContainer &) { return shareObject(new ConnectionsPausedNotifier(false)); } };

const Provider<ConnectionsFilterNotifier> connectionsFilterProvider { "connectionsFilter",
    [](ProviderContainer &) { return shareObject(new ConnectionsFilterNotifier(ConnectionsFilter {})); } };

const Provider<ConnectionsPolling> connectionsPollingProvider { "connectionsPolling",
    [](ProviderContainer &container) {
        auto polling = shareObject(new ConnectionsPolling(
            container.read(connectionsServiceProvider), container.read(connectionsPausedProvider), systemClock()));
        // The first poll begins here, before the reader has the pointer; a reader that connects
        // later should also read the current snapshot.
        polling->start();
        return polling;
    } };

const Provider<ConnectionListNotifier> filteredConnectionsProvider { "filteredConnections",
    [](ProviderContainer &container) {
        const std::shared_ptr<ConnectionsPolling> polling = container.read(connectionsPollingProvider);
        const std::shared_ptr<ConnectionsFilterNotifier> filter = container.read(connectionsFilterProvider);
        auto filtered = shareObject(
            new ConnectionListNotifier(filterConnections(polling->snapshot().connections, filter->value())));
        // The target is a raw pointer because it is also the context of both connections, which
        // end when it is destroyed. A shared pointer would let the list keep itself alive through
        // its own connections.
        const auto recompute = [target = filtered.get(), polling, filter] {
            target->setValue(filterConnections(polling->snapshot().connections, filter->value()));
        };
        QObject::connect(polling.get(), &Notifier::changed, filtered.get(), recompute);
        QObject::connect(filter.get(), &Notifier::changed, filtered.get(), recompute);
        return filtered;
    } };

const Provider<ConnectionCountsNotifier> connectionCountsProvider { "connectionCounts",
    [](ProviderContainer &container) {
        const std::shared_ptr<ConnectionsPolling> polling = container.read(connectionsPollingProvider);
        auto counts = shareObject(new ConnectionCountsNotifier(countConnections(polling->snapshot().connections)));
        QObject::connect(polling.get(), &Notifier::changed, counts.get(),
            [target = counts.get(), polling] { target->setValue(countConnections(polling->snapshot().connections)); });
        return counts;
    } };

} // namespace vesk
