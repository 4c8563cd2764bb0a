/*
 * Turns a close request into either hiding the main window or asking its manager to close it. It
 * hides only when the stored setting asks for it and the tray menu is ready.
 */
#include "client/app/router/desktop_close.h"

#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/features/tray/tray_service.h"
#include "client/ui/window/desktop_window_visibility.h"

namespace vesk {

QCoro::Task<> handleDesktopClose(std::shared_ptr<ProviderContainer> container)
{
    try {
        bool closeToTray = true;
        bool menuReady = false;
        if (container && !container->isDisposed()) {
            // Each read has its own guard, so a failure keeps that one default and the other value
            // is still read.
            try {
                closeToTray = container->read(appStorageProvider)->closeToTray();
            } catch (...) { }
            try {
                menuReady = container->read(trayServiceProvider)->menuReady();
            } catch (...) { }
        }
        if (closeToTray && menuReady) {
            co_await hideMainWindowToTray();
            co_return;
        }
        if (const auto manager = mainWindowManager()) {
            co_await manager->close();
        }
    } catch (...) {
        // A window that cannot be hidden or closed stays as it is; the user may try again.
    }
}

} // namespace vesk
