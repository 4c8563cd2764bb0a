#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <type_traits>
#include <functional>
#include <stdexcept>

namespace vesk::test {

// Runs the event loop until `task` completes and returns its result (tests only: product code never
// blocks on a task).
// (QCoro's waitFor never returns when the task fails, so the error is carried out by hand.)
template<typename T>
T runTask(QCoro::Task<T> task)
{
    std::exception_ptr error;
    auto guarded = [](QCoro::Task<T> inner, std::exception_ptr &failure) -> QCoro::Task<std::conditional_t<std::is_void_v<T>, bool, T>> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                co_return true;
            } else {
                co_return co_await std::move(inner);
            }
        } catch (...) {
            failure = std::current_exception();
        }
        co_return {};
    };
    auto result = QCoro::waitFor(guarded(std::move(task), error));
    if (error) {
        std::rethrow_exception(error);
    }
    if constexpr (!std::is_void_v<T>) {
        return result;
    }
}

// Spins the event loop until `condition` holds or `timeout` passes; true when it held.
inline bool spinUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeout.count()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

} // namespace vesk::test
