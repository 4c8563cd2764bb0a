#include "client/app/startup/app_startup.h"

#include "client/app/startup/provider_scope.h"
#include "client/app/startup/startup_task.h"
#include "client/core/diagnostics/connection_log.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/language/app_language.h"
#include "client/core/mihomo/mihomo_providers.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/packages/free_subscriptions/onboarding_state.h"
#include "client/platform/system_proxy.h"

#include <QCoreApplication>

#include <optional>

namespace vesk {

namespace {

const QString kSettingsBox = QStringLiteral("settings");
const QString kNodesCacheBox = QStringLiteral("nodes_cache");
const QString kSubscriptionsBox = QStringLiteral("subscriptions");
const QString kProcessRulesBox = QStringLiteral("process_rules");
const QString kOnboardingKey = QStringLiteral("free_onboarding_v1");

std::optional<bool> g_firstLaunch;

// Holds the app's store for the rest of the run. A child of the application object, so that the store is
// destroyed with it as the runner's entry returns, before the process ends (the shutdown has closed it by then;
// a run that never got there still has its queued writes finished there).
class LocalStoreOwner : public QObject {
public:
    LocalStoreOwner(std::shared_ptr<BoxStore> store, QObject *parent)
        : QObject(parent)
        , m_store(std::move(store))
    { }

private:
    std::shared_ptr<BoxStore> m_store;
};

// One store per process: a Retry keeps the boxes that are already open.
BoxStore &storeFor(const QString &folder)
{
    try {
        BoxStore &existing = localStore();
        if (existing.folder() == folder) {
            return existing;
        }
    } catch (const StateError &) {
        // No store yet: the first attempt creates it.
    }
    auto store = std::make_shared<BoxStore>(folder);
    // A box's file is checked after it opened, so damage found then is logged as a failed opening is; the
    // box refuses its writes from then on and leaves the file as it is.
    QObject::connect(store.get(), &BoxStore::boxDamaged, store.get(), [](const QString &, const QString &message) {
        ConnectionLog::instance().record(QStringLiteral("ERROR"), QStringLiteral("startup"), message);
    });
    QObject::connect(store.get(), &BoxStore::boxNotice, store.get(), [](const QString &, const QString &message) {
        ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("startup"), message);
    });
    setLocalStore(store);
    new LocalStoreOwner(store, QCoreApplication::instance());
    return *store;
}

QCoro::Task<> openBox(BoxStore &store, const QString &name, QStringList deferred = {})
{
    if (!store.isBoxOpen(name)) {
        auto opening = store.openBox(name, std::move(deferred));
        co_await std::move(opening);
    }
}

} // namespace

bool firstLaunchFlag(const BoxStore &store)
{
    if (!g_firstLaunch) {
        g_firstLaunch = !store.boxFileExists(kSettingsBox) && !store.boxFileExists(kNodesCacheBox)
            && !store.boxFileExists(kSubscriptionsBox);
    }
    return *g_firstLaunch;
}

void resetFirstLaunchFlagForTesting()
{
    g_firstLaunch.reset();
}

QCoro::Task<DesktopStartupResult> initializeApplication(
    QStringList arguments, StartupEnvironment environment, DesktopHooks hooks)
{
    auto &log = ConnectionLog::instance();

    // Not awaited: the log may still be loading its files while the store opens.
    runDesktopStartupTask<void>(QStringLiteral("diagnostics"), environment.installDiagnostics);

    log.record(QStringLiteral("INFO"), QStringLiteral("startup"), QStringLiteral("local storage started"));
    BoxStore *store = &storeFor(environment.storeFolder);
    const bool firstLaunch = firstLaunchFlag(*store);
    co_await openBox(*store, kSettingsBox);
    // The node list is read right after the opening: nothing before the first frame needs it, and with
    // thousands of nodes reading it is most of what opening the boxes costs.
    QStringList deferredNodes;
    deferredNodes << QStringLiteral("nodes");
    auto openingNodes = openBox(*store, kNodesCacheBox, std::move(deferredNodes));
    co_await std::move(openingNodes);
    co_await openBox(*store, kSubscriptionsBox);

    Box *settings = store->box(kSettingsBox);
    std::function<QCoro::Task<>(QString)> writeOnboarding = [settings](QString value) -> QCoro::Task<> {
        Json stored(value.toStdString());
        co_await settings->put(kOnboardingKey, std::move(stored));
    };
    const std::optional<Json> onboarding = settings->get(kOnboardingKey);
    co_await initializeFreeOnboarding(onboarding, firstLaunch, std::move(writeOnboarding));
    co_await openBox(*store, kProcessRulesBox);
    log.record(QStringLiteral("INFO"), QStringLiteral("startup"), QStringLiteral("local storage completed"));

    auto container = std::make_shared<ProviderContainer>();
    try {
        if (environment.configureContainer) {
            environment.configureContainer(*container);
        }
        // N.B. before the system proxy: a leftover core still answering on the mixed port would make a proxy
        // the crashed run left switched on look alive.
        auto coreRecovery = container->read(startupCoreRecoveryProvider);
        std::function<QCoro::Task<>()> stopLeftover = [coreRecovery]() { return (*coreRecovery)(); };
        co_await runDesktopStartupTask<void>(QStringLiteral("core recovery"), std::move(stopLeftover), std::nullopt);

        auto systemProxy = container->read(systemProxyProvider);
        // N.B. GCC 12 destroys capturing temporaries of a co_await expression twice: name them first.
        std::function<QCoro::Task<>()> recover = [systemProxy]() { return systemProxy->recoverStaleProxy(); };
        co_await runDesktopStartupTask<void>(QStringLiteral("system proxy recovery"), std::move(recover), std::nullopt);

        auto language = container->read(appLanguageProvider);
        AppI18n::setActiveLanguage(language->language());
    } catch (...) {
        container->dispose();
        throw;
    }

    DesktopStartupResult result;
    auto *scope = new ProviderScope(container);
    if (hooks.createRootView) {
        scope->setContent(hooks.createRootView(container));
    }
    result.root = scope;
    result.startServices
        = [container, arguments, hooks]() { return initializeDesktopServices(container, arguments, hooks); };
    co_return result;
}

QCoro::Task<> initializeDesktopServices(
    std::shared_ptr<ProviderContainer> container, QStringList arguments, DesktopHooks hooks)
{
    const StartupFlags flags = StartupFlags::fromArguments(arguments);

    if (hooks.removeUnfinishedUpdates) {
        hooks.removeUnfinishedUpdates(*container);
    }
    if (flags.updateFailed && hooks.noteFailedUpdate) {
        hooks.noteFailedUpdate(*container, flags.updateLog);
    }

    std::shared_ptr<DesktopLifecycle> lifecycle;
    if (hooks.createLifecycle) {
        lifecycle = hooks.createLifecycle(*container);
        // The container keeps it for the shutdown and for as long as the app runs.
        container->overrideWith(desktopLifecycleProvider, lifecycle);
    }

    if (hooks.resumeConnection) {
        // Not awaited and without a time limit: it runs while the window is set up and the tray starts.
        runDesktopStartupTask<void>(
            QStringLiteral("automatic connection"),
            [container, flags, resume = hooks.resumeConnection]() { return resume(*container, flags); }, std::nullopt);
    }

    const bool startMinimized = container->read(appStorageProvider)->startMinimized() && !flags.updated;

    // N.B. GCC 12 destroys capturing temporaries of a co_await expression twice: every action is named first.
    if (hooks.initWindow) {
        std::function<QCoro::Task<>()> configureWindow
            = [init = hooks.initWindow, startMinimized]() { return init(!startMinimized, false); };
        co_await runDesktopStartupTask<void>(
            QStringLiteral("window configuration"), std::move(configureWindow), std::nullopt);
    }

    std::function<QCoro::Task<>()> startTray = [lifecycle]() -> QCoro::Task<> {
        if (lifecycle) {
            co_await lifecycle->init();
        }
    };
    co_await runDesktopStartupTask<void>(QStringLiteral("tray initialization"), std::move(startTray));

    if (startMinimized && hooks.minimizeMainWindow) {
        std::function<QCoro::Task<>()> minimize = hooks.minimizeMainWindow;
        co_await runDesktopStartupTask<void>(QStringLiteral("start minimized"), std::move(minimize));
    }

    if (hooks.initializeWindowActivation) {
        std::function<QCoro::Task<>()> onUpdateShutdown;
        if (lifecycle) {
            onUpdateShutdown = [lifecycle]() { return lifecycle->shutdownForUpdate(); };
        }
        std::function<QCoro::Task<>()> activateWindow
            = [activate = hooks.initializeWindowActivation, onUpdateShutdown]() { return activate(onUpdateShutdown); };
        co_await runDesktopStartupTask<void>(QStringLiteral("window activation"), std::move(activateWindow));
    }

    if (hooks.startDeviceReport) {
        hooks.startDeviceReport(*container);
    }
    if (hooks.servicesStarted) {
        hooks.servicesStarted();
    }
}

} // namespace vesk
