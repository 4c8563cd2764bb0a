/*
 * Gives the main window its name, title, size and delete-on-close behaviour, and clears its
 * relaunch properties at the end.
 */
#include "runner/host_window.h"

#include "runner/native/platform.h"

#include <cstdint>

namespace vesk::runner {

HostWindow::HostWindow(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("vesk-main-window"));
    setWindowTitle(QStringLiteral("Vesk"));
    resize(1280, 720);
    setAttribute(Qt::WA_DeleteOnClose);
}

HostWindow::~HostWindow()
{
    // internalWinId() is 0 without a native window, whereas winId() would create one during
    // destruction.
    if (const WId handle = internalWinId()) {
        native::clearWindowRelaunchProperties(static_cast<std::uintptr_t>(handle));
    }
}

} // namespace vesk::runner
