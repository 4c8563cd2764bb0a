#pragma once

#include "client/core/async/shared_future.h"

#include <QObject>
#include <QThread>

#include <QCoro/QCoroTask>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace vesk {

// Runs blocking work (file hashing, large copies, a system prompt) on a thread of its own and completes on
// the calling event-loop thread with the work's result or error, so the event loop never blocks.
// The work must not touch objects of the event-loop thread.
template<typename T> QCoro::Task<T> runOnOwnThread(std::function<T()> work)
{
    struct State : detail::CompletionState {
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value {};
    };
    auto state = std::make_shared<State>();
    QThread *thread = QThread::create([state, work = std::move(work)] {
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                state->value = work();
            }
        } catch (...) {
            state->error = std::current_exception();
        }
    });
    // N.B. connected before the start, so the end cannot pass unseen; the thread object lives on this thread,
    // which makes the connection queued and the completion run here.
    QObject::connect(thread, &QThread::finished, thread, [state, thread] {
        thread->deleteLater();
        state->complete();
    });
    thread->start();
    co_await detail::CompletionAwaiter(state, std::chrono::milliseconds(-1));
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*state->value);
    }
}

} // namespace vesk
