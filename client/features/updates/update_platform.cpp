/*
 * Answers the updater's questions about the running build and system through Qt and the
 * environment, and starts, awaits and ends processes. It keeps no state, so each answer is read
 * anew at the call. packageFormat() builds on two of the other answers: the AppImage path and the
 * program search.
 */
#include "client/features/updates/update_platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QVariant>

#include <QCoro/QCoroProcess>

#include <cstdlib>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

AppPackageInfo SystemUpdatePlatform::packageInfo() const
{
    AppPackageInfo info { QCoreApplication::applicationVersion(), QString() };
    // Without an application object, or without the property on it, the build number stays empty.
    if (const QCoreApplication *app = QCoreApplication::instance()) {
        info.buildNumber = app->property("vesk.buildNumber").toString();
    }
    return info;
}

QString SystemUpdatePlatform::applicationSupportDir() const
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}

PackageFormat SystemUpdatePlatform::packageFormat() const
{
#ifdef Q_OS_WIN
    return PackageFormat::windowsExe;
#else
    // Asked first, because a system that runs an AppImage can have dpkg or rpm as well.
    if (appImagePath()) {
        return PackageFormat::linuxAppImage;
    }
    // A build installed from a package belongs to the system's package manager: rpm systems have no dpkg.
    if (findProgram(u"dpkg"_s).isEmpty() && !findProgram(u"rpm"_s).isEmpty()) {
        return PackageFormat::linuxRpm;
    }
    // Also the answer when both tools or neither are found: rpm counts only where dpkg is absent.
    return PackageFormat::linuxDeb;
#endif
}

QString SystemUpdatePlatform::processorAbi() const
{
    return QSysInfo::currentCpuArchitecture();
}

QString SystemUpdatePlatform::executableDir() const
{
    return QCoreApplication::applicationDirPath();
}

std::optional<QString> SystemUpdatePlatform::appImagePath() const
{
    const QString path = qEnvironmentVariable("APPIMAGE");
    // A value of blanks alone counts as unset; any other is returned untrimmed.
    if (path.trimmed().isEmpty()) {
        return std::nullopt;
    }
    return path;
}

qint64 SystemUpdatePlatform::processId() const
{
    return QCoreApplication::applicationPid();
}

bool SystemUpdatePlatform::startDetached(const QString &program, const QStringList &arguments)
{
    return QProcess::startDetached(program, arguments);
}

void SystemUpdatePlatform::exitProcess(int code)
{
    // Runs no destructors or atexit handlers, so whatever must survive has to be written before
    // the call.
    std::_Exit(code);
}

QString SystemUpdatePlatform::findProgram(const QString &program) const
{
    return QStandardPaths::findExecutable(program);
}

QCoro::Task<bool> SystemUpdatePlatform::runToEnd(QString program, QStringList arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProgram(program);
    process->setArguments(arguments);
    auto wrapped = qCoro(*process);
    process->start();
    const bool started = co_await wrapped.waitForStarted(std::chrono::seconds(10));
    if (!started) {
        co_return false;
    }
    // The opener hands the package on and ends; its result says nothing about the installation.
    const bool ended = co_await wrapped.waitForFinished(std::chrono::seconds(60));
    if (!ended) {
        process->kill();
        // Gives the killed process time to end before its QProcess is destroyed. The three waits
        // together are bounded by 10 + 60 + 5 = 75 seconds.
        co_await wrapped.waitForFinished(std::chrono::seconds(5));
    }
    // True means only that the program started, even if it was killed or ended with an error code.
    co_return true;
}

} // namespace vesk
