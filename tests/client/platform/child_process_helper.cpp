// A parent for the child-process test: starts itself with "--sleep" (a child that only waits 60 s) tied to its
// own life, prints the child's id on one line, then waits until it is killed. With "--console-processes"
// (Windows) it prints the ids of the processes that share its console and ends.
#include "client/platform/child_process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (QCoreApplication::arguments().contains(QStringLiteral("--sleep"))) {
        QThread::sleep(60);
        return 0;
    }
#ifdef _WIN32
    // The processes attached to this process's console, on one line ("none" without a console).
    if (QCoreApplication::arguments().contains(QStringLiteral("--console-processes"))) {
        DWORD ids[64];
        const DWORD count = ::GetConsoleProcessList(ids, 64);
        if (count == 0) {
            std::printf("none");
        }
        for (DWORD i = 0; i < count && i < 64; ++i) {
            std::printf("%lu ", static_cast<unsigned long>(ids[i]));
        }
        std::printf("\n");
        return 0;
    }
#endif
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({ QStringLiteral("--sleep") });
    vesk::endWithThisProcess(child);
    child.start();
    if (!child.waitForStarted(10000)) {
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
    return app.exec();
}
