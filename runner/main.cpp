#include "engine/channel_invoke.h"
#include "engine/in_memory_messenger.h"
#include "runner/app_loader.h"
#include "runner/host_window.h"
#include "runner/runner_host.h"

#include <QApplication>
#include <QByteArray>
#include <QPointer>
#include <QStringList>

#include <cstdio>
#include <vector>

namespace {

void printError(const QString &message)
{
    std::fprintf(stderr, "vesk: %s\n", message.toLocal8Bit().constData());
}

} // namespace

int main(int argc, char **argv)
{
    // Taken before QApplication strips the options it knows: the app gets every argument unchanged.
    std::vector<QByteArray> rawArguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Vesk"));
    QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
    app.setProperty("vesk.buildNumber", VESK_BUILD_NUMBER);
    // The app decides when a hidden or closed window ends the run (tray, floating window); the run ends when
    // the main window is destroyed.
    QApplication::setQuitOnLastWindowClosed(false);

    QStringList arguments;
    for (const auto &raw : rawArguments) {
        arguments.append(QString::fromLocal8Bit(raw));
    }

    // N.B. the messenger is declared before the window so that it outlives the app's objects on the window.
    vesk::InMemoryMessenger messenger(vesk::queuedDispatcher(&app));
    QPointer<vesk::runner::HostWindow> window = new vesk::runner::HostWindow();
    QObject::connect(window.data(), &QObject::destroyed, &app, [] { QCoreApplication::quit(); });
    vesk::runner::RunnerHost host(
        arguments, vesk::runner::RunnerHost::defaultAssetFolder(), window.data(), messenger.appEnd());

    vesk::runner::AppLoader loader(vesk::runner::AppLoader::defaultLibraryPath());
    const vesk::AppEntryFunction entry = loader.load();
    if (!entry) {
        printError(loader.errorString());
        delete window.data();
        return 1;
    }

    const int entryCode = entry(&host);
    if (entryCode != 0) {
        printError(QStringLiteral("The app's entry point failed with code %1").arg(entryCode));
        delete window.data();
        return entryCode;
    }

    const int exitCode = window ? app.exec() : 0;
    delete window.data();
    return exitCode;
}
