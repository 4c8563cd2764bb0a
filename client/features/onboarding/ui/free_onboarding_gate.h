#pragma once

#include "client/features/onboarding/ui/free_onboarding_gate_inputs.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <QCoro/QCoroTask>

namespace vesk {

// Around the app's routed pages: on a first run (the stored state "pending") it waits until the view it
// opens dialogs on is shown, skips the offer when nodes, groups or subscriptions already exist or the build
// cannot deliver free subscriptions (storing "complete" then too), and otherwise makes the first-use offer
// once; "complete" is stored as the offer opens. Every change of the application's state wakes the background
// subscription refresh and asks for a check again. At most one check is pending and one running. GUI thread only.
class FreeOnboardingGate : public QWidget {
    Q_OBJECT
public:
    explicit FreeOnboardingGate(FreeOnboardingGateInputs inputs, QWidget *parent = nullptr);
    ~FreeOnboardingGate() override;

    static constexpr int kRetryMs = 100;

    bool isDone() const { return m_done; }
    bool isRunning() const { return m_running; }

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void schedule();
    QCoro::Task<> showIfNeeded();
    void waitForNavigator();
    bool navigatorReady() const;
    bool pending() const;
    void applicationStateChanged();

    FreeOnboardingGateInputs m_inputs;
    QPointer<QWidget> m_navigator;
    QTimer m_retry;
    QTimer m_afterFrame;
    // The navigator's window while the gate waits for its first frame.
    QPointer<QWindow> m_awaitedWindow;
    bool m_observing = false;
    bool m_scheduled = false;
    bool m_running = false;
    bool m_done = false;
};

} // namespace vesk
