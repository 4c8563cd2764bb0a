#pragma once

#include "client/core/async/serial_queue.h"
#include "client/core/async/shared_future.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider.h"
#include "client/shared/json.h"

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace vesk {

class Box;

// A failure of a file the app keeps open: the file's path and the system's message. An installer that
// closes the settings file's handle under the running app shows up as this error with "File closed".
class FileSystemError : public AppException {
public:
    FileSystemError(QString message, QString path)
        : AppException(std::move(message))
        , m_path(std::move(path))
    { }
    const QString &path() const { return m_path; }

private:
    QString m_path;
};

// The settings box as the resume store uses it. Event-loop thread only.
class ResumeRecordBox {
public:
    virtual ~ResumeRecordBox() = default;
    virtual std::optional<Json> get(const QString &key) const = 0;
    virtual QCoro::Task<> put(QString key, Json value) = 0;
    virtual QCoro::Task<> remove(QString key) = 0;
    virtual QCoro::Task<> flush() = 0;
    // The box's file; none when the box is not kept in a file.
    virtual std::optional<QString> filePath() const = 0;
    virtual bool isOpen() const = 0;
};

// The resume records over a box of the local store (which must outlive the result).
std::shared_ptr<ResumeRecordBox> storeResumeRecordBox(Box &box);

// Settings keys of the two records.
QString connectionSessionKey(); // "desktop_connection_session"
QString updateConnectionResumeKey(); // "desktop_update_connection_resume"

// Keeps whether the user was connected across restarts and installer updates: the session record (the
// last settled connection state with the app version that saw it) and the update record (written by the
// updater before an installer runs), in the settings box. When the settings file's handle was closed
// under the app, the records go to a recovery file next to it ("<box file>.connection-resume.json",
// replaced atomically) and back into the box at the next start.
//
// Event-loop thread only; hold it in a shared_ptr. All writes (and takeUpdateResume) run one after
// another in call order; a failed write fails only its own task. Tasks never throw synchronously.
class ConnectionResumeStore : public std::enable_shared_from_this<ConnectionResumeStore> {
public:
    struct Options {
        std::shared_ptr<ResumeRecordBox> box;
        // The app version "<version>+<build>"; asked once, at the first use.
        std::function<QCoro::Task<QString>()> versionSource;
        // Now (any zone).
        std::function<QDateTime()> clock;
    };

    explicit ConnectionResumeStore(Options options);

    // Writes {"version", "connected"}; the pinned value replaces `connected` once one is pinned.
    QCoro::Task<> recordConnection(bool connected);
    // Pins `connected` for every later session record of this run, then records it.
    QCoro::Task<> preserveForInstallerShutdown(bool connected);
    // Writes the update record before an installer takes over.
    QCoro::Task<> prepareUpdate(bool connected, QString targetVersion);
    // Removes the update record.
    QCoro::Task<> cancelUpdate();
    // The start-up decision: true connect, false stay disconnected, none no opinion. Consumes the update
    // record and records the session as disconnected (or pinned). `updateFailed`: the installer could not
    // install the update and started this version again, so this version's own update record (or, without
    // one, its session record) says what the user had before the update. Fails when the recovery file is
    // unreadable (FormatError) or a write fails.
    QCoro::Task<std::optional<bool>> takeUpdateResume(
        bool resumeLegacyConnection, bool updated, bool updateFailed = false);
    // Completes when every write queued so far is done (failed ones included).
    QCoro::Task<> pendingWrites() const;

    // The recovery file of the box, or none when the box has no file.
    std::optional<QString> recoveryFilePath() const;

private:
    QCoro::Task<> queueWrite(QString key, std::optional<Json> record);
    QCoro::Task<> writeNow(QString key, std::optional<Json> record);
    QCoro::Task<> writeBox(QString key, std::optional<Json> record);
    // The one load of the recovery file of this run, started at the first use and kept (also failed).
    SharedFuture<> fallbackLoad();
    QCoro::Task<> loadFallback();
    QCoro::Task<QString> version();
    QCoro::Task<std::optional<bool>> decide(bool resumeLegacyConnection, bool updated, bool updateFailed);
    std::optional<Json> readRecord(const QString &key) const;
    bool isClosedFileError(const std::exception_ptr &error) const;
    void writeRecoveryFile() const;

    Options m_options;
    std::optional<SharedFuture<QString>> m_version;
    SerialQueue m_writes;
    std::optional<SharedFuture<>> m_fallbackLoad;
    std::optional<Json> m_fallback; // both keys, each a record or null
    bool m_fallbackOnly = false;
    std::optional<bool> m_pinnedConnected;
};

// From a map, the keys "version", "connected", "sourceVersion", "targetVersion" and "createdAt" whose
// values are texts or bools; anything else than a map gives null.
Json filterIntentRecord(const Json &value);

// The store of the scope: over the box "settings", the application's version and build, the system clock.
extern const Provider<ConnectionResumeStore> connectionResumeStoreProvider;

} // namespace vesk
