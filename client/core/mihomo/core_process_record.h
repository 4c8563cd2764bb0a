#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>

namespace vesk {

// What identifies the core a run started, kept in its working folder while it runs ("core-process.json",
// private), so that a later run can stop a core that outlived the app (a crash on a system that could not
// tie the core's life to the app's). Removed when the core is stopped or ends.
struct CoreProcessRecord {
    qint64 pid = 0;
    QString executable;
    QString workingFolder;
    // The process's start time in clock ticks since boot (Linux), which tells it from a later process that
    // reuses the id; none where the system does not give it.
    std::optional<quint64> startTicks;

    bool operator==(const CoreProcessRecord &) const = default;

    // The record of a process of this system that runs now; the start time is read from the system.
    static CoreProcessRecord of(qint64 pid, QString executable, QString workingFolder);
};

// "core-process.json" in the working folder.
QString coreProcessRecordPath(const QString &workingFolder);
// Writes the record privately (user only) and atomically. Throws ConfigFileError.
void saveCoreProcessRecord(const CoreProcessRecord &record);
// The record of the working folder, or none when there is none or it cannot be read as one.
std::optional<CoreProcessRecord> loadCoreProcessRecord(const QString &workingFolder);
// Removes the record of the working folder; no error when there is none.
void removeCoreProcessRecord(const QString &workingFolder);

// What the start-up found of a core left by an earlier run.
enum class LeftoverCoreOutcome {
    none, // no record
    unreadable, // a damaged record, removed
    ended, // the recorded process no longer runs
    notOurs, // the id now belongs to another process, left alone
    stopped, // the leftover core was ended
    stillRunning, // it would not end; the record is kept for the next start
};

struct LeftoverCoreOptions {
    // The log's record operation (level, category, message).
    std::function<void(const QString &level, const QString &category, const QString &message)> log;
    // How long a terminate request is given before the kill, and the kill after it.
    std::chrono::milliseconds terminateWait { 3000 };
    std::chrono::milliseconds killWait { 2000 };
};

// At start-up, before any connection: when the working folder holds the record of a core that still runs
// as that same process (same start time, executable and working folder), ends it (terminate, then kill)
// and removes the record. Another process that reuses the id is never touched. Logs one INFO line (one
// WARNING when the core would not end) saying what was found and done. Never throws; never blocks the
// event loop (the waits are bounded timers).
QCoro::Task<LeftoverCoreOutcome> stopLeftoverCore(QString workingFolder, LeftoverCoreOptions options);

} // namespace vesk
