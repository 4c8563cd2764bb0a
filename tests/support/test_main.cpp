#include "client/core/async/background.h"
#include "runner/pattern_stacks.h"
#include "tests/support/run_task.h"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <cstdio>
#include <windows.h>
#endif

// Qt tests need an application object and an event loop; they never touch the user's real folders.
int main(int argc, char **argv)
{
    // The app's code runs here as it runs in the runner, and its pool threads end here too.
    vesk::avoidThreadLocalPatternStacks();
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM"));
    QStandardPaths::setTestModeEnabled(true);
#ifndef _WIN32
    // Qt's test-mode folders lie below the home folder, and several copies of a program (another clone's run, say)
    // may run at once: each run has a home of its own, so that no copy clears or reads another's registry,
    // autostart entry, logs or caches.
    QTemporaryDir home;
    if (!home.isValid()) {
        return 2;
    }
    qputenv("HOME", QFile::encodeName(home.path()));
#endif
    // Fixtures name node servers that do not exist: unless a test asks for the stand-in core's TCP measurement,
    // its delay tests answer a fixed time for nodes without a delay of their own.
    if (qEnvironmentVariableIsEmpty("STANDIN_DELAY_PROBE")) {
        qputenv("STANDIN_DELAY_PROBE", "off");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // A job a test left on the app's pools (a map drawn beside a page, say) may still use this program's
    // objects: it ends before they are destroyed, as it does at the app's own shutdown.
    vesk::test::runTask(vesk::appPoolsDrained());
#ifdef _WIN32
    // Under wine some test programs never finish their process teardown once every test has run (the loader
    // waits on a thread that is gone): the verdict is in, so end here with it.
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(result));
#endif
    return result;
}
