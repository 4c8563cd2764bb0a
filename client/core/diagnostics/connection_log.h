#pragma once

#include "client/core/async/shared_future.h"
#include "client/core/state/provider.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace vesk {

namespace detail {
class LogFileWorker;
struct LogAppendSummary;
} // namespace detail

// The app's one diagnostic log. Every line is "<UTC time> [<level>] [<category>] <message>", with
// the message redacted, cut to 4000 code units and kept on one line. The last 1000 lines stay in
// memory for the log view; every line is appended to "connection.log" in the log folder, which
// rotates to ".1" and ".2" before it would pass 512 KiB.
//
// Threads: the object lives on the UI thread and its memory lines, notifications and the tasks it
// returns belong to that thread. record() may be called from any thread (other threads' lines are
// handed to the UI thread). All file work runs on a worker thread in queue order and never blocks
// the caller; its results come back on the UI thread.
class ConnectionLog : public QObject {
    Q_OBJECT
public:
    // Yields the log folder; a failure (an exception) leaves the log in memory only.
    using FolderSource = std::function<QString()>;

    static constexpr qsizetype kMemoryLines = 1000;
    static constexpr qsizetype kMessageLimit = 4000;
    static constexpr qint64 kFileLimit = 524288;

    // The process's log, created at first use and never destroyed.
    static ConnectionLog &instance();
    // A separate log over `folderSource` (tests). Destroying it waits for its queued file work;
    // tasks still waiting on it then never complete, so await flush() first.
    static std::unique_ptr<ConnectionLog> createForTesting(FolderSource folderSource);
    // "logs" inside the application-support folder.
    static QString defaultFolder();

    // The text with secrets removed: escape sequences; share links, also JSON-escaped or
    // percent-encoded, and links of any scheme that carry user information or a base64 payload;
    // user information and credentials in web addresses; bearer and basic credentials; cookie
    // headers; password/secret/token/key values in any spelling, also JSON-escaped; the user id of
    // a decoded vmess payload; and everything after the host of a web address. Pure; any thread.
    static QString redact(const QString &text);
    // The time as a line shows it: UTC ISO-8601 with milliseconds, microseconds only when they are
    // not zero, and "Z". Any thread.
    static QString formatTime(std::chrono::system_clock::time_point time);

    ~ConnectionLog() override;

    // Records one line; never fails and returns at once (file work is queued). Any thread.
    void record(const QString &level, const QString &category, const QString &message);

    // Loads the tails of the log files once; every call yields the same operation. It never fails:
    // a failure shows in writeError().
    SharedFuture<> initialize();
    // Completes when initialisation and every file operation queued so far have finished.
    QCoro::Task<> flush();
    // Empties the log in memory and on disk, then completes as flush() does.
    QCoro::Task<> clear();

    // The memory lines, oldest first.
    QStringList entries() const { return m_lines; }
    QString text() const { return m_lines.join(QLatin1Char('\n')); }
    // The redacted text of the last failed file operation.
    std::optional<QString> writeError() const { return m_writeError; }

    // Stops all further notifications and drops the listeners; recording and writing go on.
    void dispose();
    bool isDisposed() const { return m_disposed; }

    // For the process's last moments (uncaught errors, fatal messages), any thread: records the
    // line and writes it, and everything queued before it, to the file before returning.
    void recordAndWriteNow(const QString &level, const QString &category, const QString &message);

Q_SIGNALS:
    // At most once per event-loop turn, however many changes it covers.
    void changed();

protected:
    explicit ConnectionLog(FolderSource folderSource);

private:
    QString formatLine(std::chrono::system_clock::time_point time, const QString &level, const QString &category,
        const QString &message) const;
    void addLine(const QString &line);
    void startInitialization();
    QCoro::Task<> runInitialization();
    void scheduleNotification();
    void setWriteError(const QString &rawError);
    void onAppends(const detail::LogAppendSummary &summary);
    void writeLine(const QString &line);
    QCoro::Task<> afterQueued();

    FolderSource m_folderSource;
    QStringList m_lines;
    std::optional<QString> m_writeError;
    SharedFuture<> m_initialization;
    // Known once initialisation ended: there is no file to write, so appends are not queued.
    std::atomic<bool> m_memoryOnly = false;
    bool m_disposed = false;
    bool m_notificationScheduled = false;
    std::unique_ptr<detail::LogFileWorker> m_worker;
};

// The process's log as dependency scopes hand it out. Its dispose() is out of reach here: scopes
// come and go (a failed start-up attempt disposes its scope), and the log must keep notifying the
// views of later scopes.
class ProcessConnectionLog final : public ConnectionLog {
private:
    friend class ConnectionLog; // only instance() makes one
    explicit ProcessConnectionLog(FolderSource folderSource)
        : ConnectionLog(std::move(folderSource))
    { }

    using ConnectionLog::dispose;
};

// The process's log, never created twice and never disposed by a scope.
std::shared_ptr<ProcessConnectionLog> processConnectionLog();

inline const Provider<ProcessConnectionLog> connectionLogProvider { "connectionLog",
    [](ProviderContainer &) { return processConnectionLog(); } };

} // namespace vesk
