#pragma once

#include "client/app/startup/app_startup.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedLayout>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace vesk {

class BusyIndicator;

// The start-up view: a spinner while phase one runs, then the root view in its place; after a failure an
// error message with a Retry button. Runs phase two after the root view's first frame.
class DesktopStartup : public QWidget {
    Q_OBJECT
public:
    enum class State { Starting, Failed, Running };

    DesktopStartup(std::function<QCoro::Task<DesktopStartupResult>()> initialize,
                   std::function<QCoro::Task<>()> onStartupError, QWidget *parent = nullptr);

    State state() const { return m_state; }
    // Starts the first attempt; called once the view is on screen (the first frame).
    void start();
    // Starts a new attempt (the Retry button).
    void retry();

Q_SIGNALS:
    void stateChanged(vesk::DesktopStartup::State state);
    void framePainted();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QCoro::Task<> attempt();
    QCoro::Task<> nextFrame();
    void redraw();

    std::function<QCoro::Task<DesktopStartupResult>()> m_initialize;
    std::function<QCoro::Task<>()> m_onStartupError;
    State m_state = State::Starting;
    bool m_started = false;

    QStackedLayout *m_stack;
    QWidget *m_startPage;
    BusyIndicator *m_spinner;
    QLabel *m_message;
    QPushButton *m_retry;
};

} // namespace vesk
