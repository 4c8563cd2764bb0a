// A parent for the child-process test: starts itself with "--sleep" (a child that only waits 60 s) tied to its
// own life, prints the child's id on one line, then waits until it is killed.
#include "client/platform/child_process.h"

#include <QCoreApplication>
#include <QProcess>
#include <QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (QCoreApplication::arguments().contains(QStringLiteral("--sleep"))) {
        QThread::sleep(60);
        return 0;
    }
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
