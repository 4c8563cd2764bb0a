#include "engine/channel_invoke.h"
#include "engine/in_memory_messenger.h"
#include "runner/app_loader.h"
#include "runner/engine_window.h"
#include "runner/native/command_line.h"
#include "runner/native/platform.h"
#include "runner/native/runner_paths.h"
#include "runner/native/single_instance.h"
#include "runner/pattern_stacks.h"
#include "runner/runner_host.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStringList>
#include <QThread>

#ifndef Q_OS_WIN
#include <QSocketNotifier>

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <memory>
#include <string_view>
#include <vector>

namespace {

#ifndef Q_OS_WIN
// SIGTERM, SIGINT and SIGHUP from the first line on: held (blocked) until the app's entry takes them over and
// ends the run in order; until then nothing has been started, so one of them ends the runner with exit code 0.
sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : { SIGTERM, SIGINT, SIGHUP }) {
        sigaddset(&set, number);
    }
    return set;
}

void holdTerminationSignals()
{
    const sigset_t set = terminationSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Whether one of them has arrived (it is taken).
bool terminationRequested()
{
    const sigset_t set = terminationSignals();
    const timespec now {};
    return ::sigtimedwait(&set, nullptr, &now) > 0;
}
#else
void holdTerminationSignals() { }
bool terminationRequested()
{
    return false;
}

#endif

// Reads the system's font list on a thread of its own from its construction; the destructor waits for it.
// N.B. a thread of Qt's, not of the C++ library: with mingw-w64 the thread-local clean-up of a C++ library
// thread that used Qt's regular expressions (font matching does) runs on freed storage and crashes the
// process as it ends.
class FontListReading {
public:
    FontListReading()
        : m_thread(QThread::create([] { QFontDatabase::families(); }))
    {
        m_thread->start();
    }
    ~FontListReading() { m_thread->wait(); }
    FontListReading(const FontListReading &) = delete;
    FontListReading &operator=(const FontListReading &) = delete;

private:
    std::unique_ptr<QThread> m_thread;
};

void printError(const QString &message)
{
    std::fprintf(stderr, "vesk: %s\n", message.toLocal8Bit().constData());
}

// One of the two notices of a start that cannot run: always on standard error, and as a message box without owner
// when there is a display to show it on.
void showInstanceNotice(QApplication &app, QMessageBox::Icon icon, std::string_view text)
{
    const QString message = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    printError(message);
    const QString platform = QGuiApplication::platformName();
    if (platform == QStringLiteral("offscreen") || platform == QStringLiteral("minimal")) {
        return;
    }
    const auto &caption = vesk::runner::native::kInstanceNoticeCaption;
    QMessageBox box(icon, QString::fromUtf8(caption.data(), static_cast<qsizetype>(caption.size())), message);
    QObject::connect(&box, &QMessageBox::finished, &app, &QCoreApplication::quit);
#ifndef Q_OS_WIN
    // A logout while the notice is up ends it like its button does.
    const sigset_t set = terminationSignals();
    const int signalFd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    std::unique_ptr<QSocketNotifier> notifier;
    if (signalFd >= 0) {
        notifier = std::make_unique<QSocketNotifier>(signalFd, QSocketNotifier::Read);
        QObject::connect(notifier.get(), &QSocketNotifier::activated, &app, &QCoreApplication::quit);
    }
#endif
    box.open();
    if (!terminationRequested()) {
        app.exec();
    }
#ifndef Q_OS_WIN
    notifier.reset();
    if (signalFd >= 0) {
        ::close(signalFd);
    }
#endif
}

} // namespace

#ifdef Q_OS_WIN
int main(int argc, char **argv)
#else
// Called by the launcher (launcher.cpp), which holds the signals from its first instruction on.
extern "C" __attribute__((visibility("default"))) int vesk_runner_main(int argc, char **argv)
#endif
{
    // Held (again: the launcher did so first) until the app's entry takes them over.
    holdTerminationSignals();
    vesk::avoidThreadLocalPatternStacks();
    namespace native = vesk::runner::native;

    // Taken before QApplication strips the options it knows: the app gets every argument unchanged.
    const std::vector<std::string_view> rawArguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::vector<std::string> arguments = native::processArguments(rawArguments);
    const bool waitForRestart = native::hasWaitForRestart(arguments);

    QApplication app(argc, argv);
    if (terminationRequested()) {
        return 0;
    }
    QCoreApplication::setApplicationName(QStringLiteral("Vesk"));
    QCoreApplication::setOrganizationName(QStringLiteral("Vesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VESK_VERSION));
    app.setProperty("vesk.buildNumber", VESK_BUILD_NUMBER);
    // The app decides when a hidden or closed window ends the run (tray, floating window); the run ends when
    // the main window is destroyed.
    QApplication::setQuitOnLastWindowClosed(false);

    // N.B. declared first so that it is released last: after the window, the loop and the process job.
    native::SingleInstanceGuard instance(native::makeInstancePlatform());
    switch (instance.acquire(waitForRestart)) {
    case native::InstanceOutcome::Owner:
        if (terminationRequested()) {
            return 0;
        }
        break;
    case native::InstanceOutcome::HandedOver:
        return 0;
    case native::InstanceOutcome::Unavailable:
        showInstanceNotice(app, QMessageBox::Critical, native::kInstanceUnavailableText);
        return 1; // this start did not run
    case native::InstanceOutcome::NotResponding:
        showInstanceNotice(app, QMessageBox::Information, native::kInstanceNotRespondingText);
        return 0;
    }

    // A windowed program: output goes to the console of a terminal it was started from, and nowhere otherwise.
    native::attachParentConsole();
    // N.B. before anything that uses COM on this thread (the taskbar identity, the shell's dialogs): an apartment
    // of the window's thread, released after the loop and the window.
    const native::ComApartment com;

    // The app's first text needs the system's font list, whose reading (the font configuration and its caches)
    // takes about as long as loading the app library: read it beside that loading. N.B. declared after the
    // application object, whose font database it reads: leaving main waits for the reading first, however soon
    // the run ends.
    const FontListReading fontList;

    native::setProcessIdentity();
    const auto &appId = native::kAppUserModelId;
    QGuiApplication::setDesktopFileName(QString::fromUtf16(appId.data(), static_cast<qsizetype>(appId.size())));

    QStringList appArguments;
    for (const std::string &argument : arguments) {
        appArguments.append(QString::fromStdString(argument));
    }

    // N.B. the messenger is declared before the window so that it outlives the app's objects on the window.
    vesk::InMemoryMessenger messenger(vesk::queuedDispatcher(&app));
    vesk::runner::EngineWindow engine(messenger.hostEnd(), vesk::runner::NativeServices::forThisPlatform());
    if (!engine.create()) {
        printError(QStringLiteral("Cannot create the main window"));
        return 1;
    }
    QObject::connect(&engine, &vesk::runner::EngineWindow::windowDestroyed, &app, [] { QCoreApplication::quit(); });
    QPointer<QWidget> window = engine.window();
    vesk::runner::RunnerHost host(
        appArguments, vesk::runner::RunnerHost::defaultAssetFolder(), window.data(), messenger.appEnd());

    vesk::runner::AppLoader loader(vesk::runner::AppLoader::defaultLibraryPath());
    const vesk::AppEntryFunction entry = loader.load();
    if (!entry) {
        printError(loader.errorString());
        return 1;
    }

    // The last moment before the app starts anything; from its entry on it handles the signals itself.
    if (terminationRequested()) {
        return 0;
    }
    const int entryCode = entry(&host);
    if (entryCode != 0) {
        printError(QStringLiteral("The app's entry point failed with code %1").arg(entryCode));
        return entryCode;
    }

    return window ? app.exec() : 0;
}
