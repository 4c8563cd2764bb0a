#include "client/app/startup/app_startup.h"
#include "client/app/startup/basic_desktop_hooks.h"
#include "client/app/startup/desktop_startup.h"
#include "client/core/diagnostics/diagnostics.h"
#include "client/core/i18n/app_i18n.h"
#include "engine/engine_host.h"

#include <QDir>
#include <QLocale>
#include <QPointer>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

namespace {

// After a failed start: the small error window, and the activation exchange without an update shutdown.
QCoro::Task<> showStartupErrorWindow(vesk::DesktopHooks hooks)
{
    co_await hooks.initWindow(true, true);
    std::function<QCoro::Task<>()> noUpdateShutdown;
    co_await hooks.initializeWindowActivation(noUpdateShutdown);
}

} // namespace

// The app's entry point, called by the runner once it has loaded data/app.so. Shows the start-up view and
// returns; the start goes on in the runner's event loop.
extern "C" __attribute__((visibility("default"))) int vesk_app_main(vesk::EngineHost *host)
{
    using namespace vesk;
    if (!host || !host->hostWindow()) {
        return 2;
    }
    AppI18n::setActiveLanguage(AppI18n::fromPlatformLocale(QLocale::system()));

    const QStringList arguments = host->arguments();
    const DesktopHooks hooks = basicDesktopHooks(*host);

    StartupEnvironment environment;
    // The boxes lie directly in the user's Documents folder.
    environment.storeFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    QDir().mkpath(environment.storeFolder);
    environment.installDiagnostics = []() { return installDiagnostics(); };

    auto initialize = [arguments, environment, hooks]() {
        return initializeApplication(arguments, environment, hooks);
    };
    auto onStartupError = [hooks]() { return showStartupErrorWindow(hooks); };

    QWidget *window = host->hostWindow();
    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *startup = new DesktopStartup(initialize, onStartupError, window);
    layout->addWidget(startup);
    // The first attempt runs once the view has been laid out and drawn.
    QTimer::singleShot(0, startup, &DesktopStartup::start);
    return 0;
}
