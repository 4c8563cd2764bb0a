#pragma once

#include <QObject>
#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace vesk::node_testing_detail {

// The `ping` processes of one ping test, started, waited for and read on a thread of their own: starting
// thousands of processes from the event loop's thread held it (on one processor the window stalled while a
// whole library was pinged). The hosts go in batches of `batchSize`, all of a batch at once, the next batch
// once every process of this one has answered or was ended at `wait`. Results reach the thread that made the
// run in batches, one queued call for all that arrived meanwhile.
//
// Made, used and destroyed on one thread with an event loop. Destroying or cancelling the run ends every
// process it started before it returns; none is started after.
class PingProcesses : public QObject {
    Q_OBJECT
public:
    struct Host {
        qint64 nodeId = 0;
        QString host; // trimmed and pingable, or empty: gives 0 without a process
    };
    using Result = std::pair<qint64, qint64>; // node id, milliseconds
    // Milliseconds of one ended process: its exit code, and its standard output and error.
    using Reading = std::function<qint64(int exitCode, const QByteArray &output, const QByteArray &errors)>;

    PingProcesses(std::vector<Host> hosts, std::size_t batchSize, std::chrono::milliseconds wait,
        std::function<QStringList(const QString &host)> arguments, Reading reading, std::size_t resultsPerTurn);
    ~PingProcesses() override;

    void start();
    // Ends every process still running and starts none after; returns once they have ended. Results not yet
    // handed over are dropped. Nothing happens after the run has finished.
    void cancel();
    // cancel() of every run of this thread not yet finished (the app's providers are going).
    static void cancelAll();
    // The results that came since the last call, in the order they came, at most resultsPerTurn of them (the
    // rest are told on the next turn of the event loop).
    std::vector<Result> takeResults();
    // Every host has its result (taken or not), or the run was cancelled.
    bool isFinished() const { return m_finished; }
    bool wasCancelled() const { return m_cancelled; }

Q_SIGNALS:
    // Results came (queued: once for what came since the last takeResults(), or for what it left).
    void resultsArrived();
    // After the last resultsArrived() of a run that was not cancelled, or at cancel().
    void finished();

private:
    class Worker;
    class Thread;
    struct Shared {
        std::mutex mutex;
        std::vector<Result> results;
        bool told = false;  // a queued call for the results is on its way
        bool done = false;  // the worker has handed over its last result
    };

    void deliver();

    std::shared_ptr<Shared> m_shared;
    std::unique_ptr<Thread> m_thread;
    std::size_t m_resultsPerTurn;
    bool m_took = false; // takeResults() was called while resultsArrived() was told
    bool m_finished = false;
    bool m_cancelled = false;
};

} // namespace vesk::node_testing_detail
