/*
 * Records which core process a run started and, at a later start, ends that core if it is still
 * running. A record is taken from a live process, saved as a small private JSON file in the
 * working folder and checked strictly when it is loaded. The recovery rules out a missing or
 * damaged record and an ended process, then compares start time, program and working folder, and
 * sends SIGTERM and, if needed, SIGKILL only after they match. On Linux the facts come from /proc;
 * on other systems the recovery just removes the record.
 */
#include "client/core/mihomo/core_process_record.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/core_config_file.h"
#include "client/shared/json.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <QCoro/QCoroTimer>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <sstream>
#include <string>

namespace vesk {

namespace {

const QString kStartupCategory = QStringLiteral("startup");
constexpr qint64 kMaxRecordSize = 4096;
constexpr std::chrono::milliseconds kPollInterval { 50 };

// Resolves symbolic links, because the exe and cwd links of /proc give resolved paths and
// isRecordedCore compares them as plain text. canonicalFilePath() is empty for a path that does
// not exist; the path is then kept as given.
QString canonicalOr(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

#ifdef Q_OS_LINUX

// Field 22 of /proc/<pid>/stat, and whether the process is a zombie (field 3 "Z": it has ended and only
// waits to be reaped). The command name (field 2) may hold spaces and parentheses, so fields are counted
// after its last ')'.
struct ProcStat {
    quint64 startTicks = 0;
    bool zombie = false;
};

std::optional<ProcStat> procStat(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const std::string content = file.read(kMaxRecordSize).toStdString();
    // With "812 (a b) c) S 1 ..." the last ')' closes the name, so the first word after it, "S",
    // is field 3.
    const auto close = content.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream fields(content.substr(close + 1));
    std::string field;
    ProcStat stat;
    // Reading stops at field 22, so `field` still holds the start time after the loop; a text with
    // fewer fields gives no result.
    for (int index = 3; index <= 22; ++index) {
        if (!(fields >> field)) {
            return std::nullopt;
        }
        if (index == 3) {
            stat.zombie = field == "Z" || field == "X";
        }
    }
    try {
        stat.startTicks = std::stoull(field);
    } catch (...) {
        return std::nullopt;
    }
    return stat;
}

std::optional<QString> linkTarget(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    char buffer[4096];
    const ssize_t length = ::readlink(name.constData(), buffer, sizeof buffer);
    // readlink cuts a long target without an error, so a result that fills the whole buffer may be
    // incomplete and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return QFile::decodeName(QByteArray(buffer, static_cast<qsizetype>(length)));
}

// A handle on the process itself, so that a signal can never reach a later process that reuses the id.
class ProcessHandle {
public:
    explicit ProcessHandle(qint64 pid)
        : m_pid(static_cast<pid_t>(pid))
    {
#ifdef SYS_pidfd_open
        // ESRCH here means that no process has this id. After another error, such as a kernel
        // without this call, m_fd stays negative and send() falls back to the plain id.
        m_fd = static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0));
        m_error = m_fd < 0 ? errno : 0;
#endif
    }
    ~ProcessHandle()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    ProcessHandle(const ProcessHandle &) = delete;
    ProcessHandle &operator=(const ProcessHandle &) = delete;

    // The process was gone when the handle was asked for.
    bool missing() const
    {
        return m_fd < 0 && m_error == ESRCH;
    }

    // False once the process has ended (a zombie counts as ended).
    bool runs(std::optional<quint64> startTicks) const
    {
        // Without a recorded start time the comparison is skipped, and a live process with this id
        // is enough.
        const std::optional<ProcStat> stat = procStat(m_pid);
        if (!stat || stat->zombie || (startTicks && stat->startTicks != *startTicks)) {
            return false;
        }
        // Signal 0 delivers nothing and only tests whether the process can be signalled. Through
        // the descriptor it fails once the held process is gone, even if its id is in use again.
        return send(0);
    }

    bool send(int signal) const
    {
#ifdef SYS_pidfd_send_signal
        if (m_fd >= 0) {
            return ::syscall(SYS_pidfd_send_signal, m_fd, signal, nullptr, 0) == 0;
        }
#endif
        return ::kill(m_pid, signal) == 0;
    }

private:
    pid_t m_pid;
    int m_fd = -1;
    int m_error = ENOSYS;
};

// Whether the running process `pid` is the recorded core: same start, same program, same working folder.
bool isRecordedCore(const CoreProcessRecord &record)
{
    const std::optional<ProcStat> stat = procStat(record.pid);
    if (!stat || (record.startTicks && stat->startTicks != *record.startTicks)) {
        return false;
    }
    const std::optional<QString> executable = linkTarget(QStringLiteral("/proc/%1/exe").arg(record.pid));
    const std::optional<QString> folder = linkTarget(QStringLiteral("/proc/%1/cwd").arg(record.pid));
    if (!executable || !folder) {
        return false; // not readable: another user's process
    }
    // A program file replaced while it ran (an update) reads with " (deleted)" after its path.
    const bool sameProgram
        = *executable == record.executable || *executable == record.executable + QStringLiteral(" (deleted)");
    return sameProgram && *folder == record.workingFolder;
}

// Polls, looking at the process before the clock, so one that has already ended gives true even
// with a limit of zero. `process` is a reference kept across suspensions: the caller must hold the
// handle until this task completes, as stopLeftoverCore does by awaiting it in place.
QCoro::Task<bool> waitForEnd(
    const ProcessHandle &process, std::optional<quint64> startTicks, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (process.runs(startTicks)) {
        if (timer.elapsed() >= limit.count()) {
            co_return false;
        }
        co_await QCoro::sleepFor(kPollInterval);
    }
    co_return true;
}

#endif

} // namespace

CoreProcessRecord CoreProcessRecord::of(qint64 pid, QString executable, QString workingFolder)
{
    CoreProcessRecord record;
    record.pid = pid;
    record.executable = canonicalOr(executable);
    record.workingFolder = canonicalOr(workingFolder);
#ifdef Q_OS_LINUX
    // Works only while the process exists. Without a start time, later checks rest on the program
    // and folder alone.
    if (const std::optional<ProcStat> stat = procStat(pid)) {
        record.startTicks = stat->startTicks;
    }
#endif
    return record;
}

QString coreProcessRecordPath(const QString &workingFolder)
{
    return QDir(workingFolder).filePath(QStringLiteral("core-process.json"));
}

void saveCoreProcessRecord(const CoreProcessRecord &record)
{
    Json json = Json::object();
    json["pid"] = record.pid;
    json["executable"] = toJson(record.executable);
    json["workingFolder"] = toJson(record.workingFolder);
    // Left out when unknown, not written as null: the loader refuses a "startTicks" that is not an
    // unsigned number.
    if (record.startTicks) {
        json["startTicks"] = *record.startTicks;
    }
    writePrivateFile(coreProcessRecordPath(record.workingFolder), QByteArray::fromStdString(json.dump()));
}

std::optional<CoreProcessRecord> loadCoreProcessRecord(const QString &workingFolder)
{
    QFile file(coreProcessRecordPath(workingFolder));
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxRecordSize) {
        return std::nullopt;
    }
    // Parsing without exceptions: malformed text gives a discarded value, which is_object() below
    // rejects. That test must stay first, since value() throws on anything but an object.
    const Json json = Json::parse(file.read(kMaxRecordSize).toStdString(), nullptr, false);
    if (!json.is_object() || !json.contains("pid") || !json["pid"].is_number_integer()
        || !json.value("executable", Json()).is_string() || !json.value("workingFolder", Json()).is_string()) {
        return std::nullopt;
    }
    CoreProcessRecord record;
    record.pid = json["pid"].get<qint64>();
    record.executable = fromUtf8(json["executable"].get<std::string>());
    record.workingFolder = fromUtf8(json["workingFolder"].get<std::string>());
    // The id is later cast to pid_t and passed to kill(), where 0 and negative numbers address
    // groups of processes; only 1 to 2147483647 is accepted.
    if (record.pid < 1 || record.pid > 0x7fffffff || record.executable.isEmpty() || record.workingFolder.isEmpty()) {
        return std::nullopt;
    }
    if (json.contains("startTicks")) {
        if (!json["startTicks"].is_number_unsigned()) {
            return std::nullopt;
        }
        record.startTicks = json["startTicks"].get<quint64>();
    }
    return record;
}

void removeCoreProcessRecord(const QString &workingFolder)
{
    QFile::remove(coreProcessRecordPath(workingFolder));
}

QCoro::Task<LeftoverCoreOutcome> stopLeftoverCore(QString workingFolder, LeftoverCoreOptions options)
{
    const auto log = [&options](const QString &level, const QString &message) {
        if (options.log) {
            options.log(level, kStartupCategory, QStringLiteral("Start-up recovery: ") + message);
        }
    };
    // Tested apart from loading, so that a missing record is told from a damaged one, which is
    // removed below.
    if (!QFile::exists(coreProcessRecordPath(workingFolder))) {
        log(QStringLiteral("INFO"), QStringLiteral("no core left running by an earlier run"));
        co_return LeftoverCoreOutcome::none;
    }
    const std::optional<CoreProcessRecord> record = loadCoreProcessRecord(workingFolder);
    if (!record) {
        removeCoreProcessRecord(workingFolder);
        log(QStringLiteral("INFO"), QStringLiteral("removed an unreadable record of an earlier core"));
        co_return LeftoverCoreOutcome::unreadable;
    }
    const QString pid = QString::number(record->pid);
#ifdef Q_OS_LINUX
    // Opened before the identity checks: with a descriptor, a core that ends after them cannot
    // pass its signal on to a new owner of the id.
    const ProcessHandle process(record->pid);
    if (process.missing() || !process.runs(record->startTicks)) {
        removeCoreProcessRecord(workingFolder);
        log(QStringLiteral("INFO"), QStringLiteral("the core of an earlier run (pid=%1) has already ended").arg(pid));
        co_return LeftoverCoreOutcome::ended;
    }
    if (!isRecordedCore(*record)) {
        removeCoreProcessRecord(workingFolder);
        log(QStringLiteral("INFO"),
            QStringLiteral("pid=%1 of the earlier core now belongs to another program; left alone").arg(pid));
        co_return LeftoverCoreOutcome::notOurs;
    }
    // The result is not looked at; waitForEnd decides whether the signal worked.
    process.send(SIGTERM);
    bool ended = co_await waitForEnd(process, record->startTicks, options.terminateWait);
    if (!ended) {
        process.send(SIGKILL);
        ended = co_await waitForEnd(process, record->startTicks, options.killWait);
    }
    if (!ended) {
        log(QStringLiteral("WARNING"),
            QStringLiteral("a core left running by an earlier run (pid=%1) did not end; it may still hold the "
                           "local ports")
                .arg(pid));
        // The record stays on disk here, so the next start tries again.
        co_return LeftoverCoreOutcome::stillRunning;
    }
    removeCoreProcessRecord(workingFolder);
    log(QStringLiteral("INFO"),
        QStringLiteral("stopped a core left running by an earlier run pid=%1 executable=%2 folder=%3")
            .arg(pid, QDir::toNativeSeparators(record->executable), QDir::toNativeSeparators(record->workingFolder)));
    co_return LeftoverCoreOutcome::stopped;
#else
    // Elsewhere the runner's kill-on-close job has ended it with the app.
    removeCoreProcessRecord(workingFolder);
    log(QStringLiteral("INFO"), QStringLiteral("the core of an earlier run (pid=%1) has already ended").arg(pid));
    co_return LeftoverCoreOutcome::ended;
#endif
}

} // namespace vesk
