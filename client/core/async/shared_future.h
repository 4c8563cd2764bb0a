#pragma once

#include <QObject>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <coroutine>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <type_traits>

namespace vesk {

namespace detail {

// Completion shared by every waiter of one operation. Waiters are resumed directly, in the order
// they started waiting, when the operation completes.
struct CompletionState {
    struct Waiter {
        std::coroutine_handle<> handle;
        QTimer *timer = nullptr;
        bool timedOut = false;
    };

    bool done = false;
    std::exception_ptr error;
    std::list<Waiter *> waiters;

    void complete()
    {
        done = true;
        auto pending = std::move(waiters);
        waiters.clear();
        for (Waiter *waiter : pending) {
            if (waiter->timer) {
                waiter->timer->stop();
            }
        }
        for (Waiter *waiter : pending) {
            waiter->handle.resume();
        }
    }
};

struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

// co_await yields true when the state completed, false when `timeout` passed first
// (a negative timeout waits without limit).
class CompletionAwaiter {
public:
    CompletionAwaiter(std::shared_ptr<CompletionState> state, std::chrono::milliseconds timeout)
        : m_state(std::move(state))
        , m_timeout(timeout)
    {
    }

    bool await_ready() const noexcept { return m_state->done; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        m_waiter.handle = handle;
        if (m_timeout.count() >= 0) {
            m_timer.reset(new QTimer);
            m_timer->setSingleShot(true);
            m_waiter.timer = m_timer.get();
            QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
                m_state->waiters.remove(&m_waiter);
                m_waiter.timedOut = true;
                m_waiter.handle.resume();
            });
            m_timer->start(m_timeout);
        }
        m_state->waiters.push_back(&m_waiter);
    }

    bool await_resume() const noexcept { return !m_waiter.timedOut; }

private:
    std::shared_ptr<CompletionState> m_state;
    std::chrono::milliseconds m_timeout;
    CompletionState::Waiter m_waiter;
    // N.B. deleted later: the awaiter may die inside the timer's own signal.
    std::unique_ptr<QTimer, DeleteLater> m_timer;
};

template<typename T>
struct SharedState : CompletionState {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

} // namespace detail

// The result of one running operation that any number of callers may await, each getting a copy of
// the value or the same error. The operation runs on by itself (it is never cancelled by a waiter
// going away). Event-loop thread only.
template<typename T = void>
class SharedFuture {
public:
    SharedFuture() = default;

    // Starts awaiting `task` at once; the future completes when it does.
    explicit SharedFuture(QCoro::Task<T> task)
        : m_state(std::make_shared<detail::SharedState<T>>())
    {
        drive(std::move(task), m_state);
    }

    static SharedFuture completed()
        requires std::is_void_v<T>
    {
        SharedFuture f;
        f.m_state = std::make_shared<detail::SharedState<T>>();
        f.m_state->done = true;
        return f;
    }

    bool isValid() const { return m_state != nullptr; }
    bool isDone() const { return m_state && m_state->done; }
    bool hasError() const { return m_state && m_state->error; }

    // Awaits the operation. An invalid (default) future completes at once with a default value.
    QCoro::Task<T> wait() const
    {
        auto state = m_state;
        if (!state) {
            if constexpr (std::is_void_v<T>) {
                co_return;
            } else {
                co_return T{};
            }
        }
        co_await detail::CompletionAwaiter(state, std::chrono::milliseconds(-1));
        if (state->error) {
            std::rethrow_exception(state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            // N.B. QCoro moves whatever co_return names: hand each waiter its own copy, never the shared value.
            T copy = *state->value;
            co_return copy;
        }
    }

    // Waits at most `timeout` for the operation; true when it is done (with a value or an error).
    QCoro::Task<bool> waitFor(std::chrono::milliseconds timeout) const
    {
        auto state = m_state;
        if (!state) {
            co_return true;
        }
        co_return co_await detail::CompletionAwaiter(state, timeout);
    }

private:
    static QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<detail::SharedState<T>> state)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
            } else {
                state->value = co_await std::move(task);
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        state->complete();
    }

    std::shared_ptr<detail::SharedState<T>> m_state;
};

} // namespace vesk
