// Renders the start-up view, the error view and the desktop shell with every page, in English and Chinese at
// two window sizes, and in Arabic (right to left) and German (long words) at the smaller one, offscreen into PNG
// files, so that a change of the UI can be looked at. The smaller size is the window the app opens on a
// 1280x720 screen (1216x704), and on a 1920x1080 one at 150 % (run with QT_SCALE_FACTOR=1.5 to draw that).
//
//   vesk-screenshots [output folder] [scene] [languages]
//     output folder: default "screenshots" in the current folder; scene: one scene only ("" for all);
//     languages: comma-separated (default: en,zh,ar,de); any other language the app offers is drawn at
//     the smaller size only
#include "client/app/startup/desktop_startup.h"
#include "client/core/i18n/app_i18n.h"
#include "client/ui/window/adaptive_desktop_window.h"
#include "tools/screenshots/shot_support.h"

#include <QApplication>
#include <QDir>
#include <QStandardPaths>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTask>

#include <cstdio>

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

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QStandardPaths::setTestModeEnabled(true);
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vesk"));
    // The product's asset folder beside this program: the bundled fonts and the rendered app icon.
    prepareSceneLook(QCoreApplication::applicationDirPath() + QStringLiteral("/data/assets"));

    const QString folder
        = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::current().filePath(QStringLiteral("screenshots"));
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "vesk-screenshots: cannot create %s\n", qPrintable(folder));
        return 1;
    }

    SceneStage stage;

    // A scene name given after the folder runs that scene only.
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QStringList languages
        = argc > 3 ? QString::fromLocal8Bit(argv[3]).split(QLatin1Char(','), Qt::SkipEmptyParts) : QStringList();
    Shooter shooter(folder);
    // The window the app opens on a 1280x720 screen, and a large one.
    const QSize opened = preferredWindowSize(QSizeF(1280, 720)).toSize();
    const QList<QSize> bothSizes { opened, QSize(1920, 1080) };
    const QList<QSize> smallSize { opened };
    QList<std::pair<QString, QList<QSize>>> runs;
    for (const QString &language : languages.isEmpty()
            ? QStringList { QStringLiteral("en"), QStringLiteral("zh"), QStringLiteral("ar"), QStringLiteral("de") }
            : languages) {
        const bool both = language == QLatin1String("en") || language == QLatin1String("zh");
        runs.push_back({ language, both ? bothSizes : smallSize });
    }
    for (const auto &[language, sizes] : runs) {
        if (only.isEmpty() || only == QStringLiteral("startup")) {
            shootStartup(shooter, language);
        }
        for (const QSize size : sizes) {
            for (const Scene &scene : scenes()) {
                if (!only.isEmpty() && only != scene.name) {
                    continue;
                }
                stage.run(scene, shooter, language, size);
            }
        }
    }
    return shooter.failed() ? 1 : 0;
}

#include "main.moc"
