#include "client/app/lifecycle/desktop_hooks_factory.h"
#include "client/app/lifecycle/early_termination.h"
#include "client/app/startup/app_startup.h"
#include "client/app/startup/desktop_startup.h"
#include "client/core/async/background.h"
#include "client/app/window/host_window_manager.h"
#include "client/core/diagnostics/diagnostics.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/i18n/translation_tables.h"
#include "client/core/state/provider_container.h"
#include "client/platform/runner_link.h"
#include "client/shared/private_folder.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/window/app_assets.h"
#include "client/ui/window/desktop_window_visibility.h"
#include "engine/engine_host.h"

#include <QApplication>
#include <QBuffer>
#include <QIcon>
#include <QImageReader>
#include <QDir>
#include <QLocale>
#include <QPointer>
#include <QSslConfiguration>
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
    // Before anything else: a logout or `kill` from now on ends the app in order (the runner has held them so far).
    early_termination::listen();
    // Set-ups the event loop would otherwise wait for in the middle of the start run beside it, in the order
    // it needs them: finding the image format plugins (the first image decoded, the window icon), reading the
    // translation tables (the root view's texts) and loading the TLS library (the first secure request, the
    // dashboard's location lookup right after the first frame).
    startOnAppPool([] {
        // A reader asked for a named built-in format looks up the plugins' keys without loading any plugin.
        QBuffer empty;
        QImageReader reader(&empty, "png");
        reader.setAutoDetectImageFormat(false);
        reader.canRead();
        preloadTranslationTables();
        QSslConfiguration::defaultConfiguration();
    });
    if (auto *application = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        AppTheme::apply(*application);
    }
    AppI18n::setActiveLanguage(AppI18n::fromPlatformLocale(QLocale::system()));
    // The first frame needs CJK faces only when the UI speaks a CJK language; otherwise node names and other
    // texts get them once the start is done.
    const QString language = AppI18n::activeLanguage();
    if (language == QLatin1String("zh") || language == QLatin1String("ja") || language == QLatin1String("ko")) {
        AppTheme::ensureCjkFonts();
    }

    QWidget *window = host->hostWindow();
    setAppAssetFolder(host->assetFolder());
    // The title bar, the taskbar and the window switcher show Vesk's own icon.
    window->setWindowIcon(QIcon(appIconPixmap(256)));
    installMainWindow(std::make_shared<HostWindowManager>(window), std::make_shared<ScreenDisplayGeometry>());

    const QStringList arguments = host->arguments();
    DesktopHooks hooks = desktopHooks(*host);
    hooks.servicesStarted = [] { QTimer::singleShot(0, qApp, [] { AppTheme::ensureCjkFonts(); }); };

    StartupEnvironment environment;
    // The boxes lie directly in the user's Documents folder.
    environment.storeFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // A Documents folder the app has to make holds nothing but its stores: the user's alone. One that exists is
    // the user's own and keeps its mode.
    makePrivateFolder(environment.storeFolder, false);
    environment.installDiagnostics = []() { return installDiagnostics(); };
    // Every service that talks to the runner reaches it through the container.
    BinaryMessenger *messenger = &host->messenger();
    environment.configureContainer = [messenger](ProviderContainer &container) {
        container.overrideWith(runnerMessengerProvider, borrowMessenger(*messenger));
    };

    auto initialize
        = [arguments, environment, hooks]() { return initializeApplication(arguments, environment, hooks); };
    auto onStartupError = [hooks]() { return showStartupErrorWindow(hooks); };

    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *startup = new DesktopStartup(initialize, onStartupError, window);
    early_termination::watchStartup(startup);
    layout->addWidget(startup);
    // The first attempt runs once the view has been laid out and drawn.
    QTimer::singleShot(0, startup, &DesktopStartup::start);
    return 0;
}
