#pragma once

#include <QObject>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <memory>

namespace vesk {

namespace detail {

struct NextSignalState {
    std::coroutine_handle<> handle;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    std::unique_ptr<QTimer> timer;
    QMetaObject::Connection signal;
    QMetaObject::Connection destroyed;
    bool done = false;
    bool fired = false;
};

} // namespace detail

// Waits for the next emission of `signal` by `sender`, at most `timeout` (negative: without limit). True when
// the signal came; false on time-out or when the sender went away. The waiting coroutine resumes once, from
// the event loop (never inside the emission), however often the signal fires meanwhile: QCoro's own signal
// awaiter queues one call per emission and a second call then touches the finished awaiter.
template<typename Sender, typename Signal>
QCoro::Task<bool> nextSignal(Sender *sender, Signal signal, std::chrono::milliseconds timeout)
{
    struct Awaiter {
        Sender *sender;
        Signal signal;
        std::chrono::milliseconds timeout;
        std::shared_ptr<detail::NextSignalState> state = std::make_shared<detail::NextSignalState>();

        bool await_ready() const noexcept { return sender == nullptr; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            std::shared_ptr<detail::NextSignalState> shared = state;
            shared->handle = handle;
            const auto finish = [weak = std::weak_ptr<detail::NextSignalState>(shared)](bool fired) {
                const std::shared_ptr<detail::NextSignalState> live = weak.lock();
                if (!live || live->done) {
                    return;
                }
                live->done = true;
                live->fired = fired;
                QObject::disconnect(live->signal);
                QObject::disconnect(live->destroyed);
                if (live->timer) {
                    live->timer->stop();
                }
                QTimer::singleShot(0, live->context.get(), [live] { live->handle.resume(); });
            };
            shared->signal = QObject::connect(
                sender, signal, shared->context.get(), [finish](auto &&...) { finish(true); }, Qt::DirectConnection);
            shared->destroyed = QObject::connect(
                sender, &QObject::destroyed, shared->context.get(), [finish] { finish(false); }, Qt::DirectConnection);
            if (timeout.count() >= 0) {
                shared->timer = std::make_unique<QTimer>();
                shared->timer->setSingleShot(true);
                QObject::connect(shared->timer.get(), &QTimer::timeout, shared->context.get(), [finish] { finish(false); });
                shared->timer->start(timeout);
            }
        }
        bool await_resume() const noexcept { return state->fired; }
    };
    Awaiter awaiter { sender, signal, timeout };
    const bool fired = co_await awaiter;
    co_return fired;
}

} // namespace vesk
