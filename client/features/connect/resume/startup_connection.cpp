/*
 * Decides after start-up whether the app connects by itself, then does it. Control runs from
 * resumeConnectionAfterFirstFrame through initializeStartupConnection, which asks the resume store
 * and falls back to the auto-connect setting, to restoreStartupConnection, which waits for the
 * lists and calls the controller. These are coroutines, so the container may go away and the core
 * state may change while they wait; a QPointer and a StateChangeWatch taken before the waits
 * reveal that afterwards. The observer starts only after the stored decision was taken, because
 * from then on it writes to the same store.
 */
#include "client/features/connect/resume/startup_connection.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/mihomo_bridge.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/storage/app_storage.h"
#include "client/features/connect/controller/desktop_connection_controller.h"
#include "client/features/connect/resume/connection_resume_store.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/state/nodes_providers.h"
#include "client/features/policy/store/policy_providers.h"

#include <QPointer>

#include <cstdio>

namespace vesk {

namespace {

// Developer output outside the diagnostic log, for start-up troubles the user cannot act on.
void printDebugLine(const QString &line)
{
    std::fputs((line.toUtf8() + '\n').constData(), stderr);
}

// Notes that the core state changed while it lives; the connection goes with it.
class StateChangeWatch {
public:
    explicit StateChangeWatch(MihomoBridge &bridge)
    {
        // The lambda captures `this`; using m_context as the receiver ends the connection together
        // with the watch.
        QObject::connect(&bridge.state(), &Notifier::changed, &m_context, [this] { m_changed = true; });
    }
    bool changed() const { return m_changed; }

private:
    QObject m_context;
    bool m_changed = false;
};

// The QPointer turns null when the container is deleted, and isDisposed covers one that still
// exists but is shut down. Check this after a wait, before the container is read again.
bool isUsable(const QPointer<ProviderContainer> &container)
{
    return container && !container->isDisposed();
}

// The store is taken by value so that the coroutine frame keeps it alive across the wait. Errors
// end here because the observer drops the task and nobody would receive them.
QCoro::Task<> recordQuietly(std::shared_ptr<ConnectionResumeStore> store, bool connected)
{
    try {
        co_await store->recordConnection(connected);
    } catch (const std::exception &error) {
        printDebugLine(QStringLiteral("Connection resume state could not be saved: ") + errorText(error));
    }
}

} // namespace

QCoro::Task<> resumeConnectionAfterFirstFrame(ProviderContainer &container, bool connectAfterElevation,
    bool resumeLegacyConnection, bool updated, bool updateFailed)
{
    const QPointer<ProviderContainer> scope(&container);
    const std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
    // Created before the first wait, so a change during the decision counts too.
    const StateChangeWatch watch(*bridge);
    const bool shouldConnect
        = co_await initializeStartupConnection(container, resumeLegacyConnection, updated, updateFailed);
    if (!isUsable(scope)) {
        co_return;
    }
    if (watch.changed()) {
        // The user (or another part of the app) connected or disconnected meanwhile: that is the intent.
        const std::shared_ptr<ConnectionResumeStore> store = scope->read(connectionResumeStoreProvider);
        // The observer starts with the status it finds, so a change made before it started would
        // otherwise go unrecorded. Unlike recordQuietly, a failed write is raised to the caller
        // here.
        co_await store->recordConnection(mihomoRuns(bridge->state().value().status()));
        co_return;
    }
    // An elevated restart connects even when the decision was false; the decision still ran first,
    // so the record is taken and the observer is running.
    co_await restoreStartupConnection(container, connectAfterElevation || shouldConnect);
}

QCoro::Task<bool> initializeStartupConnection(
    ProviderContainer &container, bool resumeLegacyConnection, bool updated, bool updateFailed)
{
    const QPointer<ProviderContainer> scope(&container);
    const std::shared_ptr<ConnectionResumeStore> store = container.read(connectionResumeStoreProvider);
    std::optional<bool> decision;
    try {
        decision = co_await store->takeUpdateResume(resumeLegacyConnection, updated, updateFailed);
    } catch (const std::exception &error) {
        // A failed read leaves `decision` empty, so the start falls back to the auto-connect
        // setting instead of ending here.
        printDebugLine(QStringLiteral("Connection resume state could not be read: ") + errorText(error));
    }
    if (!isUsable(scope)) {
        co_return false;
    }
    // Read only for its effect of creating the observer.
    scope->read(connectionResumeObserverProvider);
    // Tests whether there is a decision, not its value: a stored false returns false even if
    // auto-connect is on.
    if (decision) {
        co_return *decision;
    }
    co_return scope->read(appStorageProvider)->autoConnectOnStart();
}

QCoro::Task<> restoreStartupConnection(ProviderContainer &container, bool connect)
{
    if (!connect) {
        co_return;
    }
    const QPointer<ProviderContainer> scope(&container);
    const std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
    // A copy of the state from before the attempt; the error state below is built on it.
    const MihomoState before = bridge->state().value();
    const StateChangeWatch watch(*bridge);
    try {
        // All three are fetched before the first wait, while the container is known to be there,
        // and the shared pointers keep them alive through the waits.
        const std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
        const std::shared_ptr<NodeGroupsNotifier> groups = container.read(nodeGroupsProvider);
        const std::shared_ptr<PolicyListNotifier> policies = container.read(policyListProvider);
        co_await nodes->loaded();
        co_await groups->loaded();
        co_await policies->loaded();
        if (!isUsable(scope)) {
            co_return;
        }
        const MihomoStatus status = bridge->state().value().status();
        // The watch catches a change that came and went, such as connect followed by disconnect,
        // which the status alone would miss.
        if (!watch.changed() && (status == MihomoStatus::disconnected || status == MihomoStatus::error)) {
            const std::shared_ptr<DesktopConnectionController> controller
                = scope->read(desktopConnectionControllerProvider);
            co_await controller->connect();
        }
    } catch (const std::exception &error) {
        const QString text = errorText(error);
        printDebugLine(QStringLiteral("Startup connection failed: ") + text);
        // A failed connect may have ended in a plain "disconnected" (its clean-up ran): without this line
        // the log would not say why the app did not connect by itself. The log redacts the text.
        ConnectionLog::instance().record(QStringLiteral("ERROR"), QStringLiteral("connection"),
            QStringLiteral("Startup connection failed: ") + text);
        // If the state moved, whatever moved it has the last word. This branch serves failures
        // before any change, for example a list that fails to load, which would otherwise leave no
        // sign in the core state.
        if (!watch.changed()) {
            MihomoStateChange change;
            change.status = MihomoStatus::error;
            change.errorMessage = text;
            change.clearConnectedSince = true;
            bridge->state().set(before.copyWith(change));
        }
    }
}

ConnectionResumeObserver::ConnectionResumeObserver(ProviderContainer &container)
{
    const std::shared_ptr<MihomoBridge> bridge = container.read(mihomoBridgeProvider);
    const std::shared_ptr<ConnectionResumeStore> store = container.read(connectionResumeStoreProvider);
    // Seeded with the present status so that only later changes are recorded.
    auto remembered = std::make_shared<MihomoStatus>(bridge->state().value().status());
    ValueFeed<MihomoState> *feed = &bridge->state();
    // The bridge and the store are held by the connection, so they outlive every notification it takes.
    m_connection = QObject::connect(feed, &Notifier::changed, this, [bridge, store, remembered] {
        const MihomoStatus status = bridge->state().value().status();
        // The feed also notifies when other parts of the state change; those must not cause a
        // write.
        if (status == *remembered) {
            return;
        }
        *remembered = status;
        // The transitional status is already remembered here, so connected, disconnecting,
        // connected records true again at the end, while connected, disconnecting, disconnected
        // records false once.
        if (status == MihomoStatus::connecting || status == MihomoStatus::disconnecting) {
            return;
        }
        // Not awaited: the task starts at once and finishes on its own after the slot returns.
        recordQuietly(store, mihomoRuns(status));
    });
}

void ConnectionResumeObserver::dispose()
{
    // This also lets go of the bridge and the store that the lambda holds.
    QObject::disconnect(m_connection);
}

const Provider<ConnectionResumeObserver> connectionResumeObserverProvider { "connectionResumeObserver",
    [](ProviderContainer &container) { return std::make_shared<ConnectionResumeObserver>(container); } };

} // namespace vesk
