#pragma once

#include <QWidget>

namespace vesk::runner {

// The runner's main window, which the app fills. Created hidden at 1280x720 with the title "Vesk"; the app
// shows it. A close event that the app does not ignore destroys the window (as closing a native main window
// does), and the runner's event loop ends with it. On Windows the window carries the taskbar relaunch
// properties from its creation until its destruction.
class HostWindow : public QWidget {
    Q_OBJECT

public:
    explicit HostWindow(QWidget *parent = nullptr);
    // Clears the taskbar relaunch properties while the native window still exists (the base class destroys it).
    ~HostWindow() override;
};

} // namespace vesk::runner
