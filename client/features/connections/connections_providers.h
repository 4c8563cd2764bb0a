#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider.h"
#include "client/features/connections/connection.h"
#include "client/features/connections/connections_service.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <vector>

namespace vesk {

class Clock;

using ConnectionsPausedNotifier = ValueNotifier<bool>;
using ConnectionsFilterNotifier = ValueNotifier<ConnectionsFilter>;
using ConnectionListNotifier = ValueNotifier<std::vector<Connection>>;
using ConnectionCountsNotifier = ValueNotifier<ConnectionCounts>;

// Polls the core's connections once a second of `clock` while not paused (the poll at start and after a
// restart runs even while paused, so the list starts from what the core holds), and holds
// the latest snapshot: the empty one at first and after every failed or unreadable poll. A tick during a
// running poll is dropped. Emits changed() after every published snapshot. Event-loop thread only.
class ConnectionsPolling : public Notifier {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kInterval { 1000 };

    ConnectionsPolling(
        std::shared_ptr<ConnectionsService> service, std::shared_ptr<ConnectionsPausedNotifier> paused, Clock &clock);
    ~ConnectionsPolling() override;

    const ConnectionsSnapshot &snapshot() const { return m_snapshot; }
    // Whether a first snapshot was published: until then the list is still loading.
    bool hasSnapshot() const { return m_published; }
    // Runs the first poll now and then one every interval; the empty snapshot is published first, on the
    // next turn of the event loop, unless the first poll was quicker.
    void start();
    // Starts afresh (after "close all"): publishes the empty snapshot, voids a poll in flight and polls now.
    void restart();
    // Stops the ticks; nothing is published afterwards.
    void dispose();

private:
    QCoro::Task<> runTicks();
    // `immediate`: the poll of a (re)start, which the pause flag does not hold back.
    QCoro::Task<> tick(bool immediate = false);
    void publish(ConnectionsSnapshot snapshot);

    std::shared_ptr<ConnectionsService> m_service;
    std::shared_ptr<ConnectionsPausedNotifier> m_paused;
    Clock &m_clock;
    ConnectionsSnapshot m_snapshot;
    quint64 m_generation = 0;
    bool m_started = false;
    bool m_published = false;
    bool m_running = false;
    bool m_disposed = false;
};

// The service over the core's controller client, with the machine's process scanner as its process source
// (the running processes and the icons of their executables).
extern const Provider<ConnectionsService> connectionsServiceProvider;
extern const Provider<ConnectionsPausedNotifier> connectionsPausedProvider;
extern const Provider<ConnectionsFilterNotifier> connectionsFilterProvider;
// Reading it starts the polling, which runs until the container is disposed.
extern const Provider<ConnectionsPolling> connectionsPollingProvider;
extern const Provider<ConnectionListNotifier> filteredConnectionsProvider;
extern const Provider<ConnectionCountsNotifier> connectionCountsProvider;

} // namespace vesk
