/*
 * Brings up the main window in one coroutine that awaits each window-manager call before starting
 * the next. Launch at sign-in is configured first, then the manager is initialised, the display
 * looked up, the options built and applied, and the window shown last. Manager calls go through
 * `limited`, so an exception from one ends the whole set-up there. The display lookup is the
 * tolerant step: an empty result just leaves the default size in place.
 */
#include "client/app/window/window_setup.h"

#include "client/app/startup/startup_task.h"
#include "client/core/async/with_timeout.h"
#include "client/ui/theme/app_palette.h"
#include "client/ui/window/adaptive_desktop_window.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "client/ui/window/launch_at_startup.h"

#include <QCoreApplication>
#include <QDir>

#include <optional>

namespace vesk {

namespace {

const QString kAppName = QStringLiteral("Vesk");

// N.B. GCC 12 destroys temporaries of a co_await expression twice: callers name the task first.
QCoro::Task<> limited(QCoro::Task<> step, std::chrono::milliseconds limit)
{
    co_await withTimeout(std::move(step), limit);
}

} // namespace

QCoro::Task<> initMainWindow(bool showOnStart, bool startupFailure, WindowSetupLimits limits)
{
    const auto manager = mainWindowManager();
    if (!manager) {
        throw StateError(QStringLiteral("No main window is installed"));
    }

    // N.B. in Windows' own form (backslashes): the entry is read by Windows, by the user in its settings and by
    // the uninstaller, which finds it by the executable's path.
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    // Done before the first awaited step, so sign-in launch is already configured if a window step
    // fails later. The entry takes the form startupExecutablePath gives, while the plain path is
    // passed beside it.
    configureLaunchAtStartup({ kAppName, startupExecutablePath(executable), executable });

    QCoro::Task<> initialized = manager->ensureInitialized();
    co_await limited(std::move(initialized), limits.step);

    std::optional<Display> primary;
    if (!startupFailure) {
        const auto geometry = mainDisplayGeometry();
        // Missing geometry throws inside the task, not in initMainWindow itself, so
        // runDesktopStartupTask receives it like any other failed lookup.
        std::function<QCoro::Task<Display>()> lookup = [geometry]() -> QCoro::Task<Display> {
            if (!geometry) {
                throw StateError(QStringLiteral("No display geometry is installed"));
            }
            co_return co_await geometry->primaryDisplay();
        };
        QString name = QStringLiteral("primary display");
        auto found = co_await runDesktopStartupTask<Display>(std::move(name), std::move(lookup), limits.primaryDisplay);
        if (found) {
            primary = *found;
        }
    }

    QSizeF size(1280, 720);
    // The error window is tested first and never looks a display up, so `primary` can only be set
    // for the main window.
    if (startupFailure) {
        size = QSizeF(440, 260);
    } else if (primary) {
        size = preferredWindowBounds(*primary).size();
    }

    WindowOptions options;
    options.size = size;
    options.center = true;
    // A 1 x 1 minimum keeps the lower bound from interfering with the size chosen above, even the
    // small 440 x 260.
    options.minimumSize = QSizeF(1, 1);
    options.backgroundColor = AppPalette::color(AppPalette::canvas);
    options.skipTaskbar = false;
    options.title = kAppName;
    options.titleBarStyle = startupFailure ? TitleBarStyle::normal : TitleBarStyle::hidden;
    QCoro::Task<> ready = manager->waitUntilReadyToShow(std::move(options));
    co_await limited(std::move(ready), limits.step);

    QCoro::Task<> fullScreen = manager->setFullScreen(false);
    co_await limited(std::move(fullScreen), limits.step);
    QCoro::Task<> maximizable = manager->setMaximizable(false);
    co_await limited(std::move(maximizable), limits.step);
    QCoro::Task<> resizable = manager->setResizable(false);
    co_await limited(std::move(resizable), limits.step);

    // Fitting starts only after the size and the window flags have been applied.
    if (!startupFailure) {
        mainAdaptiveWindow().start();
    }

    QCoro::Task<> preventClose = manager->setPreventClose(!startupFailure);
    co_await limited(std::move(preventClose), limits.step);

    QCoro::Task<> frame = manager->nextFrame();
    co_await limited(std::move(frame), limits.step);

    // This await is not wrapped in `limited`, so no step limit applies to it here. With
    // showOnStart false the set-up ends without asking for the window.
    if (showOnStart) {
        co_await showMainWindowFromTray();
    }
}

} // namespace vesk
