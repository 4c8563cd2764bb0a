#pragma once

// An engine host as the runner gives one, without a window and with an in-memory messenger: for tests that make
// the app's hooks, lifecycle or tray the way the app does but need no main window.

#include "engine/engine_host.h"
#include "engine/in_memory_messenger.h"

#include <QStringList>

namespace vesk::test {

class WindowlessHost final : public EngineHost {
public:
    QStringList arguments() const override { return {}; }
    QString assetFolder() const override { return {}; }
    QWidget *hostWindow() const override { return nullptr; }
    BinaryMessenger &messenger() const override { return m_messenger.appEnd(); }

private:
    mutable InMemoryMessenger m_messenger;
};

} // namespace vesk::test
