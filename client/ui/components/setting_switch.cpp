/*
 * Runs an asynchronous action behind a toggle and keeps the shown value in step with its outcome.
 * A click or toggle() leads to change(), which shows the new value, sets m_busy, awaits the action
 * and restores the old value on failure. Whether the switch reacts is decided in refresh() from
 * m_busy, m_action and m_allowed, so it has to run after a change to one of them.
 */
#include "client/ui/components/setting_switch.h"

#include "client/core/errors/app_exception.h"
#include "client/ui/components/compact_switch.h"
#include "client/ui/components/snack_bar.h"

#include <QHBoxLayout>
#include <QPointer>

namespace vesk {

SettingSwitch::SettingSwitch(QWidget *parent)
    : SettingSwitch(false, {}, parent)
{ }

SettingSwitch::SettingSwitch(bool value, Action action, QWidget *parent)
    : QWidget(parent)
    , m_switch(new CompactSwitch(this))
    , m_action(std::move(action))
    , m_report([](QWidget *origin, const std::exception_ptr &error) { showSnackBar(origin, errorText(error)); })
{
    auto *line = new QHBoxLayout(this);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(m_switch);
    m_switch->setValue(value);
    refresh();
}

bool SettingSwitch::value() const
{
    return m_switch->value();
}

void SettingSwitch::setValue(bool value)
{
    // A value that comes while an action runs is dropped, not kept for later.
    if (!m_busy) {
        m_switch->setValue(value);
    }
}

void SettingSwitch::setAction(Action action)
{
    m_action = std::move(action);
    refresh();
}

void SettingSwitch::setAllowed(bool allowed)
{
    m_allowed = allowed;
    refresh();
}

void SettingSwitch::setFailureReport(FailureReport report)
{
    m_report = std::move(report);
}

bool SettingSwitch::isInteractive() const
{
    return m_switch->hasOnChanged();
}

void SettingSwitch::toggle()
{
    if (isInteractive()) {
        change(!m_switch->value());
    }
}

QSize SettingSwitch::sizeHint() const
{
    return m_switch->sizeHint();
}

void SettingSwitch::refresh()
{
    if (m_busy) {
        // Enabled while the change runs, only deaf to clicks and keys: a disabled switch would hand the keyboard
        // focus to the next control, whose setting the next Space would then change.
        m_switch->setOnChanged([](bool) { });
    } else if (m_action && m_allowed) {
        // The returned task can be dropped: a QCoro coroutine starts at once and runs on without
        // it.
        m_switch->setOnChanged([this](bool value) { change(value); });
    } else {
        m_switch->setOnChanged({});
    }
}

QCoro::Task<> SettingSwitch::change(bool value)
{
    // The comparison is with the shown value, so the switch must report a click before showing the
    // new value, or the action would not run.
    if (!m_action || m_busy || value == m_switch->value()) {
        co_return;
    }
    QPointer<SettingSwitch> self(this);
    const bool previous = m_switch->value();
    m_switch->setValue(value);
    m_busy = true;
    refresh();
    // A copy: the owner may replace the action while this one runs.
    const Action action = m_action;
    std::exception_ptr failure;
    try {
        // A coroutine lambda reads its captures from the closure, so the local copy has to live
        // until the await ends.
        QCoro::Task<> running = action(value);
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    // The switch may be deleted during the await, so no member may be touched before this check.
    if (!self) {
        co_return;
    }
    if (failure) {
        m_switch->setValue(previous);
    }
    // The refresh takes up an action or permission set during the run. The report comes last, when
    // the switch is unlocked again.
    m_busy = false;
    refresh();
    if (failure && m_report) {
        m_report(this, failure);
    }
}

} // namespace vesk
