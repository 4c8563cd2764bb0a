#pragma once

#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {
class CompactSwitch;
}

namespace vesk::dashboard {

// A switch whose change is an asynchronous action: the new position shows at once and the switch is
// locked until the action ends; a failed action puts the old position back and shows the error's text in
// a snack bar. A new value from the owner is taken only while no action runs. GUI thread only.
class SettingSwitch : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<QCoro::Task<>(bool)>;

    explicit SettingSwitch(QWidget *parent = nullptr);

    void setValue(bool value);
    bool value() const;
    // An empty action, or `allowed` false, disables the switch.
    void setAction(Action action);
    void setAllowed(bool allowed);
    bool isRunning() const { return m_running; }
    bool isInteractive() const;
    CompactSwitch *control() const { return m_switch; }

    // Toggles as a click does.
    void toggle();

    QSize sizeHint() const override;

private:
    void refresh();
    QCoro::Task<> run(bool value);

    CompactSwitch *m_switch;
    Action m_action;
    bool m_allowed = true;
    bool m_running = false;
    bool m_value = false;
};

} // namespace vesk::dashboard
