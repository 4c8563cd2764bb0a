#pragma once

#include "client/core/async/generation.h"
#include "client/core/mihomo/state/mihomo_errors.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <deque>
#include <functional>
#include <optional>

namespace vesk {

class BinaryMessenger;

// A start that a stop, or a newer start, overtook while it was under way: it left no core running and changed
// nothing of the newer run.
class MihomoStartStoppedException : public MihomoStartException {
public:
    MihomoStartStoppedException()
        : MihomoStartException(QStringLiteral("Mihomo 启动已取消"))
    { }
};

// The diagnostic log's record operation (level, category, message).
using LogRecorder = std::function<void(const QString &level, const QString &category, const QString &message)>;

// Owns the proxy core as a child process: finds the executable, prepares the working folder, writes the
// configuration file (private to the user), launches the core tied to this process's life
// (endWithThisProcess), hands its process id to the runner ("watchProcess" on "vesk/network_sharing", so the
// core ends with the runner) and records it in the working folder (core_process_record.h) until it is
// stopped or ends, reads its output into the log and a short memory, notices an unexpected end (and tells
// exitedUnexpectedly), stops it, and rewrites the configuration for a hot reload. Knows nothing of the
// controller or of connection states. Event-loop thread. Its files are written on the core's file thread, in
// the order they were asked for (runCoreFileWork). A stop, or a newer start, may come while a start waits at
// any step: it takes over, and the start touches nothing more and fails with MihomoStartStoppedException.
class MihomoProcessRuntime : public QObject {
    Q_OBJECT
public:
    static constexpr int kRecentLines = 80;

    struct Options {
        LogRecorder log;
        // The runner link for "watchProcess"; must outlive the runtime.
        BinaryMessenger *messenger = nullptr;
        // Looks the executable up; by default resolveMihomoExecutable() of the running process.
        std::function<std::optional<QString>()> findExecutable {};
        // The core's working folder; by default mihomoDataFolder().
        QString workingFolder {};
        // Prepares the folder before each start; by default ensureBundledMihomoData.
        std::function<QCoro::Task<>(QString folder)> prepareFolder {};
        // The local time (stream-limit reports are counted over the last 30 seconds of it).
        std::function<QDateTime()> now {};
    };

    explicit MihomoProcessRuntime(Options options, QObject *parent = nullptr);
    ~MihomoProcessRuntime() override;

    // Launches the core with the configuration; completes once it runs and the runner holds it (not when it
    // is ready). Fails with MihomoStartException while a core runs, MihomoUnavailableException without an
    // executable or when the launch or hand-over fails (the core is stopped again), with the file error
    // when the folder or the configuration file cannot be written, and with MihomoStartStoppedException when a
    // stop or a newer start came first (a core it launched is then the stop's to end).
    QCoro::Task<> start(QString configText);
    // Ends a running core (the platform's stop request, stopChildProcess: after 5 s a kill, after 2 s more go
    // on) and detaches its output.
    QCoro::Task<> stop();
    // Overwrites the configuration file of the current (or last) run, after every earlier write of it;
    // MihomoStartException before any start, ConfigFileError when the file cannot be written.
    QCoro::Task<> replaceConfig(QString configText);

    // The remembered output lines joined by line breaks.
    QString recentLogs() const;
    // How many "too many open streams" reports arrived in the last 30 seconds.
    int recentStreamLimitErrors();
    // The executable path (cached while the file exists), or none.
    std::optional<QString> resolveExecutable();
    // Takes one output line of the core.
    void appendLog(const QString &line);

    // A core process of the current run exists and has not ended.
    bool isRunning() const;
    bool hasProcess() const { return m_process != nullptr; }
    qint64 processId() const { return m_processId; }
    const std::optional<int> &exitCode() const { return m_exitCode; }
    const std::optional<QString> &configPath() const { return m_configPath; }
    const std::optional<QString> &executablePath() const { return m_executablePath; }
    const std::deque<QString> &lines() const { return m_lines; }
    const QString &listenerText() const { return m_listenerText; }
    const QString &configText() const { return m_configText; }
    const QString &workingFolder() const { return m_options.workingFolder; }

Q_SIGNALS:
    // The core of the current run ended by itself (never after stop); exitCode() is set by then.
    void exitedUnexpectedly(qint64 pid, int exitCode);

private:
    void attachReaders(QProcess *process);
    void readChannel(QProcess *process, bool standardError);
    void flushPartial(QByteArray &partial);
    void onFinished(QProcess *process, qint64 pid);
    void record(const QString &level, const QString &message);
    // The record of the running core that lets a later run stop it after a crash (core_process_record.h).
    QCoro::Task<> keepRecord(qint64 pid, QString executable);
    // Queues the removal of a kept record, after its write; nobody waits for it.
    void forgetRecord();
    // The same, completing once the record is gone.
    QCoro::Task<> forgetRecordNow();

    Options m_options;
    // Moves on with every start and stop: a start that finds it moved after a wait has been overtaken.
    Generation m_runs;
    QPointer<QProcess> m_process;
    qint64 m_processId = 0;
    bool m_recordKept = false;
    std::optional<QString> m_configPath;
    std::optional<QString> m_executablePath;
    std::optional<int> m_exitCode;
    std::deque<QString> m_lines;
    QString m_listenerText;
    QString m_configText = QStringLiteral("{}");
    std::deque<QDateTime> m_streamLimitTimes;
    QByteArray m_stdoutPartial;
    QByteArray m_stderrPartial;
};

} // namespace vesk
