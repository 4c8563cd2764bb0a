// Renders the start-up view, the error view and the desktop shell with every page, in English and Chinese at
// two window sizes, and in Arabic (right to left) and German (long words) at the smaller one, offscreen into PNG
// files, so that a change of the UI can be looked at.
//
//   vesk-screenshots [output folder] [scene] [languages]
//     output folder: default "screenshots" in the current folder; scene: one scene only ("" for all);
//     languages: a comma-separated subset of en,zh,ar,de (default: all four)
#include "client/app/startup/desktop_startup.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/secure_storage.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "client/platform/runner_link.h"
#include "client/ui/components/desktop_locale_scope.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/window/app_assets.h"
#include "engine/in_memory_messenger.h"
#include "tools/screenshots/shot_support.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

namespace {

using namespace vesk;
using namespace vesk::shots;

const QSize kWindow(1280, 720);

// Never completes: the start-up view stays on its spinner.
class Pending : public QObject {
    Q_OBJECT
public:
    QCoro::Task<DesktopStartupResult> wait()
    {
        co_await qCoro(this, &Pending::never);
        co_return DesktopStartupResult {};
    }
Q_SIGNALS:
    void never();
};

QCoro::Task<DesktopStartupResult> failingStart()
{
    throw StateError(QStringLiteral("fixture failure"));
    co_return DesktopStartupResult {};
}

void shootStartup(Shooter &shooter, const QString &language)
{
    AppI18n::setActiveLanguage(language);
    Pending pending;
    DesktopStartup starting([&pending] { return pending.wait(); }, []() -> QCoro::Task<> { co_return; });
    starting.resize(kWindow);
    starting.show();
    starting.start();
    spin(150);
    shooter.save(starting, QStringLiteral("startup-%1").arg(language));

    DesktopStartup failed([] { return failingStart(); }, []() -> QCoro::Task<> { co_return; });
    failed.resize(440, 260);
    failed.show();
    failed.start();
    spinUntil([&failed] { return failed.state() == DesktopStartup::State::Failed; });
    shooter.save(failed, QStringLiteral("startup-error-%1").arg(language));
}

// The credential store of a scene: in memory, so scenes never reach the system's keychain.
class SceneCredentials final : public vesk::CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto found = m_values.find(key);
        co_return found == m_values.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        m_values[key] = value;
        co_return;
    }

private:
    std::map<QString, QString> m_values;
};

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QStandardPaths::setTestModeEnabled(true);
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vesk"));
    AppTheme::apply(application);
    // The pointer away from every window: at the screen's corner it would hover the title bar's first button
    // (the close button of a right-to-left window).
    QCursor::setPos(QPoint(100000, 100000));
    // The product's asset folder beside this program: the bundled fonts and the rendered app icon.
    setAppAssetFolder(QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets"));

    const QString folder
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::current().filePath(QStringLiteral("screenshots"));
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "vesk-screenshots: cannot create %s\n", qPrintable(folder));
        return 1;
    }

    QTemporaryDir storeFolder;
    auto store = std::make_shared<BoxStore>(storeFolder.path());
    for (const char *box : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
        await(store->openBox(QString::fromLatin1(box)));
    }
    setLocalStore(store);
    // Scenes never reach the internet: country and location look-ups of fixture nodes go nowhere.
    for (const char *key : { "country_lookup_service_url", "ip_geolocation_service_url" }) {
        await(store->box(QStringLiteral("settings"))->put(QString::fromLatin1(key), Json("http://127.0.0.1:9/")));
    }
    // The gallery shows a build made with the makers' free-subscription key (one without shows none of the free
    // offers): a fixture key whose host is nowhere.
    FreeTransportSettings freeTransport;
    freeTransport.keyId = QStringLiteral("vesk-key-gallery");
    freeTransport.clientKey = VeskFreeTransport::encode(QByteArray(32, 'g'));
    freeTransport.hosts = { QStringLiteral("127.0.0.1:9") };
    VeskFreeTransport::instance().setSettings(freeTransport);
    // The runner link of the views that follow the core; nothing answers on its far end.
    InMemoryMessenger runner;

    // A scene name given after the folder runs that scene only.
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QStringList languages
        = argc > 3 ? QString::fromLocal8Bit(argv[3]).split(QLatin1Char(','), Qt::SkipEmptyParts) : QStringList();
    std::sort(scenes().begin(), scenes().end(),
        [](const Scene &a, const Scene &b) { return a.name < b.name; });
    Shooter shooter(folder);
    const QList<QSize> bothSizes { QSize(1280, 720), QSize(1920, 1080) };
    const QList<QSize> smallSize { QSize(1280, 720) };
    const QList<std::pair<QString, QList<QSize>>> runs {
        { QStringLiteral("en"), bothSizes },
        { QStringLiteral("zh"), bothSizes },
        { QStringLiteral("ar"), smallSize },
        { QStringLiteral("de"), smallSize },
    };
    for (const auto &[language, sizes] : runs) {
        if (!languages.isEmpty() && !languages.contains(language)) {
            continue;
        }
        if (only.isEmpty() || only == QStringLiteral("startup")) {
            shootStartup(shooter, language);
        }
        for (const QSize size : sizes) {
            for (const Scene &scene : scenes()) {
                if (!only.isEmpty() && only != scene.name) {
                    continue;
                }
                QTemporaryDir data;
                SceneContext context { shooter, language, size, std::make_shared<ProviderContainer>(), data.path() };
                context.container->overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
                context.container->overrideWith(
                    secureStorageProvider, std::make_shared<SecureStorage>(std::make_shared<SceneCredentials>()));
                await(context.container->read(appStorageProvider)->setLocale(language));
                scene.run(context);
                if (!context.container->isDisposed()) {
                    context.container->dispose();
                }
            }
        }
    }

    await(store->close());
    setLocalStore(nullptr);
    return shooter.failed() ? 1 : 0;
}

#include "main.moc"
