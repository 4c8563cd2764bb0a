#pragma once

#include "client/core/state/provider.h"
#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <map>
#include <optional>
#include <vector>

namespace vesk {

// An application installed for the user, as the application picker offers it.
struct InstalledApp {
    QString name;
    QString executablePath;
    QString processName; // file-name part of executablePath, as spelled there
    std::optional<QString> iconPath; // PNG in the icon cache
    QString publisher; // "" when unknown

    // {"name", "exec_path", "process_name", "icon_path"?, "publisher"}.
    Json toJson() const;
    // Missing or null texts become ""; a present value that is not text is a TypeError.
    static InstalledApp fromJson(const Json &map);
    bool operator==(const InstalledApp &) const = default;
};

// A process running now.
struct RunningProcess {
    QString name; // image name as the system reports it
    qint64 processId = 0;
    QString executablePath; // "" when unknown
    QString iconPath; // "" when none

    bool operator==(const RunningProcess &) const = default;
};

// A process name trimmed and lower-cased.
QString processNameKey(const QString &name);
// A path trimmed; Windows paths (a backslash, or a drive letter and colon) normalised by Windows rules and
// lower-cased, other paths normalised by POSIX rules keeping their case. "" stays "".
QString executablePathKey(const QString &path);
// The file-name part of a path by Windows rules (either slash separates).
QString executableFileName(const QString &path);

// Lists the running processes and the installed applications of this machine, with icons from the icon
// cache. Stateless; every call does its own work. Event-loop thread only.
class ProcessScanner {
public:
    virtual ~ProcessScanner() = default;
    // Sorted by lower-cased name. Fails only when no listing can be made at all.
    virtual QCoro::Task<std::vector<RunningProcess>> scanRunning() = 0;
    // Sorted by name (code units, case-sensitive). Never fails.
    virtual QCoro::Task<std::vector<InstalledApp>> scanInstalled() = 0;
    // Lower-cased trimmed executable path → PNG path, for the existing executables whose icon exists.
    virtual QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList paths) = 0;
};

// The scanner of this system: the Windows one on Windows, the /proc and desktop-entry one elsewhere.
extern const Provider<ProcessScanner> processScannerProvider;

} // namespace vesk
