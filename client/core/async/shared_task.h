#pragma once

#include "client/core/async/shared_future.h"

#include <functional>

namespace vesk {

// Single-flight: while one run is in progress, further callers await that same run instead of
// starting another. Once it has finished, the next call starts a new run.
template<typename T = void>
class SharedTask {
public:
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> start)
    {
        if (!m_current.isValid() || m_current.isDone()) {
            m_current = SharedFuture<T>(keepAlive(std::move(start)));
        }
        auto current = m_current;
        co_return co_await current.wait();
    }

    bool isRunning() const { return m_current.isValid() && !m_current.isDone(); }
    // The run in progress or the last one; invalid before the first.
    SharedFuture<T> current() const { return m_current; }

private:
    // A coroutine lambda's captures live in the lambda, not in its frame: the function that holds it must
    // outlive the run, which goes on after the caller's temporary is gone.
    static QCoro::Task<T> keepAlive(std::function<QCoro::Task<T>()> start)
    {
        co_return co_await start();
    }

    SharedFuture<T> m_current;
};

} // namespace vesk
