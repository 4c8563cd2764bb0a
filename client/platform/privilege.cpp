/*
 * Reports whether the process has administrator rights and starts the program again through the
 * system's elevation prompt. restartElevated() launches it with the fixed restart arguments, waits
 * for proof that it started, then has endByDefault() end this instance and throw
 * ElevatedRestartStarted. A refused or failed launch leaves as ProcessError before that point, so
 * this instance runs on. On Windows the launch call gives the answer; elsewhere it is read from
 * /proc, by watching the command line of the tool's process change.
 */
#include "client/platform/privilege.h"

#include "client/core/i18n/app_i18n.h"
#include "client/platform/background_call.h"
#include "client/platform/child_process.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <QCoro/QCoroTimer>

#ifdef _WIN32
#include "client/platform/windows/elevation.h"
#else
#include <unistd.h>
#endif

namespace vesk {

namespace {

const QStringList &restartArguments()
{
    // The launch and the check in runsRestartedProgram() share this list, so both must keep using
    // it. Windows joins it with plain spaces, so no argument may contain one.
    static const QStringList arguments { QStringLiteral("--wait-for-restart"),
        QStringLiteral("--connect-after-elevation") };
    return arguments;
}

QString declinedMessage()
{
    return QStringLiteral("TUN requires administrator permission. The UAC request was cancelled.");
}

// Ends this instance and its caller's work.
[[noreturn]] void endByDefault(const ElevatedRestartOptions &options)
{
    // Both ways of ending may return: exit() only asks the event loop to finish. The throw below
    // is what stops the calling coroutine.
    if (options.endProcess) {
        options.endProcess();
    } else {
        QCoreApplication::exit(0);
    }
    throw ElevatedRestartStarted();
}

#ifndef _WIN32
// The command line a process runs now; empty once the process is gone (or a zombie), and while it execs.
QStringList commandLineOf(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList parts;
    // Each argument ends in a NUL, so "a\0b\0" splits into "a", "b" and an empty part, which the
    // loop below drops. An empty file ends up as an empty list.
    for (const QByteArray &part : file.readAll().split('\0')) {
        parts.append(QString::fromLocal8Bit(part));
    }
    while (!parts.isEmpty() && parts.last().isEmpty()) {
        parts.removeLast();
    }
    return parts;
}

// The tool replaced itself with the restarted program: it ends in the restart arguments and is not the tool.
// (Before that the process shows this program's own command line, then the tool's.)
bool runsRestartedProgram(const QStringList &commandLine, const QString &tool)
{
    const QStringList &expected = restartArguments();
    // With the tool still in place the list is tool, program and two arguments: the tail matches,
    // but the first name is the tool's. After the switch it is program and two arguments, 3 > 2,
    // and the first name differs. The size check also guarantees that first() exists.
    return commandLine.size() > expected.size() && commandLine.mid(commandLine.size() - expected.size()) == expected
        && QFileInfo(commandLine.first()).fileName() != QFileInfo(tool).fileName();
}
#endif

} // namespace

bool runningAsAdministrator()
{
#ifdef _WIN32
    return platform::windows::isProcessElevated();
#else
    return ::geteuid() == 0;
#endif
}

ProcessError::ProcessError(QString executable, QStringList arguments, QString message, int errorCode)
    : AppException(std::move(message))
    , m_executable(std::move(executable))
    , m_arguments(std::move(arguments))
    , m_errorCode(errorCode)
{ }

ElevatedRestartStarted::ElevatedRestartStarted()
    : AppException(QStringLiteral("Vesk continues in the instance started with administrator rights"))
{ }

QCoro::Task<bool> WindowsPrivilege::isAdministrator()
{
    co_return runningAsAdministrator();
}

QCoro::Task<> WindowsPrivilege::restartElevated(ElevatedRestartOptions options)
{
    const QString executable
        = options.executable.isEmpty() ? QCoreApplication::applicationFilePath() : options.executable;
#ifdef _WIN32
    const std::wstring file = executable.toStdWString();
    const std::wstring parameters = restartArguments().join(QLatin1Char(' ')).toStdWString();
    // N.B. the prompt blocks its thread until the user answers.
    std::function<platform::windows::ElevatedLaunch()> launch
        = [file, parameters] { return platform::windows::launchElevated(file, parameters); };
    const platform::windows::ElevatedLaunch result = co_await runOnOwnThread(std::move(launch));
    if (!result.started) {
        throw ProcessError(executable, {}, declinedMessage(), 0);
    }
    endByDefault(options);
#else
    const QString tool = options.elevationTool.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("pkexec"))
                                                         : options.elevationTool;
    if (tool.isEmpty()) {
        throw ProcessError(QStringLiteral("pkexec"), {},
            AppI18n::pickCurrent(
                QStringLiteral("Administrator rights are needed, but pkexec is not installed on this system. Install "
                               "pkexec (package pkexec or policykit-1) or start Vesk as root."),
                QStringLiteral("需要管理员权限，但本系统未安装 pkexec。请安装 pkexec（软件包 pkexec 或 policykit-1），或以 root 身份启动 Vesk。")),
            0);
    }
    QStringList arguments { executable };
    arguments += restartArguments();
    qint64 pid = 0;
    // Success here only means that the tool started; the user has not answered yet. The pid stays
    // the same when the tool replaces itself, so the loop can follow it.
    if (!QProcess::startDetached(tool, arguments, QString(), &pid) || pid <= 0) {
        throw ProcessError(tool, {}, declinedMessage(), 0);
    }
    // The tool replaces itself with the program once the user agreed, and ends when the user declined.
    const auto deadline = std::chrono::steady_clock::now() + options.promptLimit;
    for (;;) {
        const QStringList commandLine = commandLineOf(pid);
        if (commandLine.isEmpty()) {
            // An empty command line alone proves nothing, as it also occurs during an exec. Only a
            // process that no longer runs counts as declined; otherwise the next pass looks again.
            if (!processRuns(pid)) {
                throw ProcessError(tool, {}, declinedMessage(), 0);
            }
        } else if (runsRestartedProgram(commandLine, tool)) {
            break;
        }
        // Tested after the command line, so a restart seen on the last pass still counts.
        if (std::chrono::steady_clock::now() > deadline) {
            throw ProcessError(tool, {}, declinedMessage(), 0);
        }
        // Suspends the coroutine instead of blocking, so the event loop keeps running between
        // looks.
        co_await QCoro::sleepFor(std::chrono::milliseconds(100));
    }
    endByDefault(options);
#endif
}

} // namespace vesk
