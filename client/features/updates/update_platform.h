#pragma once

#include "client/features/updates/update_download.h"
#include "client/features/updates/update_info.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <optional>

namespace vesk {

// The running build: its version text and build number.
struct AppPackageInfo {
    QString version;
    QString buildNumber;
};

// What the updater needs of the system: the build's identity and folders, starting and ending processes.
// The system's own implementation is SystemUpdatePlatform; tests put in their own to watch what an
// installation would start without ending the test. Event-loop thread only.
class UpdatePlatform {
public:
    virtual ~UpdatePlatform() = default;

    virtual AppPackageInfo packageInfo() const = 0;
    // The application-support folder.
    virtual QString applicationSupportDir() const = 0;
    // How this build was installed.
    virtual PackageFormat packageFormat() const = 0;
    // The processor ABI's name (e.g. "x86_64", "arm64").
    virtual QString processorAbi() const = 0;
    // The folder of the running executable (the installation folder).
    virtual QString executableDir() const = 0;
    // The installed AppImage ("APPIMAGE"), when the app runs from one.
    virtual std::optional<QString> appImagePath() const = 0;
    virtual qint64 processId() const = 0;
    // Starts `program` detached from this process; false when it did not start.
    virtual bool startDetached(const QString &program, const QStringList &arguments) = 0;
    // Ends this process at once with `code`, without the orderly shutdown.
    virtual void exitProcess(int code) = 0;
    // The full path of `program` on the search path, or empty when there is none.
    virtual QString findProgram(const QString &program) const = 0;
    // Runs `program` and waits (bounded) for it to end; false when it could not start.
    virtual QCoro::Task<bool> runToEnd(QString program, QStringList arguments) = 0;
    virtual UpdateDownloadTimeouts downloadTimeouts() const { return {}; }
};

class SystemUpdatePlatform : public UpdatePlatform {
public:
    AppPackageInfo packageInfo() const override;
    QString applicationSupportDir() const override;
    PackageFormat packageFormat() const override;
    QString processorAbi() const override;
    QString executableDir() const override;
    std::optional<QString> appImagePath() const override;
    qint64 processId() const override;
    bool startDetached(const QString &program, const QStringList &arguments) override;
    void exitProcess(int code) override;
    QString findProgram(const QString &program) const override;
    QCoro::Task<bool> runToEnd(QString program, QStringList arguments) override;
};

} // namespace vesk
