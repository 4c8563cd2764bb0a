#include "client/core/diagnostics/log_file_worker.h"

#include "client/shared/file_kind.h"
#include "client/shared/private_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <chrono>
#include <exception>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace vesk::detail {

namespace {

const QString kFileName = QStringLiteral("connection.log");

bool syncToDisk(QFile &file)
{
#ifdef Q_OS_WIN
    return _commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

QString failure(const QString &action, const QFile &file)
{
    return QStringLiteral("%1 %2: %3").arg(action, file.fileName(), file.errorString());
}

// Renames the files one step older: .2 is deleted, .1 becomes .2, the current file becomes .1.
LogFileOutcome failed(const QString &error)
{
    LogFileOutcome outcome;
    outcome.error = error;
    return outcome;
}

std::optional<QString> rotate(const QString &path)
{
    QFile older(path + QStringLiteral(".2"));
    if (older.exists() && !older.remove()) {
        return failure(QStringLiteral("Cannot delete"), older);
    }
    QFile previous(path + QStringLiteral(".1"));
    if (previous.exists() && !previous.rename(path + QStringLiteral(".2"))) {
        return failure(QStringLiteral("Cannot rename"), previous);
    }
    QFile current(path);
    if (!current.rename(path + QStringLiteral(".1"))) {
        return failure(QStringLiteral("Cannot rename"), current);
    }
    return std::nullopt;
}

constexpr QFileDevice::Permissions kPrivateFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

QString refusal(const QString &path, const QString &why)
{
    return QStringLiteral("Cannot use the log file %1: %2; the log is kept in memory only").arg(path, why);
}

// Opens the log for appending, created private from the start (a file made open and narrowed later could be
// read meanwhile). Never blocks: whatever is not a regular file in its place (a FIFO, a folder, a device) is
// refused, and a FIFO is never waited on. Yields the error, or none when `file` is open.
std::optional<QString> openForAppend(QFile &file, const QString &path)
{
#ifdef Q_OS_WIN
    if (const std::optional<QString> kind = notARegularFile(path)) {
        return refusal(path, *kind);
    }
    file.setFileName(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, kPrivateFile)) {
        return failure(QStringLiteral("Cannot open"), file);
    }
    return std::nullopt;
#else
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
        const int code = errno;
        if (const std::optional<QString> kind = notARegularFile(path)) {
            return refusal(path, *kind);
        }
        return QStringLiteral("Cannot open %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(code)));
    }
    struct stat info { };
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return refusal(path, notARegularFile(path).value_or(QStringLiteral("not a regular file")));
    }
    // A regular file ignores the flag; cleared all the same, so that a write waits for the disk as it should.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.setFileName(path);
    if (!file.open(
            fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return failure(QStringLiteral("Cannot open"), file);
    }
    return std::nullopt;
#endif
}

// Writes all of `bytes` at the end of `file`; yields how many reached it and the system's reason of a failure.
qint64 appendBytes(QFile &file, const QByteArray &bytes, QString &error)
{
#ifdef Q_OS_WIN
    const qint64 written = file.write(bytes);
    if (written != bytes.size()) {
        error = file.errorString();
    }
    return std::max<qint64>(0, written);
#else
    qint64 written = 0;
    while (written < bytes.size()) {
        const ssize_t step = ::write(file.handle(), bytes.constData() + written, std::size_t(bytes.size() - written));
        if (step < 0 && errno == EINTR) {
            continue;
        }
        if (step <= 0) {
            error = QString::fromLocal8Bit(std::strerror(step < 0 ? errno : ENOSPC));
            break;
        }
        written += step;
    }
    return written;
#endif
}

} // namespace

// The appends of one run share one open file; it is synced and closed when the run ends or before
// the files are renamed.
class LogFileWorker::AppendRun {
public:
    explicit AppendRun(LogFileState &state)
        : m_state(state)
    { }
    ~AppendRun() { closeFile(); }

    void append(const QByteArray &line)
    {
        if (!m_state.currentFile) {
            return;
        }
        const QString path = *m_state.currentFile;
        if (m_state.fileSize + line.size() > kFileLimit && QFile::exists(path)) {
            closeFile();
            if (auto error = rotate(path)) {
                fail(*error);
                return;
            }
            m_state.fileSize = 0;
            m_state.lineOpen = false;
        }
        if (!m_file.isOpen()) {
            if (std::optional<QString> error = openForAppend(m_file, path)) {
                fail(*error);
                return;
            }
        }
        // A record cut short earlier is ended first: the new one starts on a line of its own.
        const QByteArray bytes = m_state.lineOpen ? QByteArray("\n") + line : line;
        QString error;
        const qint64 written = appendBytes(m_file, bytes, error);
        m_state.fileSize += written;
        if (written == bytes.size()) {
            m_state.lineOpen = false;
            m_summary.last = LogAppendSummary::Last::Written;
            m_summary.error.reset();
            return;
        }
        if (written > 0) {
            m_state.lineOpen = bytes.at(written - 1) != '\n';
        }
        fail(QStringLiteral("Cannot write %1: %2").arg(path, error));
        closeFile();
    }

    // Syncs the file, closes it and hands over what the run did.
    LogAppendSummary finish()
    {
        if (m_file.isOpen() && !syncToDisk(m_file)) {
            fail(QStringLiteral("Cannot write %1 to disk").arg(m_file.fileName()));
        }
        closeFile();
        return std::exchange(m_summary, LogAppendSummary {});
    }

private:
    void fail(const QString &error)
    {
        m_summary.last = LogAppendSummary::Last::Failed;
        m_summary.error = error;
        m_summary.anyFailed = true;
    }

    void closeFile()
    {
        if (m_file.isOpen()) {
            syncToDisk(m_file);
            m_file.close();
        }
    }

    LogFileState &m_state;
    QFile m_file;
    LogAppendSummary m_summary;
};

LogFileWorker::LogFileWorker(QObject *receiver, AppendReport onAppends)
    : m_receiver(receiver)
    , m_onAppends(std::move(onAppends))
{
    m_thread = std::thread([this] { run(); });
}

LogFileWorker::~LogFileWorker()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void LogFileWorker::append(QByteArray line)
{
    enqueue(Item { std::move(line), {}, {} });
}

void LogFileWorker::post(Operation operation, Completion done)
{
    enqueue(Item { {}, std::move(operation), std::move(done) });
}

void LogFileWorker::enqueue(Item item)
{
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(std::move(item));
    }
    m_wake.notify_one();
}

void LogFileWorker::run()
{
    for (;;) {
        {
            std::unique_lock lock(m_queueMutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
        }
        // N.B. the run lock is taken before the queue is emptied, so that a synchronous write at
        // process end either runs before this batch (and takes it) or after it.
        std::lock_guard running(m_runMutex);
        std::deque<Item> items;
        {
            std::lock_guard lock(m_queueMutex);
            items.swap(m_queue);
        }
        runItems(items);
    }
}

void LogFileWorker::writeNow(const QByteArray &line)
{
    std::unique_lock running(m_runMutex, std::defer_lock);
    if (!running.try_lock_for(std::chrono::seconds(3))) {
        return;
    }
    std::deque<Item> items;
    {
        std::lock_guard lock(m_queueMutex);
        items.swap(m_queue);
    }
    if (!line.isEmpty()) {
        items.push_back(Item { line, {}, {} });
    }
    runItems(items);
}

void LogFileWorker::runItems(std::deque<Item> &items)
{
    AppendRun appends(m_state);
    auto reportAppends = [&] {
        LogAppendSummary summary = appends.finish();
        if (summary.last != LogAppendSummary::Last::Nothing && m_receiver && m_onAppends) {
            QMetaObject::invokeMethod(
                m_receiver, [report = m_onAppends, summary] { report(summary); }, Qt::QueuedConnection);
        }
    };
    for (Item &item : items) {
        if (!item.operation) {
            appends.append(item.line);
            continue;
        }
        reportAppends();
        LogFileOutcome outcome;
        try {
            outcome = item.operation(m_state);
        } catch (const std::exception &error) {
            outcome = failed(QString::fromUtf8(error.what()));
        } catch (...) {
            outcome = failed(QStringLiteral("Unknown error"));
        }
        outcome.hasCurrentFile = m_state.currentFile.has_value();
        if (item.done && m_receiver) {
            QMetaObject::invokeMethod(
                m_receiver, [done = std::move(item.done), outcome] { done(outcome); }, Qt::QueuedConnection);
        }
    }
    reportAppends();
}

QStringList LogFileWorker::splitLines(const QString &text)
{
    QStringList lines;
    const qsizetype size = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        if (c == u'\n' || c == u'\r') {
            lines.append(text.mid(start, i - start));
            if (c == u'\r' && i + 1 < size && text.at(i + 1) == u'\n') {
                ++i;
            }
            start = i + 1;
        }
    }
    if (start < size) {
        lines.append(text.mid(start));
    }
    return lines;
}

LogFileOutcome LogFileWorker::initializeFiles(LogFileState &state, const QString &folder)
{
    if (folder.isEmpty() || !makePrivateFolder(folder)) {
        return failed(QStringLiteral("Cannot create the log folder %1").arg(folder));
    }
    const QString path = QDir(folder).filePath(kFileName);
    state.currentFile = path;
#ifndef Q_OS_WIN
    // Files an older version wrote readable by everyone.
    for (const QString &suffix : { QStringLiteral(".2"), QStringLiteral(".1"), QString() }) {
        if (QFile::exists(path + suffix)) {
            QFile::setPermissions(path + suffix, kPrivateFile);
        }
    }
#endif

    QStringList lines;
    std::optional<QString> refused;
    for (const QString &suffix : { QStringLiteral(".2"), QStringLiteral(".1"), QString() }) {
        QFile file(path + suffix);
        // N.B. before any open: opening a FIFO to read waits for a writer that never comes.
        if (const std::optional<QString> kind = notARegularFile(path + suffix)) {
            if (!refused) {
                refused = refusal(path + suffix, *kind);
            }
            continue;
        }
        if (!file.exists()) {
            continue;
        }
        if (!file.open(QIODevice::ReadOnly)) {
            return failed(failure(QStringLiteral("Cannot read"), file));
        }
        const qint64 size = file.size();
        const qint64 start = std::max<qint64>(0, size - kFileLimit);
        if (!file.seek(start)) {
            return failed(failure(QStringLiteral("Cannot read"), file));
        }
        const QByteArray bytes = file.read(size - start);
        if (bytes.size() != size - start) {
            return failed(failure(QStringLiteral("Cannot read"), file));
        }
        QStringList fileLines = splitLines(QString::fromUtf8(bytes));
        if (start > 0 && !fileLines.isEmpty()) {
            // The tail began inside a line.
            fileLines.removeFirst();
        }
        lines += fileLines;
        if (suffix.isEmpty()) {
            // An earlier run's last record was cut (a full disk, a crash): the next one starts a new line.
            state.lineOpen = !bytes.isEmpty() && !bytes.endsWith('\n');
        }
    }
    const QFileInfo current(path);
    state.fileSize = current.isFile() ? current.size() : 0;
    LogFileOutcome outcome;
    outcome.lines = std::move(lines);
    outcome.error = refused;
    return outcome;
}

LogFileOutcome LogFileWorker::deleteFiles(LogFileState &state)
{
    if (!state.currentFile) {
        return {};
    }
    for (const QString &suffix : { QString(), QStringLiteral(".1"), QStringLiteral(".2") }) {
        QFile file(*state.currentFile + suffix);
        if (file.exists() && !file.remove()) {
            return failed(failure(QStringLiteral("Cannot delete"), file));
        }
    }
    state.fileSize = 0;
    return {};
}

} // namespace vesk::detail
