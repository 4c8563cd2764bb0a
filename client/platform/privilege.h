#pragma once

#include "client/core/errors/app_exception.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>

namespace vesk {

// Whether this process runs with administrator rights: an elevated token on Windows, effective user id 0
// elsewhere. Synchronous and cheap; any thread.
bool runningAsAdministrator();

// A program the app tried to start failed; `errorCode` is the system's error number, 0 when there is none.
class ProcessError : public AppException {
public:
    ProcessError(QString executable, QStringList arguments, QString message, int errorCode = 0);

    const QString &executable() const { return m_executable; }
    const QStringList &arguments() const { return m_arguments; }
    int errorCode() const { return m_errorCode; }

private:
    QString m_executable;
    QStringList m_arguments;
    int m_errorCode;
};

// Raised by WindowsPrivilege::restartElevated once the elevated instance runs and this one has been told to end:
// this instance's work is over. Its caller ends quietly: no error shown, no node marked, no core started.
class ElevatedRestartStarted : public AppException {
public:
    ElevatedRestartStarted();
};

// How an elevated restart reaches the new instance and ends this one; the defaults are the real ones.
struct ElevatedRestartOptions {
    // The program to start elevated; empty means this program.
    QString executable {};
    // Linux: the tool that runs a program as administrator ("pkexec" found on the path when empty).
    QString elevationTool {};
    // Ends this instance without its shutdown sequence once the elevated one runs; by default the event
    // loop is told to end with exit code 0.
    std::function<void()> endProcess {};
    // Linux: how long the administrator prompt may stay unanswered before the restart is given up.
    std::chrono::milliseconds promptLimit = std::chrono::minutes(5);
};

// Administrator rights of the app: the check before TUN or the kill switch, and the restart through the
// system's elevation prompt. Event-loop thread.
class WindowsPrivilege {
public:
    static QCoro::Task<bool> isAdministrator();

    // Starts this program again with administrator rights and the arguments "--wait-for-restart" and
    // "--connect-after-elevation" (the new instance waits for this one to end, then connects), then ends this
    // instance. Windows: ShellExecuteEx with the "runas" verb; Linux: pkexec with an argument list. The
    // program path is never part of command text. Never completes normally: once the elevated instance runs and
    // this one was told to end it raises ElevatedRestartStarted; it fails with ProcessError when the prompt was
    // declined or the start failed (this instance keeps running), or when no elevation tool exists.
    static QCoro::Task<> restartElevated(ElevatedRestartOptions options = {});
};

} // namespace vesk
