#include "client/app/lifecycle/early_termination.h"

#include "client/app/lifecycle/termination_signals.h"
#include "client/app/startup/desktop_startup.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "client/ui/window/window_manager.h"

#include <QCoreApplication>
#include <QPointer>

#include <qcoro/qcorotask.h>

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

void listen()
{
    State &s = state();
    if (s.listener) {
        return;
    }
    s.listener = new TerminationSignals(QCoreApplication::instance());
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
}

void watchStartup(DesktopStartup *startup)
{
    State &s = state();
    s.startup = startup;
    if (s.listener) {
        QObject::connect(startup, &DesktopStartup::stateChanged, s.listener, [] { act(); });
    }
}

HandOver handOver()
{
    State &s = state();
    if (!s.listener) {
        return {};
    }
    // Requests already on their way to the event loop are taken in first.
    s.listener->takePending();
    QObject::disconnect(s.listener, &TerminationSignals::requested, nullptr, nullptr);
    if (s.startup) {
        QObject::disconnect(s.startup, nullptr, s.listener, nullptr);
    }
    HandOver result { std::exchange(s.listener, nullptr), std::exchange(s.held, std::nullopt) };
    return result;
}

} // namespace vesk::early_termination
