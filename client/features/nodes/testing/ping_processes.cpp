#include "client/features/nodes/testing/ping_processes.h"

#include "client/core/async/background.h"

#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <optional>

#if defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <unordered_map>

using namespace Qt::Literals::StringLiterals;

namespace vesk::node_testing_detail {

namespace {

// `ping` prints a few lines: more than this is not a reply worth reading, and is not kept.
constexpr qint64 kOutputLimit = 64 * 1024;
// An ended process is gone at once after SIGKILL; the wait only guards against a system that hangs.
constexpr int kEndWaitMs = 2000;
#if defined(Q_OS_LINUX)
constexpr int kPingNice = 19;
#endif

std::vector<PingProcesses *> &liveRuns()
{
    static std::vector<PingProcesses *> runs;
    return runs;
}

} // namespace

class PingProcesses::Thread : public QThread {
public:
    Thread(std::vector<Host> hosts, std::size_t batchSize, std::chrono::milliseconds wait,
        std::function<QStringList(const QString &)> arguments, Reading reading, std::shared_ptr<Shared> shared,
        PingProcesses *receiver)
        : hosts(std::move(hosts))
        , batchSize(std::max<std::size_t>(1, batchSize))
        , processWait(wait)
        , arguments(std::move(arguments))
        , reading(std::move(reading))
        , shared(std::move(shared))
        , receiver(receiver)
    { }

    void run() override;

    const std::vector<Host> hosts;
    const std::size_t batchSize;
    const std::chrono::milliseconds processWait;
    const std::function<QStringList(const QString &)> arguments;
    const Reading reading;
    const std::shared_ptr<Shared> shared;
    // Outlives the thread: its destruction waits for the thread first.
    PingProcesses *const receiver;
};

// Lives on the run's thread and owns its processes there.
class PingProcesses::Worker : public QObject {
public:
    explicit Worker(Thread &thread)
        : m_thread(thread)
    {
        m_batchEnd.setSingleShot(true);
        connect(&m_batchEnd, &QTimer::timeout, this, &Worker::endBatch);
    }

    ~Worker() override
    {
        // Cancelled (or the thread's loop left for any reason): nothing this run started outlives it. The
        // processes themselves go with their parent, this worker.
        for (auto &[process, nodeId] : m_running) {
            endProcess(process);
        }
        m_running.clear();
    }

    void nextBatch()
    {
        m_nextScheduled = false;
        if (m_thread.isInterruptionRequested()) {
            return;
        }
        if (m_next >= m_thread.hosts.size()) {
            finish();
            return;
        }
        const std::size_t end = std::min(m_thread.hosts.size(), m_next + m_thread.batchSize);
        // A process that fails to start ends inside its start(): the batch is not over while it is being started.
        m_starting = true;
        for (; m_next < end; ++m_next) {
            if (m_thread.isInterruptionRequested()) {
                m_starting = false;
                return;
            }
            const Host &host = m_thread.hosts[m_next];
            if (host.host.isEmpty()) {
                report(host.nodeId, 0);
            } else {
                startOne(host);
            }
        }
        m_starting = false;
        if (m_running.empty()) {
            // Nothing of the batch runs (no host to ping, or no process started): the next batch on the next
            // turn, so that a library of hosts that cannot be pinged does not recurse through its batches.
            scheduleNext();
        } else {
            m_batchEnd.start(m_thread.processWait);
        }
    }

private:
    void startOne(const Host &host)
    {
        auto *process = new QProcess(this);
        process->setProgram(u"ping"_s);
        process->setArguments(m_thread.arguments(host.host));
        process->setStandardInputFile(QProcess::nullDevice());
        // Listed before it starts: a failure to start is told from inside start().
        m_running.emplace(process, host.nodeId);
        connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
            ended(process, status == QProcess::NormalExit ? std::optional<int>(exitCode) : std::nullopt);
        });
        connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                ended(process, std::nullopt);
            }
        });
        const auto overflow = [this, process] {
            if (process->bytesAvailable() > kOutputLimit) {
                ended(process, std::nullopt);
            }
        };
        connect(process, &QProcess::readyReadStandardOutput, this, overflow);
        connect(process, &QProcess::readyReadStandardError, this, [this, process] {
            process->setReadChannel(QProcess::StandardError);
            const bool tooMuch = process->bytesAvailable() > kOutputLimit;
            process->setReadChannel(QProcess::StandardOutput);
            if (tooMuch) {
                ended(process, std::nullopt);
            }
        });
        process->start(QIODevice::ReadOnly);
    }

    // `exitCode` is none for a process that did not start, crashed or said too much.
    void ended(QProcess *process, std::optional<int> exitCode)
    {
        const auto found = m_running.find(process);
        if (found == m_running.end()) {
            return;
        }
        const qint64 nodeId = found->second;
        m_running.erase(found);
        qint64 milliseconds = 0;
        if (exitCode && *exitCode == 0) {
            const QByteArray output = process->readAllStandardOutput();
            const QByteArray errors = process->readAllStandardError();
            milliseconds = m_thread.reading(*exitCode, output, errors);
        }
        endProcess(process);
        report(nodeId, milliseconds);
        if (m_running.empty() && !m_starting) {
            m_batchEnd.stop();
            scheduleNext();
        }
    }

    void scheduleNext()
    {
        if (!std::exchange(m_nextScheduled, true)) {
            QMetaObject::invokeMethod(this, &Worker::nextBatch, Qt::QueuedConnection);
        }
    }

    // The batch's time is up: whatever has not answered gives 0 and is ended rather than left running.
    void endBatch()
    {
        const auto running = std::move(m_running);
        m_running.clear();
        for (const auto &[process, nodeId] : running) {
            endProcess(process);
            report(nodeId, 0);
        }
        scheduleNext();
    }

    // N.B. deleted later: a process that fails to start tells so from inside its start().
    static void endProcess(QProcess *process)
    {
        process->disconnect();
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(kEndWaitMs);
        }
        process->deleteLater();
    }

    void report(qint64 nodeId, qint64 milliseconds)
    {
        bool tell = false;
        {
            std::lock_guard lock(m_thread.shared->mutex);
            m_thread.shared->results.emplace_back(nodeId, milliseconds);
            tell = !std::exchange(m_thread.shared->told, true);
        }
        if (tell) {
            tellReceiver();
        }
    }

    void finish()
    {
        bool tell = false;
        {
            std::lock_guard lock(m_thread.shared->mutex);
            m_thread.shared->done = true;
            tell = !std::exchange(m_thread.shared->told, true);
        }
        if (tell) {
            tellReceiver();
        }
        m_thread.quit();
    }

    void tellReceiver()
    {
        PingProcesses *receiver = m_thread.receiver;
        QMetaObject::invokeMethod(receiver, [receiver] { receiver->deliver(); }, Qt::QueuedConnection);
    }

    Thread &m_thread;
    std::size_t m_next = 0;
    bool m_starting = false;      // nextBatch() is starting a batch's processes
    bool m_nextScheduled = false; // a call of nextBatch() is queued
    std::unordered_map<QProcess *, qint64> m_running;
    QTimer m_batchEnd;
};

void PingProcesses::Thread::run()
{
    // Below the event loop's priority, and so (on Linux, where a child takes its thread's) are the processes it
    // starts: on one processor two dozen pings at a time would otherwise each take the loop's turn. On Linux the
    // lowest there is: two dozen children at the app pools' nice value still outweighed the loop.
    lowerCurrentThreadPriority();
#if defined(Q_OS_LINUX)
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kPingNice);
#endif
    Worker worker(*this);
    if (isInterruptionRequested()) {
        return;
    }
    QMetaObject::invokeMethod(&worker, &Worker::nextBatch, Qt::QueuedConnection);
    // A quit() that came before the loop runs makes it return at once.
    exec();
}

PingProcesses::PingProcesses(std::vector<Host> hosts, std::size_t batchSize, std::chrono::milliseconds wait,
    std::function<QStringList(const QString &host)> arguments, Reading reading, std::size_t resultsPerTurn)
    : m_shared(std::make_shared<Shared>())
    , m_resultsPerTurn(std::max<std::size_t>(1, resultsPerTurn))
{
    m_thread = std::make_unique<Thread>(
        std::move(hosts), batchSize, wait, std::move(arguments), std::move(reading), m_shared, this);
    m_thread->setObjectName(u"ping"_s);
    liveRuns().push_back(this);
}

PingProcesses::~PingProcesses()
{
    std::erase(liveRuns(), this);
    if (m_thread->isRunning()) {
        m_thread->requestInterruption();
        m_thread->quit();
        m_thread->wait();
    }
}

void PingProcesses::start()
{
    m_thread->start();
}

void PingProcesses::cancel()
{
    if (m_finished) {
        return;
    }
    m_cancelled = true;
    m_finished = true;
    m_thread->requestInterruption();
    m_thread->quit();
    m_thread->wait();
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->results.clear();
    }
    Q_EMIT finished();
}

void PingProcesses::cancelAll()
{
    std::vector<QPointer<PingProcesses>> runs(liveRuns().begin(), liveRuns().end());
    for (const QPointer<PingProcesses> &run : runs) {
        if (run) {
            run->cancel();
        }
    }
}

std::vector<PingProcesses::Result> PingProcesses::takeResults()
{
    m_took = true;
    std::lock_guard lock(m_shared->mutex);
    std::vector<Result> &all = m_shared->results;
    if (all.size() <= m_resultsPerTurn) {
        m_shared->told = false;
        return std::exchange(all, {});
    }
    std::vector<Result> taken(all.begin(), all.begin() + std::ptrdiff_t(m_resultsPerTurn));
    all.erase(all.begin(), all.begin() + std::ptrdiff_t(m_resultsPerTurn));
    return taken;
}

void PingProcesses::deliver()
{
    if (m_finished) {
        return;
    }
    QPointer<PingProcesses> self(this);
    m_took = false;
    Q_EMIT resultsArrived();
    if (!self || m_finished) {
        return;
    }
    bool done = false;
    bool more = false;
    {
        std::lock_guard lock(m_shared->mutex);
        if (!m_took) {
            // No one took them: they wait for the next call, and new ones tell again.
            m_shared->told = false;
        }
        more = m_took && !m_shared->results.empty();
        done = m_shared->done && !more;
    }
    if (more) {
        // What takeResults() left (still marked as told) comes on the next turn, after what else waits.
        QMetaObject::invokeMethod(this, &PingProcesses::deliver, Qt::QueuedConnection);
        return;
    }
    if (done) {
        m_finished = true;
        Q_EMIT finished();
    }
}

} // namespace vesk::node_testing_detail
