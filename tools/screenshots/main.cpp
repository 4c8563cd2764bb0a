// Renders the start-up view, the error view and the desktop shell with every page, in English and Chinese,
// offscreen into PNG files, so that a change of the UI can be looked at.
//
//   vesk-screenshots [output folder]     (default: "screenshots" in the current folder)
#include "client/app/components/desktop_locale_scope.h"
#include "client/app/placeholders/import_subscription_dialog.h"
#include "client/app/router/app_router.h"
#include "client/app/router/quorvel_app.h"
#include "client/app/router/router_outlet.h"
#include "client/app/sidebar/sidebar_sources.h"
#include "client/app/startup/desktop_startup.h"
#include "client/app/theme/app_theme.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <cstdio>
#include <functional>

namespace {

using namespace vesk;

const QSize kWindow(1280, 720);

void spin(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

bool spinUntil(const std::function<bool()> &condition, int ms = 5000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs a task to its end on the event loop (a tool, not product code).
template<typename T> void await(QCoro::Task<T> task)
{
    bool done = false;
    auto run = [](QCoro::Task<T> inner, bool &finished) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (...) { }
        finished = true;
    };
    auto runner = run(std::move(task), done);
    spinUntil([&done] { return done; }, 30000);
}

class Shooter {
public:
    explicit Shooter(QString folder)
        : m_folder(std::move(folder))
    { }

    bool save(QWidget &widget, const QString &name)
    {
        // Past the sidebar's 200 ms fill fades.
        spin(300);
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        const bool ok = widget.grab().save(path);
        std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
        m_failed = m_failed || !ok;
        return ok;
    }

    bool failed() const { return m_failed; }

private:
    QString m_folder;
    bool m_failed = false;
};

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

void shootShell(Shooter &shooter, const QString &language)
{
    auto container = std::make_shared<ProviderContainer>();
    await(container->read(appStorageProvider)->setLocale(language));
    // Fixture data: the free-import entry of a fresh installation, and a connection on the home page shot.
    container->read(sidebarLibraryProvider)->setValue(SidebarLibrary { 0, 0 });

    QuorvelApp app(container);
    app.resize(kWindow);
    app.show();
    spin(100);

    const QStringList routes { QStringLiteral("/home"), QStringLiteral("/nodes"), QStringLiteral("/policy"),
        QStringLiteral("/node-groups"), QStringLiteral("/process-rules"), QStringLiteral("/connections"),
        QStringLiteral("/traffic"), QStringLiteral("/logs"), QStringLiteral("/deployment"),
        QStringLiteral("/promotion"), QStringLiteral("/settings") };
    for (const QString &route : routes) {
        await(app.router()->go(route));
        app.outlet()->finishChange();
        shooter.save(app, QStringLiteral("shell-%1-%2").arg(route.mid(1), language));
    }

    await(app.router()->go(QStringLiteral("/home")));
    app.outlet()->finishChange();
    container->read(sidebarLibraryProvider)->setValue(SidebarLibrary { 12, 1 });
    container->read(sidebarStatusProvider)
        ->setValue({ SidebarConnectionStatus::connected, std::chrono::seconds(2 * 3600 + 14 * 60 + 9),
            QStringLiteral("Tokyo · Premium 01"), QStringLiteral("jp"), false });
    shooter.save(app, QStringLiteral("shell-home-connected-%1").arg(language));

    container->read(sidebarStatusProvider)
        ->setValue({ SidebarConnectionStatus::error, std::chrono::milliseconds(0), QString(), QString(), false });
    shooter.save(app, QStringLiteral("shell-home-error-%1").arg(language));

    auto dialog = showImportSubscriptionDialog(app.outlet(), true, true);
    shooter.save(app, QStringLiteral("import-dialog-%1").arg(language));
    container->dispose();
}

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

    const QString folder
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::current().filePath(QStringLiteral("screenshots"));
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "vesk-screenshots: cannot create %s\n", qPrintable(folder));
        return 1;
    }

    QTemporaryDir storeFolder;
    auto store = std::make_shared<BoxStore>(storeFolder.path());
    await(store->openBox(QStringLiteral("settings")));
    setLocalStore(store);

    Shooter shooter(folder);
    for (const QString &language : { QStringLiteral("en"), QStringLiteral("zh") }) {
        shootStartup(shooter, language);
        shootShell(shooter, language);
    }

    await(store->close());
    setLocalStore(nullptr);
    return shooter.failed() ? 1 : 0;
}

#include "main.moc"
