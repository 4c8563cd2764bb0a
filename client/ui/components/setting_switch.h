#pragma once

#include <QWidget>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

namespace vesk {

class CompactSwitch;

// An optimistic switch: a toggle shows the new value at once and locks the switch while its action runs; when
// the action fails the old value comes back and the failure is reported (by default its text in the window's
// snack bar; nothing when the switch is gone by then). A new value from the owner is taken only while no
// action runs. Without an action, or while not allowed, the switch is disabled. GUI thread only.
class SettingSwitch : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>(bool)>;
    // Shows a failed action's error; `origin` is the switch.
    using FailureReport = std::function<void(QWidget *origin, const std::exception_ptr &error)>;

    explicit SettingSwitch(QWidget *parent = nullptr);
    SettingSwitch(bool value, Action action, QWidget *parent = nullptr);

    // The owner's value: shown unless an action runs.
    void setValue(bool value);
    bool value() const;
    // An empty action disables the switch.
    void setAction(Action action);
    // `allowed` false disables the switch until allowed again.
    void setAllowed(bool allowed);
    // Replaces how a failure is reported; an empty report reports nothing.
    void setFailureReport(FailureReport report);
    bool isBusy() const { return m_busy; }
    bool isInteractive() const;
    CompactSwitch *control() const { return m_switch; }

    // Toggles as a click does.
    void toggle();

    QSize sizeHint() const override;

private:
    QCoro::Task<> change(bool value);
    void refresh();

    CompactSwitch *m_switch;
    Action m_action;
    FailureReport m_report;
    bool m_allowed = true;
    bool m_busy = false;
};

} // namespace vesk
