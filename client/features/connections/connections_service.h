#pragma once

#include "client/features/connections/connection.h"
#include "client/shared/json.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class Clock;

// A running process as the process scanner reports it.
struct ScannedProcess {
    QString name;
    qint64 processId = 0;
    QString executablePath;
    QString iconPath;
};

// What the connections view needs of the machine's process scanner. Failures are exceptions.
class ConnectionsProcessSource {
public:
    virtual ~ConnectionsProcessSource() = default;
    virtual QCoro::Task<std::vector<ScannedProcess>> scanRunning() = 0;
    // Executable path → icon file path, for the paths that have an icon.
    virtual QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList paths) = 0;
};

// The core controller calls the service makes (GET and DELETE of /connections).
struct ConnectionsControllerCalls {
    std::function<QCoro::Task<Json>()> getConnections;
    std::function<QCoro::Task<>(QString id)> closeConnection;
    std::function<QCoro::Task<>()> closeAllConnections;
};

namespace detail {
// The normalised key of an executable path: Windows paths (a backslash or a drive letter) are normalised by
// Windows rules and lower-cased; other paths by POSIX rules, keeping their case.
QString connectionsPathKey(const QString &path);
// A process name trimmed, lower-cased, without a final ".exe".
QString connectionsNameKey(const QString &name);
} // namespace detail

// Reads the core's open connections and fills in process names, executable paths and icons from the
// running processes (scanned at most every 5 seconds) and the icon lookup (at most every 30 seconds per
// executable). Process scans and icon lookups fail silently. Event-loop thread only; lives with its
// provider.
class ConnectionsService {
public:
    static constexpr qint64 kScanIntervalMs = 5000;
    static constexpr qint64 kIconRetryMs = 30000;

    // `processes` may be null: connections then keep what the core reported.
    ConnectionsService(
        ConnectionsControllerCalls controller, std::shared_ptr<ConnectionsProcessSource> processes, Clock &clock);

    // Fails when the controller request fails or the report is unreadable (FormatError).
    QCoro::Task<ConnectionsSnapshot> fetchSnapshot();
    QCoro::Task<> close(QString id);
    QCoro::Task<> closeAll();

private:
    QCoro::Task<> refreshProcesses();
    QCoro::Task<> resolveIcons(const std::vector<Connection> &connections);
    Connection withProcess(const Connection &connection) const;

    ConnectionsControllerCalls m_controller;
    std::shared_ptr<ConnectionsProcessSource> m_processes;
    Clock &m_clock;
    std::map<qint64, ScannedProcess> m_byId;
    std::map<QString, ScannedProcess> m_byPath;
    std::map<QString, ScannedProcess> m_byName;
    std::optional<QDateTime> m_lastScan;
    std::map<QString, QString> m_iconsByPath;
    std::map<QString, QDateTime> m_lastIconLookup;
};

} // namespace vesk
