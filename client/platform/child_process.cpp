#include "client/platform/child_process.h"

#ifdef _WIN32
#include "client/platform/windows/kill_on_close_job.h"

#include <windows.h>
#else
#include <QByteArray>
#include <QFile>
#endif

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace vesk {

void endWithThisProcess(QProcess &process)
{
#ifdef Q_OS_LINUX
    const pid_t parent = ::getpid();
    // Runs in the child between fork and exec: system calls only.
    process.setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // N.B. a parent that died before the call was made has already handed the child to another
        // process, and no signal will ever come: end before the program starts.
        if (::getppid() != parent) {
            ::_exit(127);
        }
    });
#elif defined(_WIN32)
    // N.B. the job needs the running process: it is added as soon as it has started.
    QObject::connect(&process, &QProcess::started, &process,
        [&process] { platform::windows::addToKillOnCloseJob(static_cast<std::uint32_t>(process.processId())); });
    // N.B. started from a terminal, this process shares the terminal's console, and so would a console program it
    // starts: closing the terminal or a Ctrl+C there would end the child at once, before the app's shutdown could
    // stop it in order. It gets a console of its own without a window, as when this process has no console; its
    // output still comes through QProcess's pipes.
    process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *arguments) {
        arguments->flags &= ~static_cast<DWORD>(CREATE_NEW_CONSOLE | DETACHED_PROCESS);
        arguments->flags |= CREATE_NO_WINDOW;
    });
#else
    (void)process;
#endif
}

#ifndef _WIN32
bool processRuns(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return false;
    }
    // "pid (name) state …": the name may hold any character, so the state follows the last parenthesis.
    const QByteArray stat = file.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0 || close + 2 >= stat.size()) {
        return false;
    }
    const char state = stat.at(close + 2);
    return state != 'Z' && state != 'X' && state != 'x';
}
#endif

} // namespace vesk
