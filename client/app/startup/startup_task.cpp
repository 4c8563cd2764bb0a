/*
 * Supplies the untemplated half of runDesktopStartupTask: the log lines around a step and the wait
 * under an optional limit. The template logs the start, awaits the work here, then logs one
 * outcome.
 */
#include "client/app/startup/startup_task.h"

#include "client/core/async/with_timeout.h"
#include "client/core/diagnostics/connection_log.h"

namespace vesk {
namespace detail {

namespace {
const QString kInfo = QStringLiteral("INFO");
const QString kWarning = QStringLiteral("WARNING");
const QString kStartup = QStringLiteral("startup");
} // namespace

void logStartupTaskStarted(const QString &name)
{
    ConnectionLog::instance().record(kInfo, kStartup, name + QStringLiteral(" started"));
}

void logStartupTaskCompleted(const QString &name)
{
    ConnectionLog::instance().record(kInfo, kStartup, name + QStringLiteral(" completed"));
}

void logStartupTaskFailed(const QString &name, const std::exception_ptr &error)
{
    // No stack trace is available for C++ exceptions; the line feed stays so the line keeps its form.
    const QString text = error ? errorText(error) : QStringLiteral("Timed out");
    ConnectionLog::instance().record(kWarning, kStartup, name + QStringLiteral(" failed: ") + text + QLatin1Char('\n'));
}

// Returns true or throws, so the caller learns of a timeout as an exception: a limit of 5000 ms
// gives "Timed out after 5 seconds", 2500 ms gives "2.5 seconds". Without a limit it waits until
// the task ends.
QCoro::Task<bool> awaitStartupTask(QCoro::Task<> task, std::optional<std::chrono::milliseconds> limit)
{
    SharedFuture<> future(std::move(task));
    if (limit) {
        if (!co_await future.waitFor(*limit)) {
            throw TimeoutError(QStringLiteral("Timed out after %1 seconds").arg(limit->count() / 1000.0));
        }
    }
    co_await future.wait();
    co_return true;
}

} // namespace detail
} // namespace vesk
