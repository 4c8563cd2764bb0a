#include "client/app/lifecycle/desktop_shutdown.h"

#include "client/core/async/with_timeout.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"

namespace vesk {

DesktopShutdown::DesktopShutdown(
    Action hideWindow, std::vector<Step> steps, Action destroyWindow, std::chrono::milliseconds stepLimit)
    : m_hideWindow(std::move(hideWindow))
    , m_steps(std::move(steps))
    , m_destroyWindow(std::move(destroyWindow))
    , m_stepLimit(stepLimit)
{ }

QCoro::Task<> DesktopShutdown::run()
{
    if (!m_running.isValid()) {
        // The run owns copies of its steps, so it outlives this object if need be.
        m_running = SharedFuture<>(runAll(m_hideWindow, m_steps, m_destroyWindow, m_stepLimit, m_stepEnded));
    }
    const SharedFuture<> running = m_running;
    co_await running.wait();
}

QCoro::Task<> DesktopShutdown::runAll(Action hideWindow, std::vector<Step> steps, Action destroyWindow,
    std::chrono::milliseconds stepLimit, std::function<void(const QString &)> stepEnded)
{
    // N.B. GCC 12 destroys temporaries of a co_await expression twice: every argument is named first.
    QString first = QStringLiteral("hide window");
    co_await runStep(std::move(first), std::move(hideWindow), stepLimit);
    for (Step &step : steps) {
        QString name = step.first;
        co_await runStep(std::move(name), std::move(step.second), stepLimit);
        if (stepEnded) {
            stepEnded(step.first);
        }
    }
    QString last = QStringLiteral("destroy window");
    co_await runStep(std::move(last), std::move(destroyWindow), stepLimit);
}

QCoro::Task<> DesktopShutdown::runStep(QString name, Action action, std::chrono::milliseconds limit)
{
    try {
        if (action) {
            // N.B. GCC 12 destroys temporaries of a co_await expression twice: the task is named first.
            QCoro::Task<> work = action();
            co_await withTimeout(std::move(work), limit);
        }
    } catch (...) {
        // No stack trace exists for C++ exceptions; the line feed keeps the line's form.
        ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("shutdown"),
            name + QStringLiteral(" failed: ") + errorText(std::current_exception()) + QLatin1Char('\n'));
    }
}

} // namespace vesk
