#pragma once

#include <QMetaObject>
#include <QObject>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace vesk::detail {

// One thread that runs the store's file work strictly in the order it was posted, so the event loop
// never waits for the disk. Thread-safe.
class StoreWorker {
public:
    // `background`: the thread runs below the normal priority (reading and checking whole files beside the
    // event loop, which must not lose its core to them while it draws).
    explicit StoreWorker(bool background = false);
    ~StoreWorker(); // stops and joins: runs every job posted before
    StoreWorker(const StoreWorker &) = delete;
    StoreWorker &operator=(const StoreWorker &) = delete;

    // Queues `job`; false when the worker was stopped (the job is dropped).
    bool post(std::function<void()> job);
    // Refuses new jobs; the thread ends after the queued ones. Does not wait.
    void stop();
    // Waits for the thread to end (call after stop()).
    void join();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    bool m_background = false;
    std::thread m_thread; // N.B. last: it starts running at once
};

// The outcome of one job. The worker fills `value`/`error`; everything else happens on the owner's
// thread after the queued hand-over (which orders the worker's writes before the owner's reads).
template<typename T> struct JobState {
    using Value = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    Value value {};
    std::exception_ptr error;
    bool done = false;
    std::coroutine_handle<> waiter;
    // Runs on the owner's thread before the waiter resumes, whether or not anybody awaits.
    std::function<void(const std::exception_ptr &)> onDone;

    void finish()
    {
        done = true;
        if (onDone) {
            onDone(error);
        }
        if (auto handle = std::exchange(waiter, {})) {
            handle.resume();
        }
    }
};

// Awaits a JobState: yields the job's value or rethrows its error.
template<typename T> class JobAwaiter {
public:
    explicit JobAwaiter(std::shared_ptr<JobState<T>> state)
        : m_state(std::move(state))
    { }

    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> handle) { m_state->waiter = handle; }
    T await_resume()
    {
        if (m_state->error) {
            std::rethrow_exception(m_state->error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*m_state->value);
        }
    }

private:
    std::shared_ptr<JobState<T>> m_state;
};

// Posts `work` to `worker`; its outcome comes back to `context`'s thread. Returns none when the
// worker no longer takes jobs. When `context` dies before the hand-over, the outcome is dropped.
template<typename T>
std::shared_ptr<JobState<T>> postJob(StoreWorker &worker, QObject *context, std::function<T()> work,
    std::function<void(const std::exception_ptr &)> onDone = {})
{
    auto state = std::make_shared<JobState<T>>();
    state->onDone = std::move(onDone);
    const bool posted = worker.post([state, context, work = std::move(work)] {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                state->value.emplace(work());
            }
        } catch (...) {
            state->error = std::current_exception();
        }
        QMetaObject::invokeMethod(
            context, [state] { state->finish(); }, Qt::QueuedConnection);
    });
    if (!posted) {
        return nullptr;
    }
    return state;
}

} // namespace vesk::detail
