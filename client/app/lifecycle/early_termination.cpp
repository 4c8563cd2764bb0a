#include "client/app/lifecycle/early_termination.h"

#include "client/app/lifecycle/termination_signals.h"
#include "client/app/startup/desktop_startup.h"
#include "client/app/window/window_manager.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"

#include <QPointer>

#include <qcoro/qcorotask.h>

#ifndef Q_OS_WIN
#include <signal.h>
#endif

namespace vesk::early_termination {

namespace {

struct State {
    TerminationSignals *listener = nullptr;
    QPointer<DesktopStartup> startup;
    std::optional<QString> held;
    bool ending = false;
};

State &state()
{
    static State instance;
    return instance;
}

// The start failed and nothing runs but the error view: the store closes and the window goes, which ends the
// run (the runner leaves its loop when the window is destroyed).
QCoro::Task<> endFromErrorView()
{
    try {
        co_await localStore().close();
    } catch (const std::exception &) {
        // No store was opened, or closing it failed: the window goes all the same.
    }
    if (const auto manager = mainWindowManager()) {
        try {
            co_await manager->setPreventClose(false);
        } catch (const std::exception &) { }
        co_await manager->destroy();
    }
}

void act()
{
    State &s = state();
    if (!s.held || s.ending || !s.startup || s.startup->state() != DesktopStartup::State::Failed) {
        return;
    }
    s.ending = true;
    ConnectionLog::instance().recordAndWriteNow(
        QStringLiteral("INFO"), QStringLiteral("shutdown"), *s.held + QStringLiteral(" received: shutting down"));
    endFromErrorView();
}

} // namespace

void listen(DesktopStartup *startup)
{
    State &s = state();
    s.startup = startup;
    if (s.listener) {
        return;
    }
    s.listener = new TerminationSignals(startup);
    QObject::connect(s.listener, &TerminationSignals::requested, s.listener, [](const QString &reason) {
        State &now = state();
        if (now.held) {
            return;
        }
        now.held = reason;
        ConnectionLog::instance().record(QStringLiteral("INFO"), QStringLiteral("shutdown"),
            reason + QStringLiteral(" received during the start: shutting down once it has ended"));
        act();
    });
    QObject::connect(startup, &DesktopStartup::stateChanged, s.listener, [] { act(); });
}

std::optional<QString> handOver()
{
    State &s = state();
    if (!s.listener) {
        return std::nullopt;
    }
#ifndef Q_OS_WIN
    // Blocked before the handlers go: a signal that comes now waits for the next listener.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int number : { SIGTERM, SIGINT, SIGHUP }) {
        sigaddset(&stops, number);
    }
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
#endif
    // Requests already on their way to the event loop are taken in first.
    s.listener->takePending();
    delete s.listener;
    s.listener = nullptr;
    return std::exchange(s.held, std::nullopt);
}

} // namespace vesk::early_termination
