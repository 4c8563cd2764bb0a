/*
 * Turns the core's connections report into a snapshot whose entries carry process names, paths and
 * icons. A fetch reads the report, refreshes the process maps if they are old enough, looks up
 * icons not yet known, and then rewrites each connection from those maps. The maps and icon
 * results persist between fetches, so most of the work is skipped when polls come quickly. Path
 * and name lookups go through the two key functions, which must be applied alike when storing and
 * when searching.
 */
#include "client/features/connections/connections_service.h"

#include "client/core/async/clock.h"

#include <QDir>
#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace vesk {

namespace detail {

QString connectionsPathKey(const QString &path)
{
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty()) {
        return {};
    }
    // Either sign is enough: "C:/Tools/App.exe" has no backslash but counts as a Windows path
    // through its drive letter.
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (!trimmed.contains(QLatin1Char('\\')) && !drive.match(trimmed).hasMatch()) {
        return QDir::cleanPath(trimmed);
    }
    QString slashed = trimmed;
    slashed.replace(QLatin1Char('\\'), QLatin1Char('/'));
    // cleanPath resolves ".." and doubled separators written with forward slashes, hence the turn
    // there and back: "C:\a\..\B.exe" becomes "C:/B.exe" and finally "c:\b.exe".
    QString cleaned = QDir::cleanPath(slashed);
    cleaned.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return cleaned.toLower();
}

QString connectionsNameKey(const QString &name)
{
    // Lower-casing comes before the suffix test, so " Tool.EXE " gives "tool". A name that is just
    // ".exe" gives an empty key.
    QString key = name.trimmed().toLower();
    if (key.endsWith(QLatin1String(".exe"))) {
        key.chop(4);
    }
    return key;
}

} // namespace detail

ConnectionsService::ConnectionsService(
    ConnectionsControllerCalls controller, std::shared_ptr<ConnectionsProcessSource> processes, Clock &clock)
    : m_controller(std::move(controller))
    , m_processes(std::move(processes))
    , m_clock(clock)
{ }

QCoro::Task<ConnectionsSnapshot> ConnectionsService::fetchSnapshot()
{
    Json report = co_await m_controller.getConnections();
    // Serves as the start time of entries whose own start cannot be read.
    const QDateTime now = m_clock.nowUtc().toLocalTime();
    ConnectionsSnapshot snapshot = ConnectionsSnapshot::fromJson(report, now);
    bool anyProcess = false;
    for (const Connection &connection : snapshot.connections) {
        if (connection.processId > 0 || !connection.processPath.isEmpty() || !connection.process.isEmpty()) {
            anyProcess = true;
            break;
        }
    }
    // refreshProcesses() and resolveIcons() use m_processes without a check, so a null source has
    // to stop here. Reports that name no process at all also avoid the cost of a scan.
    if (!anyProcess || !m_processes) {
        co_return snapshot;
    }
    // Both steps come before the mapping, because withProcess() just reads the maps they fill.
    co_await refreshProcesses();
    co_await resolveIcons(snapshot.connections);
    std::vector<Connection> mapped;
    mapped.reserve(snapshot.connections.size());
    for (const Connection &connection : snapshot.connections) {
        mapped.push_back(withProcess(connection));
    }
    co_return snapshot.copyWithConnections(std::move(mapped));
}

QCoro::Task<> ConnectionsService::close(QString id)
{
    co_await m_controller.closeConnection(std::move(id));
}

QCoro::Task<> ConnectionsService::closeAll()
{
    co_await m_controller.closeAllConnections();
}

QCoro::Task<> ConnectionsService::refreshProcesses()
{
    const QDateTime now = m_clock.nowUtc();
    // With a scan at 0 ms, a fetch at 4900 ms reuses the maps and one at 5000 ms scans again.
    if (m_lastScan && m_lastScan->msecsTo(now) < kScanIntervalMs) {
        co_return;
    }
    // Set before the await, so a failed scan also waits out the interval and an overlapping fetch
    // does not start a second one.
    m_lastScan = now;
    try {
        const std::vector<ScannedProcess> processes = co_await m_processes->scanRunning();
        // Built aside and moved in together at the end, so an exception halfway leaves the
        // previous maps whole.
        std::map<qint64, ScannedProcess> byId;
        std::map<QString, ScannedProcess> byPath;
        std::map<QString, ScannedProcess> byName;
        for (const ScannedProcess &process : processes) {
            if (process.processId > 0) {
                byId.insert_or_assign(process.processId, process);
            }
            if (!process.executablePath.isEmpty()) {
                byPath.insert_or_assign(detail::connectionsPathKey(process.executablePath), process);
            }
            const QString name = detail::connectionsNameKey(process.name);
            if (name.isEmpty()) {
                continue;
            }
            // For ids and paths the last process wins; for names the first one stays unless it
            // lacks an icon and a later one has it.
            const auto found = byName.find(name);
            if (found == byName.end()) {
                byName.emplace(name, process);
            } else if (found->second.iconPath.isEmpty() && !process.iconPath.isEmpty()) {
                found->second = process; // one with an icon shows better than one without
            }
        }
        m_byId = std::move(byId);
        m_byPath = std::move(byPath);
        m_byName = std::move(byName);
    } catch (...) {
        // Keep the previous maps; connections show what the core reported.
    }
}

QCoro::Task<> ConnectionsService::resolveIcons(const std::vector<Connection> &connections)
{
    const QDateTime now = m_clock.nowUtc();
    QStringList paths;
    std::vector<QString> keys;
    for (const Connection &connection : connections) {
        const QString path = connection.processPath.trimmed();
        if (path.isEmpty()) {
            continue;
        }
        const QString key = detail::connectionsPathKey(path);
        // An icon once found is kept and not looked up again. The second test keeps several
        // connections of one executable from asking twice in the same batch.
        if (m_iconsByPath.contains(key) || std::find(keys.begin(), keys.end(), key) != keys.end()) {
            continue;
        }
        const auto last = m_lastIconLookup.find(key);
        if (last != m_lastIconLookup.end() && last->second.msecsTo(now) < kIconRetryMs) {
            continue;
        }
        keys.push_back(key);
        paths.append(path);
    }
    if (paths.isEmpty()) {
        co_return;
    }
    for (const QString &key : keys) {
        // Stamped before the await, so executables without an icon and failed lookups also wait
        // out the retry interval.
        m_lastIconLookup.insert_or_assign(key, now);
    }
    try {
        const std::map<QString, QString> icons = co_await m_processes->iconsForExecutables(paths);
        for (const auto &[path, icon] : icons) {
            // The returned path is normalised again to give the key that withProcess() searches
            // by.
            m_iconsByPath.insert_or_assign(detail::connectionsPathKey(path), icon);
        }
    } catch (...) {
        // Tried again after the retry interval.
    }
}

// Picks the process by the strongest identifier the connection has: id, then path, then name.
// There is no fall-through: an id missing from the last scan is not retried by path or name.
Connection ConnectionsService::withProcess(const Connection &connection) const
{
    const ScannedProcess *process = nullptr;
    if (connection.processId > 0) {
        const auto found = m_byId.find(connection.processId);
        process = found == m_byId.end() ? nullptr : &found->second;
    } else if (!connection.processPath.isEmpty()) {
        const auto found = m_byPath.find(detail::connectionsPathKey(connection.processPath));
        process = found == m_byPath.end() ? nullptr : &found->second;
    } else if (!connection.process.isEmpty()) {
        const auto found = m_byName.find(detail::connectionsNameKey(connection.process));
        process = found == m_byName.end() ? nullptr : &found->second;
    }
    if (!process) {
        if (connection.processPath.trimmed().isEmpty()) {
            return connection;
        }
        // Without a matching process, the reported path can still supply an icon.
        const auto icon = m_iconsByPath.find(detail::connectionsPathKey(connection.processPath));
        return icon == m_iconsByPath.end() ? connection : connection.copyWithProcess(icon->second);
    }
    // What the core reported wins; the scan fills in just the blanks.
    const QString name = connection.process.isEmpty() ? process->name : connection.process;
    const QString path = connection.processPath.isEmpty() ? process->executablePath : connection.processPath;
    QString iconPath = connection.iconPath;
    // The icon looked up for the path comes first, then the one from the scan, then whatever the
    // connection already had.
    const auto icon = m_iconsByPath.find(detail::connectionsPathKey(path));
    if (icon != m_iconsByPath.end()) {
        iconPath = icon->second;
    } else if (!process->iconPath.isEmpty()) {
        iconPath = process->iconPath;
    }
    return connection.copyWithProcess(iconPath, name, path);
}

} // namespace vesk
