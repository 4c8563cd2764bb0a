#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace vesk::detail {

// What the log's file operations know of the files. Touched only by the operation running at the
// moment (on the worker thread, or on a thread that writes synchronously at process end).
struct LogFileState {
    std::optional<QString> currentFile; // the path of "connection.log"; none until the folder exists
    qint64 fileSize = 0; // bytes of the current file as far as the log knows
    // The current file ends inside a record (a write was cut short, by a full disk say): the next append
    // ends that line first, so that two records never share one line.
    bool lineOpen = false;
};

// The result of one queued operation; `error` is the raw (unredacted) error text.
struct LogFileOutcome {
    std::optional<QString> error;
    QStringList lines; // only initialisation loads lines
    bool hasCurrentFile = false; // whether there is a file to write, after the operation
};

// The result of a run of consecutive appends, reported once per run.
struct LogAppendSummary {
    enum class Last { Nothing, Written, Failed };
    Last last = Last::Nothing; // the last append that did something
    std::optional<QString> error; // the error of that append when it failed
    bool anyFailed = false;
};

// Runs the log's file work on one worker thread, strictly in the order it was queued, and reports
// results back on the receiver's thread (queued calls to `receiver`). Appends are written with one
// write each; the file is synced to disk at the end of every run of appends, before the result of
// that run is reported.
class LogFileWorker {
public:
    using Operation = std::function<LogFileOutcome(LogFileState &)>;
    using Completion = std::function<void(LogFileOutcome)>;
    using AppendReport = std::function<void(LogAppendSummary)>;

    static constexpr qint64 kFileLimit = 524288;

    // `onAppends` runs on the receiver's thread; the receiver must outlive this worker.
    LogFileWorker(QObject *receiver, AppendReport onAppends);
    // Finishes what is queued, then ends the thread.
    ~LogFileWorker();

    LogFileWorker(const LogFileWorker &) = delete;
    LogFileWorker &operator=(const LogFileWorker &) = delete;

    // Any thread. `line` holds its line feed already.
    void append(QByteArray line);
    // Any thread. `done` runs on the receiver's thread after `operation` ran.
    void post(Operation operation, Completion done);

    // Process end, any thread: runs everything queued on the calling thread, then writes `line`
    // (when not empty), and syncs. Completions of what it runs are still posted but may never run.
    // Best effort: gives up when the worker is stuck inside an operation for seconds.
    void writeNow(const QByteArray &line);

    // The file steps themselves; public so that initialisation and clearing share them.
    static LogFileOutcome initializeFiles(LogFileState &state, const QString &folder);
    static LogFileOutcome deleteFiles(LogFileState &state);
    // Splits at "\n", "\r\n" and "\r"; a break at the end gives no empty last line.
    static QStringList splitLines(const QString &text);

private:
    struct Item {
        QByteArray line; // an append when `operation` is empty
        Operation operation;
        Completion done;
    };

    class AppendRun;

    void run();
    void runItems(std::deque<Item> &items);
    void enqueue(Item item);

    QObject *m_receiver;
    AppendReport m_onAppends;
    LogFileState m_state;

    std::mutex m_queueMutex;
    std::condition_variable m_wake;
    std::deque<Item> m_queue;
    bool m_stopping = false;

    // Held while items run, so that a synchronous write at process end never overlaps them.
    std::recursive_timed_mutex m_runMutex;
    std::thread m_thread;
};

} // namespace vesk::detail
