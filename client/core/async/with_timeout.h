#pragma once

#include "client/core/async/shared_future.h"
#include "client/core/errors/app_exception.h"

#include <chrono>

namespace vesk {

// Awaits `task` for at most `timeout`. On time-out this fails with TimeoutError while the task keeps
// running to its own end; its later result is dropped.
template<typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds timeout)
{
    SharedFuture<T> future(std::move(task));
    if (!co_await future.waitFor(timeout)) {
        throw TimeoutError(QStringLiteral("Timed out after %1 ms").arg(timeout.count()));
    }
    co_return co_await future.wait();
}

} // namespace vesk
