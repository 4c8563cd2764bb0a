#pragma once

#include "client/core/async/shared_future.h"

#include <functional>

namespace vesk {

// Runs operations strictly one after another in the order they were queued. A failed operation
// reports its error to its own caller only; the queue goes on with the next one.
class SerialQueue {
public:
    SerialQueue() : m_tail(SharedFuture<>::completed()) {}

    template<typename T>
    SharedFuture<T> enqueue(std::function<QCoro::Task<T>()> operation)
    {
        SharedFuture<T> result(runAfter<T>(m_tail, std::move(operation)));
        m_tail = SharedFuture<>(settle<T>(result));
        return result;
    }

    // Completes when every operation queued so far has finished.
    QCoro::Task<> drained() const
    {
        auto tail = m_tail;
        co_await tail.wait();
    }

    SharedFuture<> tail() const { return m_tail; }

private:
    template<typename T>
    static QCoro::Task<T> runAfter(SharedFuture<> previous, std::function<QCoro::Task<T>()> operation)
    {
        co_await previous.wait();
        co_return co_await operation();
    }

    template<typename T>
    static QCoro::Task<> settle(SharedFuture<T> operation)
    {
        try {
            co_await operation.wait();
        } catch (...) {
        }
    }

    SharedFuture<> m_tail;
};

} // namespace vesk
