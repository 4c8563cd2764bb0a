#include "client/core/diagnostics/connection_log.h"

#include "client/core/diagnostics/log_file_worker.h"
#include "client/core/errors/app_exception.h"
#include "client/shared/iso_time.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QStringBuilder>
#include <QThread>

#include <coroutine>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace vesk {

namespace {

using detail::LogFileOutcome;
using detail::LogFileState;
using detail::LogFileWorker;

// The outcome of one queued file operation, awaited by the coroutine that queued it. The worker's
// completion arrives on the UI thread and resumes the waiter there.
struct PendingOutcome {
    std::optional<LogFileOutcome> outcome;
    std::coroutine_handle<> waiter;

    void set(LogFileOutcome value)
    {
        outcome = std::move(value);
        if (auto handle = std::exchange(waiter, {})) {
            handle.resume();
        }
    }
};

struct PendingAwaiter {
    std::shared_ptr<PendingOutcome> pending;

    bool await_ready() const noexcept { return pending->outcome.has_value(); }
    void await_suspend(std::coroutine_handle<> handle) noexcept { pending->waiter = handle; }
    LogFileOutcome await_resume() { return std::move(*pending->outcome); }
};

PendingAwaiter queueOperation(LogFileWorker &worker, LogFileWorker::Operation operation)
{
    auto pending = std::make_shared<PendingOutcome>();
    worker.post(std::move(operation), [pending](LogFileOutcome outcome) { pending->set(std::move(outcome)); });
    return PendingAwaiter { pending };
}

void keepLast(QStringList &lines, qsizetype count)
{
    if (lines.size() > count) {
        lines.remove(0, lines.size() - count);
    }
}

} // namespace

QString ConnectionLog::formatTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // Lines come many per second: the part up to the seconds is formatted once per second and thread.
    // N.B. kept as plain characters, never as an object with a destructor: with the Windows toolchain
    // (mingw-w64, winpthreads) a thread's thread-local storage is freed before such destructors run at the
    // thread's end, and a pool thread that logged would then free memory that is no longer its own.
    constexpr qsizetype kPrefixLength = 19; // "2026-03-01T08:05:09"
    thread_local qint64 cachedSecond = std::numeric_limits<qint64>::min();
    thread_local char cachedPrefix[kPrefixLength];
    thread_local qsizetype cachedLength = 0;
    const qint64 micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    const qint64 second = micros >= 0 ? micros / 1'000'000 : (micros - 999'999) / 1'000'000;
    const qint64 fraction = micros - second * 1'000'000;
    if (second != cachedSecond) {
        const QByteArray prefix = formatIsoUtc(system_clock::time_point(seconds(second))).left(kPrefixLength).toLatin1();
        cachedLength = prefix.size();
        std::memcpy(cachedPrefix, prefix.constData(), static_cast<std::size_t>(cachedLength));
        cachedSecond = second;
    }
    char text[kPrefixLength + 8];
    std::memcpy(text, cachedPrefix, static_cast<std::size_t>(cachedLength));
    qsizetype length = cachedLength;
    text[length++] = '.';
    const auto appendThreeDigits = [&text, &length](qint64 value) {
        text[length++] = char('0' + value / 100);
        text[length++] = char('0' + value / 10 % 10);
        text[length++] = char('0' + value % 10);
    };
    appendThreeDigits(fraction / 1000);
    if (fraction % 1000 != 0) {
        appendThreeDigits(fraction % 1000);
    }
    text[length++] = 'Z';
    return QString::fromLatin1(text, length);
}

ConnectionLog::ConnectionLog(FolderSource folderSource)
    : m_folderSource(std::move(folderSource))
    , m_worker(std::make_unique<LogFileWorker>(
          this, [this](const detail::LogAppendSummary &summary) { onAppends(summary); }))
{ }

ConnectionLog::~ConnectionLog()
{
    // N.B. first: the worker finishes its queue while this object can still receive its reports.
    m_worker.reset();
}

ConnectionLog &ConnectionLog::instance()
{
    static ProcessConnectionLog *const log = [] {
        auto *created = new ProcessConnectionLog(&ConnectionLog::defaultFolder);
        if (auto *app = QCoreApplication::instance(); app && created->thread() != app->thread()) {
            created->moveToThread(app->thread());
        }
        // The log is never destroyed; lines still queued when the application object goes away
        // are written then, before the process ends.
        qAddPostRoutine([] { ConnectionLog::instance().m_worker->writeNow({}); });
        return created;
    }();
    return *log;
}

std::shared_ptr<ProcessConnectionLog> processConnectionLog()
{
    static const std::shared_ptr<ProcessConnectionLog> shared(
        &static_cast<ProcessConnectionLog &>(ConnectionLog::instance()), [](ProcessConnectionLog *) {});
    return shared;
}

std::unique_ptr<ConnectionLog> ConnectionLog::createForTesting(FolderSource folderSource)
{
    return std::unique_ptr<ConnectionLog>(new ConnectionLog(std::move(folderSource)));
}

QString ConnectionLog::defaultFolder()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (base.isEmpty()) {
        throw StateError(QStringLiteral("The application-support folder is unknown"));
    }
    return QDir(base).filePath(QStringLiteral("logs"));
}

QString ConnectionLog::formatLine(std::chrono::system_clock::time_point time, const QString &level,
    const QString &category, const QString &message) const
{
    QString cleaned = redact(message);
    if (cleaned.size() > kMessageLimit) {
        cleaned.truncate(kMessageLimit);
        cleaned += QChar(0x2026);
    }
    cleaned.replace(QLatin1Char('\n'), QStringLiteral(" | "));
    cleaned.remove(QLatin1Char('\r'));
    return formatTime(time) % QStringLiteral(" [") % level % QStringLiteral("] [") % category % QStringLiteral("] ")
        % cleaned;
}

void ConnectionLog::record(const QString &level, const QString &category, const QString &message)
{
    const auto now = std::chrono::system_clock::now();
    try {
        if (QThread::currentThread() != thread()) {
            QMetaObject::invokeMethod(
                this,
                [this, now, level, category, message] {
                    try {
                        const QString line = formatLine(now, level, category, message);
                        addLine(line);
                        writeLine(line);
                    } catch (...) { }
                },
                Qt::QueuedConnection);
            return;
        }
        const QString line = formatLine(now, level, category, message);
        addLine(line);
        writeLine(line);
    } catch (...) {
        // Recording never fails its caller; a line that cannot even be built is lost.
    }
}

void ConnectionLog::recordAndWriteNow(const QString &level, const QString &category, const QString &message)
{
    try {
        const QString line = formatLine(std::chrono::system_clock::now(), level, category, message);
        if (QThread::currentThread() == thread()) {
            addLine(line);
            startInitialization();
        } else {
            QMetaObject::invokeMethod(
                this, [this, line] { addLine(line); }, Qt::QueuedConnection);
        }
        if (!m_memoryOnly) {
            m_worker->writeNow((line + QLatin1Char('\n')).toUtf8());
        }
    } catch (...) { }
}

void ConnectionLog::addLine(const QString &line)
{
    m_lines.append(line);
    keepLast(m_lines, kMemoryLines);
    scheduleNotification();
}

void ConnectionLog::writeLine(const QString &line)
{
    startInitialization();
    if (m_memoryOnly) {
        return;
    }
    m_worker->append((line + QLatin1Char('\n')).toUtf8());
}

SharedFuture<> ConnectionLog::initialize()
{
    startInitialization();
    return m_initialization;
}

void ConnectionLog::startInitialization()
{
    if (!m_initialization.isValid()) {
        m_initialization = SharedFuture<>(runInitialization());
    }
}

QCoro::Task<> ConnectionLog::runInitialization()
{
    QString folder;
    try {
        folder = m_folderSource ? m_folderSource() : QString();
    } catch (...) {
        m_memoryOnly = true;
        setWriteError(errorText(std::current_exception()));
        co_return;
    }
    // Tails are loaded, split and redacted on the worker; only the lines that can stay in memory
    // are redacted there.
    // N.B. awaiters are built in statements of their own: temporaries inside a co_await expression
    // are not destroyed reliably by every compiler we build with.
    auto loading = queueOperation(*m_worker, [folder](LogFileState &state) {
        LogFileOutcome loaded = LogFileWorker::initializeFiles(state, folder);
        keepLast(loaded.lines, kMemoryLines);
        for (QString &line : loaded.lines) {
            line = redact(line);
        }
        return loaded;
    });
    LogFileOutcome outcome = co_await loading;
    m_memoryOnly = !outcome.hasCurrentFile;
    if (!outcome.lines.isEmpty()) {
        m_lines = outcome.lines + m_lines;
        keepLast(m_lines, kMemoryLines);
    }
    if (outcome.error) {
        setWriteError(*outcome.error);
    }
    scheduleNotification();
}

QCoro::Task<> ConnectionLog::afterQueued()
{
    startInitialization();
    auto barrier = queueOperation(*m_worker, [](LogFileState &) { return LogFileOutcome {}; });
    co_await m_initialization.wait();
    co_await barrier;
}

QCoro::Task<> ConnectionLog::flush()
{
    co_await afterQueued();
}

QCoro::Task<> ConnectionLog::clear()
{
    startInitialization();
    co_await m_initialization.wait();
    m_lines.clear();
    scheduleNotification();
    auto deleting = queueOperation(*m_worker, [](LogFileState &state) { return LogFileWorker::deleteFiles(state); });
    const LogFileOutcome outcome = co_await deleting;
    if (outcome.error) {
        setWriteError(*outcome.error);
    } else {
        m_writeError.reset();
    }
    co_await afterQueued();
}

void ConnectionLog::onAppends(const detail::LogAppendSummary &summary)
{
    using Last = detail::LogAppendSummary::Last;
    if (summary.last == Last::Failed) {
        setWriteError(summary.error.value_or(QStringLiteral("Unknown error")));
    } else if (summary.last == Last::Written) {
        if (summary.anyFailed) {
            // A failure within the run was cleared by a later successful append.
            scheduleNotification();
        }
        m_writeError.reset();
    }
}

void ConnectionLog::setWriteError(const QString &rawError)
{
    m_writeError = redact(rawError);
    scheduleNotification();
}

void ConnectionLog::scheduleNotification()
{
    if (m_disposed || m_notificationScheduled) {
        return;
    }
    m_notificationScheduled = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_notificationScheduled = false;
            if (!m_disposed) {
                Q_EMIT changed();
            }
        },
        Qt::QueuedConnection);
}

void ConnectionLog::dispose()
{
    m_disposed = true;
    disconnect(this, &ConnectionLog::changed, nullptr, nullptr);
}

} // namespace vesk
