#pragma once

#include "client/core/state/provider.h"
#include "client/core/state/provider_container.h"

#include <QObject>

#include <QCoro/QCoroTask>

namespace vesk {

// After the first frame: decides once whether to connect by itself (restarted elevated, restarted by an
// update while connected, or "auto_connect_on_start") and connects through the connection controller once
// nodes, groups and policies have loaded. Yields to any change of the core state meanwhile: a connect or
// disconnect the user started wins. Starts the resume observer. A failure of the decision is raised to
// the start-up task; a failure of the start-up connection shows in the core state and is not raised.
// `updateFailed`: started again by an installer that could not install an update (ConnectionResumeStore).
QCoro::Task<> resumeConnectionAfterFirstFrame(ProviderContainer &container, bool connectAfterElevation,
    bool resumeLegacyConnection, bool updated, bool updateFailed = false);

// Whether the resume records (or, without a decision, "auto_connect_on_start") ask for a connection;
// starts the resume observer.
QCoro::Task<bool> initializeStartupConnection(
    ProviderContainer &container, bool resumeLegacyConnection, bool updated, bool updateFailed = false);

// With `connect`: waits for nodes, node groups and policies, then connects unless the core state changed
// meanwhile or the core is not disconnected or failed. Never raises.
QCoro::Task<> restoreStartupConnection(ProviderContainer &container, bool connect);

// Records every settled change of the core status as the connection intent for the next start:
// connected and recovering as true, disconnected and error as false; connecting and disconnecting are
// passed over. Event-loop thread only.
class ConnectionResumeObserver : public QObject {
    Q_OBJECT
public:
    explicit ConnectionResumeObserver(ProviderContainer &container);
    // Stops following the core state.
    void dispose();

private:
    QMetaObject::Connection m_connection;
};

// Reading it the first time starts the observer; disposing the container removes it.
extern const Provider<ConnectionResumeObserver> connectionResumeObserverProvider;

} // namespace vesk
