#pragma once

#include "client/core/async/shared_future.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace vesk {

// The app's one ordered shutdown: "hide window", then every named step in its order, then "destroy window".
// Each step runs even when an earlier one failed; each is given at most `stepLimit` (a step that hangs must
// not leave a hidden process holding the single-instance lock), and only a failure or a time-out is logged,
// as WARNING/"shutdown" "<step> failed: <error>". A step that ran out of time keeps running on its own.
// Event-loop thread only.
class DesktopShutdown {
public:
    using Action = std::function<QCoro::Task<>()>;
    using Step = std::pair<QString, Action>;

    static constexpr std::chrono::milliseconds kDefaultStepLimit { 10000 };

    DesktopShutdown(Action hideWindow, std::vector<Step> steps, Action destroyWindow,
        std::chrono::milliseconds stepLimit = kDefaultStepLimit);

    // Called after each named step has ended (done, failed or out of time) with its name; set it before the
    // first run.
    void onStepEnded(std::function<void(const QString &)> observer) { m_stepEnded = std::move(observer); }

    // Starts the shutdown on the first call; every call yields the same operation, which never fails.
    QCoro::Task<> run();
    bool hasStarted() const { return m_running.isValid(); }

private:
    static QCoro::Task<> runAll(Action hideWindow, std::vector<Step> steps, Action destroyWindow,
        std::chrono::milliseconds stepLimit, std::function<void(const QString &)> stepEnded);
    static QCoro::Task<> runStep(QString name, Action action, std::chrono::milliseconds limit);

    Action m_hideWindow;
    std::vector<Step> m_steps;
    Action m_destroyWindow;
    std::chrono::milliseconds m_stepLimit;
    std::function<void(const QString &)> m_stepEnded;
    SharedFuture<> m_running;
};

} // namespace vesk
