#pragma once

#include <QCoro/QCoroTask>

namespace vesk {

class ConnectionLog;

// Connects the process's log to Qt's message output and to uncaught C++ errors, and records
// "Application started <version> (<build>)". Completes when the log is initialised, both hooks are
// in place and the start line is recorded; never fails. Runs once per process: every later call
// (also with another log) awaits that same run, so the hooks are never installed twice.
//
// Hooks: Qt critical and fatal messages become ERROR lines in the category "Qt" (the message, a
// line feed and the stack trace, which Qt does not give, so it is empty); Qt warnings become WARNING
// lines there with the message alone; debug and info messages are not recorded. Every message is
// then passed to the handler that was installed before. An uncaught error (std::terminate) becomes
// an ERROR/"application" line that is written to the file at once, and then the terminate handler
// that was installed before runs. Fatal messages are written at once as well.
QCoro::Task<> installDiagnostics();
// The same with another log (tests); `log` must live until the process ends.
QCoro::Task<> installDiagnostics(ConnectionLog &log);

} // namespace vesk
