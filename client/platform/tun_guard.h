#pragma once

#include <QString>

#include <optional>

#include <QCoro/QCoroTask>

namespace vesk {

class BinaryMessenger;

// The app's side of the runner's TUN guard over "vesk/tun_guard". Holds no state: the runner keeps the guard
// until "disable" or its own end. Channel failures arrive unchanged as ChannelError ("tun_guard_arguments",
// "tun_guard_failed", ...); the core bridge decides what they mean. Event-loop thread; the messenger must
// outlive the guard.
class WindowsTunGuard {
public:
    explicit WindowsTunGuard(BinaryMessenger &messenger);

    // Blocks UDP of every program but the core at `corePath` outside the TUN adapter `device`. Yields the
    // runner's words about what it did when it gives any (Linux: the plan it recorded in place of filters).
    QCoro::Task<std::optional<QString>> enable(QString corePath, QString device);
    // Blocks all traffic of every program but the core (the kill switch's block); `device` may be empty.
    QCoro::Task<std::optional<QString>> protectAll(QString corePath, QString device);
    // Removes every filter of the guard; the runner never fails it.
    QCoro::Task<> disable();
    // Whether the adapter is up and carries the routes; a null answer counts as false.
    QCoro::Task<bool> isTunReady(QString device);

private:
    BinaryMessenger *m_messenger;
};

} // namespace vesk
