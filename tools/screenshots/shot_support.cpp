#include "tools/screenshots/shot_support.h"

#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/secure_storage.h"
#include "client/features/dashboard/map/world_map_canvas.h"
#include "client/features/subscriptions/free/free_subscription_providers.h"
#include "client/packages/free_subscriptions/free_catalog.h"
#include "client/packages/free_subscriptions/free_transport.h"
#include "client/platform/runner_link.h"
#include "client/ui/theme/app_theme.h"
#include "client/ui/window/app_assets.h"

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <map>

namespace vesk::shots {

namespace {

// One turn of the event loop as the app's own loop takes it. The scenes run without exec(), and processEvents()
// alone leaves the widgets a view gave to deleteLater() alive, still drawn under the ones that replaced them.
void turn()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // A short rest between turns: the waits are mostly for timers, and a loop that never rests keeps a processor
    // busy for the whole run (the fit check runs every scene in sixteen languages beside the other tests).
    QThread::msleep(1);
}

} // namespace

void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        turn();
    }
}

bool spinUntil(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        turn();
    }
    return true;
}

Shooter::Shooter(QString folder, int settleMs)
    : m_folder(std::move(folder))
    , m_settleMs(settleMs)
{ }

bool Shooter::save(QWidget &widget, const QString &name)
{
    spin(m_settleMs);
    // A shown world map draws its land once a pool thread has rendered it, later on a busy machine.
    spinUntil([&widget] {
        const QList<WorldMapCanvas *> maps = widget.findChildren<WorldMapCanvas *>();
        return std::all_of(
            maps.begin(), maps.end(), [](const WorldMapCanvas *map) { return !map->isVisible() || map->landReady(); });
    });
    const bool ok = take(widget, name);
    m_failed = m_failed || !ok;
    return ok;
}

bool Shooter::take(QWidget &widget, const QString &name)
{
    const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
    const bool ok = widget.grab().save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

QString SceneContext::name(const QString &base) const
{
    return QStringLiteral("%1-%2-%3x%4").arg(base, language).arg(size.width()).arg(size.height());
}

std::vector<Scene> &scenes()
{
    static std::vector<Scene> all;
    std::sort(all.begin(), all.end(), [](const Scene &a, const Scene &b) { return a.name < b.name; });
    return all;
}

bool registerScene(QString name, std::function<void(SceneContext &)> run)
{
    scenes().push_back({ std::move(name), std::move(run) });
    return true;
}

void prepareSceneLook(const QString &assetFolder)
{
    // The bundled faces, where they lie apart from the program (a test's): the theme names them, and the scenes
    // measure their texts in them. The theme loads those beside the program itself.
    const QString fonts = QDir(assetFolder).filePath(QStringLiteral("fonts"));
    if (QDir(fonts).canonicalPath() != QDir(AppTheme::bundledFontFolder()).canonicalPath()) {
        AppTheme::loadFonts(fonts, AppTheme::FontGroup::latin);
    }
    AppTheme::apply(*qApp);
    QCursor::setPos(QPoint(100000, 100000));
    setAppAssetFolder(assetFolder);
}

SceneStage::SceneStage()
    : m_store(std::make_shared<BoxStore>(m_storeFolder.path()))
{
    for (const char *box : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
        await(m_store->openBox(QString::fromLatin1(box)));
    }
    setLocalStore(m_store);
    // Scenes never reach the internet: country and location look-ups of fixture nodes go nowhere.
    for (const char *key : { "country_lookup_service_url", "ip_geolocation_service_url" }) {
        await(m_store->box(QStringLiteral("settings"))->put(QString::fromLatin1(key), Json("http://127.0.0.1:9/")));
    }
    // The scenes show a build made with the makers' free-subscription key (one without shows none of the free
    // offers): a fixture key whose host is nowhere.
    FreeTransportSettings freeTransport;
    freeTransport.keyId = QStringLiteral("vesk-key-gallery");
    freeTransport.clientKey = VeskFreeTransport::encode(QByteArray(32, 'g'));
    freeTransport.hosts = { QStringLiteral("127.0.0.1:9") };
    VeskFreeTransport::instance().setSettings(freeTransport);
}

SceneStage::~SceneStage()
{
    await(m_store->close());
    setLocalStore(nullptr);
}

void SceneStage::run(const Scene &scene, Shooter &shooter, const QString &language, QSize size)
{
    QTemporaryDir data;
    SceneContext context { shooter, language, size, std::make_shared<ProviderContainer>(), data.path() };
    context.container->overrideWith(runnerMessengerProvider, borrowMessenger(m_runner.appEnd()));
    context.container->overrideWith(
        secureStorageProvider, std::make_shared<SecureStorage>(std::make_shared<MemoryCredentials>()));
    await(context.container->read(appStorageProvider)->setLocale(language));
    scene.run(context);
    if (!context.container->isDisposed()) {
        context.container->dispose();
    }
}

void openAt(QuorvelApp &app, const SceneContext &context, const QString &route)
{
    app.resize(context.size);
    app.show();
    await(app.router()->go(route));
    app.outlet()->finishChange();
}

void awaitFreeCatalog(const SceneContext &context)
{
    const std::shared_ptr<FreeSubscriptionCatalog> catalog = context.container->read(freeSubscriptionsProvider);
    spinUntil([&catalog] { return !catalog->isLoading(); }, 30000);
}

} // namespace vesk::shots
