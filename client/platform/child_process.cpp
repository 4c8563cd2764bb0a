#include "client/platform/child_process.h"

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
#else
    (void)process;
#endif
}

} // namespace vesk
