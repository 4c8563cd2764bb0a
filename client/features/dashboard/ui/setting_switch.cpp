/*
 * Runs an asynchronous setting change behind a CompactSwitch. Clicks and toggle() both end in
 * run(), which shows the new position, waits for the action and then settles on the new or the
 * previous value. refresh() gives the inner switch a handler only when an action is set, allowed
 * and not already running, so isInteractive() just asks whether that handler exists.
 */
#include "client/features/dashboard/ui/setting_switch.h"

#include "client/app/components/compact_switch.h"
#include "client/core/errors/app_exception.h"
#include "client/features/dashboard/ui/snack_bar.h"

#include <QHBoxLayout>
#include <QPointer>

namespace vesk::dashboard {

SettingSwitch::SettingSwitch(QWidget *parent)
    : QWidget(parent)
    , m_switch(new CompactSwitch(this))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_switch);
    refresh();
}

void SettingSwitch::setValue(bool value)
{
    if (!m_running) {
        m_value = value;
        m_switch->setValue(value);
    }
}

bool SettingSwitch::value() const
{
    return m_switch->value();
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

bool SettingSwitch::isInteractive() const
{
    return m_switch->hasOnChanged();
}

void SettingSwitch::toggle()
{
    if (isInteractive()) {
        run(!m_switch->value());
    }
}

QSize SettingSwitch::sizeHint() const
{
    return m_switch->sizeHint();
}

void SettingSwitch::refresh()
{
    if (m_action && m_allowed && !m_running) {
        m_switch->setOnChanged([this](bool value) { run(value); });
    } else {
        m_switch->setOnChanged({});
    }
}

QCoro::Task<> SettingSwitch::run(bool value)
{
    if (m_running || !m_action) {
        co_return;
    }
    QPointer<SettingSwitch> self(this);
    // m_value is the last settled position, while the inner switch already shows the requested
    // one; a failure returns to this copy.
    const bool previous = m_value;
    m_running = true;
    m_switch->setValue(value);
    refresh();
    std::optional<QString> failure;
    try {
        co_await m_action(value);
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // The widget may be deleted during the wait, so no member can be touched before this check.
    if (!self) {
        co_return;
    }
    m_running = false;
    m_value = failure ? previous : value;
    m_switch->setValue(m_value);
    refresh();
    if (failure) {
        showSnackBar(this, *failure);
    }
}

} // namespace vesk::dashboard
