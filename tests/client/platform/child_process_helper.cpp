// A parent for the child-process test: starts `sleep 60` tied to its own life, prints the child's id on
// one line, then waits until it is killed.
#include "client/platform/child_process.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QProcess child;
    child.setProgram(QStringLiteral("sleep"));
    child.setArguments({ QStringLiteral("60") });
    vesk::endWithThisProcess(child);
    child.start();
    if (!child.waitForStarted(10000)) {
        return 1;
    }
    std::printf("%lld\n", static_cast<long long>(child.processId()));
    std::fflush(stdout);
    return app.exec();
}
