#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace vesk {

// Result type of a start-up task: the action's value, or std::monostate for actions without one.
template<typename T>
using StartupTaskValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

inline constexpr std::chrono::milliseconds kDefaultStartupTaskLimit{5000};

namespace detail {
void logStartupTaskStarted(const QString &name);
void logStartupTaskCompleted(const QString &name);
void logStartupTaskFailed(const QString &name, const std::exception_ptr &error);
QCoro::Task<bool> awaitStartupTask(QCoro::Task<> task, std::optional<std::chrono::milliseconds> limit);
} // namespace detail

// Runs one named step of the start that must never stop it: logs "<name> started" and "<name> completed"
// (INFO/"startup"), or "<name> failed: <error>" (WARNING/"startup") when the action fails or passes its time
// limit, and then yields none. A task that ran out of time keeps running; its later end is not logged.
// `limit` none means no time limit.
template<typename T>
QCoro::Task<std::optional<StartupTaskValue<T>>> runDesktopStartupTask(
    QString name, std::function<QCoro::Task<T>()> action,
    std::optional<std::chrono::milliseconds> limit = kDefaultStartupTaskLimit)
{
    detail::logStartupTaskStarted(name);
    auto value = std::make_shared<std::optional<StartupTaskValue<T>>>();
    auto run = [](std::function<QCoro::Task<T>()> work, std::shared_ptr<std::optional<StartupTaskValue<T>>> out)
        -> QCoro::Task<> {
        if constexpr (std::is_void_v<T>) {
            co_await work();
            *out = std::monostate{};
        } else {
            *out = co_await work();
        }
    };
    std::exception_ptr error;
    bool finished = false;
    try {
        finished = co_await detail::awaitStartupTask(run(std::move(action), value), limit);
    } catch (...) {
        error = std::current_exception();
    }
    if (error || !finished) {
        detail::logStartupTaskFailed(name, error);
        co_return std::nullopt;
    }
    detail::logStartupTaskCompleted(name);
    co_return *value;
}

} // namespace vesk
