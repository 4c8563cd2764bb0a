#pragma once

#include <QProcess>

namespace vesk {

// Makes a child process end when this process ends, also when this process is killed or crashes, so
// that a proxy core never keeps relaying and holding its ports after the app is gone. Call it on the
// QProcess before start(). Linux: the kernel sends the child SIGKILL when its parent goes
// (PR_SET_PDEATHSIG); the child checks right after arming it that its parent is still the one that
// started it, and ends at once otherwise. N.B. the signal follows the thread that started the child:
// start it from the event-loop thread, which lives as long as the process. Windows: the child joins this
// process's kill-on-close job (platform/windows/kill_on_close_job.h) once it has started, and it never shares
// this process's console (a terminal's), whose closing or Ctrl+C would end it first. Sets the process's
// create-process modifier on Windows.
void endWithThisProcess(QProcess &process);

#ifndef _WIN32
// Whether the process `pid` runs: it exists and is no zombie (read from /proc). Its command line cannot
// tell: it reads empty for a moment while the process replaces itself with another program.
bool processRuns(qint64 pid);
#endif

} // namespace vesk
