/*
 * Drives the core process from launch to end and carries its output, exit code and on-disk record.
 * A start suspends several times on its way, and after each wait a token from m_runs tells it
 * whether it still owns the members. Signal handlers compare their process with m_process instead,
 * so clearing that pointer is what makes the end of a stopped core count as expected. The exit
 * code is set when the core ends by itself, and isRunning rests on it together with the pointer.
 */
#include "client/core/mihomo/mihomo_process_runtime.h"

#include "client/core/async/next_signal.h"

#include "client/core/errors/app_exception.h"
#include "client/core/mihomo/core_config_file.h"
#include "client/core/mihomo/core_process_record.h"
#include "client/core/mihomo/geo_data_files.h"
#include "client/core/mihomo/mihomo_executable.h"
#include "client/core/mihomo/state/mihomo_errors.h"
#include "client/platform/child_process.h"
#include "client/platform/child_stop.h"
#include "client/platform/runner_call.h"
#include "client/shared/private_folder.h"
#include "engine/channel_names.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <QCoro/QCoroSignal>

#include <utility>

namespace vesk {

namespace {

const QString kCoreCategory = QStringLiteral("mihomo");

} // namespace

MihomoProcessRuntime::MihomoProcessRuntime(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
{
    if (!m_options.findExecutable) {
        m_options.findExecutable = [] { return resolveMihomoExecutable(); };
    }
    if (m_options.workingFolder.isEmpty()) {
        m_options.workingFolder = mihomoDataFolder();
    }
    if (!m_options.prepareFolder) {
        m_options.prepareFolder = [](QString folder) { return ensureBundledMihomoData(std::move(folder)); };
    }
    if (!m_options.now) {
        m_options.now = [] { return QDateTime::currentDateTime(); };
    }
}

MihomoProcessRuntime::~MihomoProcessRuntime()
{
    // The runner's job object ends a core left running; here only the handle goes, without waiting.
    if (QProcess *process = m_process.data()) {
        process->disconnect(this);
        if (process->state() != QProcess::NotRunning) {
            // As a child it would be deleted with this object, and the QProcess destructor kills
            // and then waits; without a parent it deletes itself once finished.
            process->setParent(nullptr);
            QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
            process->kill();
        } else {
            delete process;
        }
        forgetRecord();
    }
}

QCoro::Task<> MihomoProcessRuntime::keepRecord(qint64 pid, QString executable)
{
    QPointer<MihomoProcessRuntime> self(this);
    // Set before the write is queued: a removal asked for from now on is queued after it.
    m_recordKept = true;
    const QString folder = m_options.workingFolder;
    std::exception_ptr failure;
    try {
        auto saving = runCoreFileWork([pid, executable, folder] {
            saveCoreProcessRecord(CoreProcessRecord::of(pid, executable, folder));
        });
        co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && self) {
        // The core runs all the same; only a later run could not recognise it after a crash.
        record(QStringLiteral("WARNING"), QStringLiteral("Cannot record the running core: ") + errorText(failure));
    }
}

void MihomoProcessRuntime::forgetRecord()
{
    // The flag is cleared as it is read, so a kept record is removed once: after a core ends by
    // itself, onFinished queues the removal and a later stop finds nothing left to do.
    if (std::exchange(m_recordKept, false)) {
        postCoreFileWork([folder = m_options.workingFolder] { removeCoreProcessRecord(folder); });
    }
}

QCoro::Task<> MihomoProcessRuntime::forgetRecordNow()
{
    if (std::exchange(m_recordKept, false)) {
        auto removing = runCoreFileWork([folder = m_options.workingFolder] { removeCoreProcessRecord(folder); });
        co_await std::move(removing);
    }
}

void MihomoProcessRuntime::record(const QString &level, const QString &message)
{
    if (m_options.log) {
        m_options.log(level, kCoreCategory, message);
    }
}

bool MihomoProcessRuntime::isRunning() const
{
    // A core that ended by itself keeps its handle until the next stop or start, so the exit code
    // counts too: after an exit with code 1 hasProcess() is true and this is false. A process
    // still starting counts as running.
    return m_process != nullptr && !m_exitCode;
}

std::optional<QString> MihomoProcessRuntime::resolveExecutable()
{
    // An earlier find is reused while its file exists; once the file is gone, the lookup runs
    // afresh.
    if (m_executablePath && QFileInfo(*m_executablePath).isFile()) {
        return m_executablePath;
    }
    std::optional<QString> found;
    try {
        found = m_options.findExecutable();
    } catch (const MihomoUnavailableException &refused) {
        // A core the lookup will not start (as root: one that others could change) is said in the log too.
        if (m_options.log) {
            m_options.log(QStringLiteral("ERROR"), kCoreCategory, refused.message());
        }
        throw;
    }
    if (found) {
        m_executablePath = found;
    }
    return found;
}

QCoro::Task<> MihomoProcessRuntime::start(QString configText)
{
    QPointer<MihomoProcessRuntime> self(this);
    // Refused before a run token is taken, so this call does not overtake the run in progress. A
    // start that has not yet created its process does not count as running, and a second start
    // takes over from it.
    if (isRunning()) {
        throw MihomoStartException(QStringLiteral("Mihomo 已经在运行"));
    }
    const std::optional<QString> executable = resolveExecutable();
    if (!executable) {
        throw MihomoUnavailableException(QStringLiteral("未找到 Mihomo 内核。请重新安装完整桌面包。"));
    }
    // After every wait: a stop or a newer start that came meanwhile owns the runtime (and may have freed the
    // process this run launched), so nothing more is touched.
    const Generation::Token run = m_runs.next();
    // The pointer is tested first: once the runtime is destroyed, m_runs is gone as well.
    const auto current = [&self, run] { return self && self->m_runs.isCurrent(run); };
    const auto ensureCurrent = [&current] {
        if (!current()) {
            throw MihomoStartStoppedException();
        }
    };
    const QString folder = m_options.workingFolder;
    co_await m_options.prepareFolder(folder);
    ensureCurrent();
    if (!makePrivateFolder(folder)) {
        throw AppException(QStringLiteral("Cannot create the core folder ") + folder);
    }
    const QString configFile = co_await writeCoreConfigFileAsync(folder, configText.toUtf8());
    ensureCurrent();

    // A core that ended by itself is replaced; its handle goes now.
    if (QProcess *old = m_process.data()) {
        old->disconnect(this);
        old->deleteLater();
    }
    // What describes a single run is reset in one go, with no wait in between, so nobody on the
    // event loop sees two runs mixed.
    m_process = nullptr;
    m_processId = 0;
    m_lines.clear();
    m_listenerText.clear();
    m_configText = configText;
    m_streamLimitTimes.clear();
    m_exitCode.reset();
    m_configPath = configFile;
    m_executablePath = executable;
    m_stdoutPartial.clear();
    m_stderrPartial.clear();

    std::exception_ptr failure;
    try {
        // Alive while this run is current: only a stop or a newer start lets it go.
        auto *process = new QProcess(this);
        m_process = process;
        process->setProgram(*executable);
        process->setArguments({ QStringLiteral("-d"), folder, QStringLiteral("-f"), configFile });
        process->setWorkingDirectory(folder);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        endWithThisProcess(*process);
        attachReaders(process);
        process->start(QIODevice::ReadOnly);
        while (process->state() == QProcess::Starting) {
            auto stateChange = nextSignal(process, &QProcess::stateChanged, std::chrono::seconds(10));
            const bool changed = co_await std::move(stateChange);
            ensureCurrent();
            if (!changed) {
                break;
            }
        }
        // No id and no exit code means that the program never ran. A core that ran and has already
        // ended is NotRunning too, but is told apart by the exit code that onFinished sets.
        if (process->state() == QProcess::NotRunning && process->processId() <= 0 && !m_exitCode) {
            throw AppException(process->errorString());
        }
        // QProcess gives 0 once the process has ended, so the id noted at its start is used then:
        // for a core that started as 4321 and left at once, processId() is 0 and m_processId is
        // 4321.
        const qint64 pid = process->processId() > 0 ? process->processId() : m_processId;
        if (pid <= 0) {
            throw AppException(QStringLiteral("the process did not start in time"));
        }
        record(QStringLiteral("INFO"), QStringLiteral("Core started pid=%1").arg(pid));
        if (!m_options.messenger) {
            throw AppException(QStringLiteral("no link to the runner"));
        }
        std::string channel = channels::kNetworkSharing;
        std::string method = "watchProcess";
        ChannelValue argument(static_cast<std::int64_t>(pid));
        co_await callRunner(*m_options.messenger, std::move(channel), std::move(method), std::move(argument));
        ensureCurrent();
        // The core may end while the runner answers; onFinished has then passed its forgetRecord,
        // and a record written now would stay behind for a dead process.
        if (!m_exitCode) {
            co_await keepRecord(pid, *executable);
            ensureCurrent();
        }
    } catch (const MihomoStartStoppedException &) {
        throw;
    } catch (...) {
        // Kept for later because co_await is not allowed inside a catch handler, and the cleanup
        // has to wait for stop.
        failure = std::current_exception();
    }
    if (failure) {
        // A failure that came with a stop or a newer start is theirs to clean up: the stop below would end a
        // newer run's core.
        ensureCurrent();
        // stop takes a new token, so this run is no longer current afterwards; from here on only
        // locals are used, which hold even if the runtime is gone.
        co_await stop();
        throw MihomoUnavailableException(QStringLiteral("无法启动 Mihomo: ") + *executable, errorText(failure));
    }
}

void MihomoProcessRuntime::attachReaders(QProcess *process)
{
    // The id is noted while the process runs, as QProcess drops it at the end. With this as the
    // context of all four connections, a single disconnect(this) silences the process.
    connect(process, &QProcess::started, this, [this, process] {
        if (process == m_process) {
            m_processId = process->processId();
        }
    });
    connect(process, &QProcess::readyReadStandardOutput, this, [this, process] { readChannel(process, false); });
    connect(process, &QProcess::readyReadStandardError, this, [this, process] { readChannel(process, true); });
    connect(process, &QProcess::finished, this, [this, process] { onFinished(process, m_processId); });
}

void MihomoProcessRuntime::readChannel(QProcess *process, bool standardError)
{
    if (process != m_process) {
        return;
    }
    // A chunk may end anywhere, so the rest of a line waits in its channel's own buffer:
    // "level=in", then "fo ready", a line break and "next" give the line "level=info ready" and
    // leave "next". Decoding whole lines also keeps a UTF-8 character split over two chunks
    // intact.
    QByteArray &partial = standardError ? m_stderrPartial : m_stdoutPartial;
    partial += standardError ? process->readAllStandardError() : process->readAllStandardOutput();
    qsizetype end;
    while ((end = partial.indexOf('\n')) >= 0) {
        const QByteArray line = partial.left(end);
        partial.remove(0, end + 1);
        appendLog(QString::fromUtf8(line));
    }
}

void MihomoProcessRuntime::flushPartial(QByteArray &partial)
{
    if (!partial.isEmpty()) {
        const QByteArray line = partial;
        partial.clear();
        appendLog(QString::fromUtf8(line));
    }
}

void MihomoProcessRuntime::onFinished(QProcess *process, qint64 pid)
{
    if (process != m_process) {
        return; // ended after stop: expected
    }
    // Output may still be unread when the process ends; it is taken first, so the last lines stand
    // before the exit message.
    readChannel(process, false);
    readChannel(process, true);
    flushPartial(m_stdoutPartial);
    flushPartial(m_stderrPartial);
    const int code = process->exitCode();
    m_exitCode = code;
    forgetRecord();
    appendLog(QStringLiteral("Mihomo exited with code %1").arg(code));
    record(QStringLiteral("ERROR"), QStringLiteral("Core exited unexpectedly pid=%1 exitCode=%2").arg(pid).arg(code));
    // Emitted last, so a slot finds the state complete, and no member is touched after a slot that
    // stops, restarts or deletes the runtime.
    Q_EMIT exitedUnexpectedly(pid, code);
}

QCoro::Task<> MihomoProcessRuntime::stop()
{
    QPointer<MihomoProcessRuntime> self(this);
    // A start still under way gives up at its next step, and leaves the process it launched to this stop.
    const Generation::Token run = m_runs.next();
    QPointer<QProcess> process = m_process;
    // Cleared before the wait: onFinished then takes the end as expected, and isRunning lets a new
    // start in while the old core is still ending.
    m_process = nullptr;
    if (process && !m_exitCode && process->state() != QProcess::NotRunning) {
        co_await stopChildProcess(process, std::chrono::seconds(5), std::chrono::seconds(2));
    }
    if (!self) {
        co_return;
    }
    // Only a core seen to have ended loses its record here; one that outlives the kill keeps it,
    // so that a later run can still recognise it.
    bool gone = false;
    if (process) {
        process->disconnect(this);
        if (process->state() == QProcess::NotRunning) {
            gone = true;
            process->deleteLater();
        } else {
            // Still going after the kill: let the handle go once it ends, never block on it.
            QObject::connect(process.data(), &QProcess::finished, process.data(), &QObject::deleteLater);
        }
    }
    if (!m_runs.isCurrent(run)) {
        co_return; // a start that began meanwhile has set the run's state and record afresh
    }
    m_stdoutPartial.clear();
    m_stderrPartial.clear();
    m_exitCode.reset();
    if (gone) {
        co_await forgetRecordNow();
    }
}

QCoro::Task<> MihomoProcessRuntime::replaceConfig(QString configText)
{
    // Set by a start once its file is written and not cleared by stop, so this also works between
    // runs.
    if (!m_configPath) {
        throw MihomoStartException(QStringLiteral("Mihomo 配置文件尚未创建"));
    }
    const QString folder = QFileInfo(*m_configPath).path();
    auto writing = writeCoreConfigFileAsync(folder, configText.toUtf8());
    co_await std::move(writing);
}

QString MihomoProcessRuntime::recentLogs() const
{
    QStringList lines;
    for (const QString &line : m_lines) {
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

int MihomoProcessRuntime::recentStreamLimitErrors()
{
    // Old reports are dropped while counting: at 12:00:40 one from 12:00:09 goes and one from
    // 12:00:10 still counts. As appendLog keeps at most 80, the answer never exceeds that.
    const QDateTime limit = m_options.now().addSecs(-30);
    std::erase_if(m_streamLimitTimes, [&limit](const QDateTime &time) { return time < limit; });
    return static_cast<int>(m_streamLimitTimes.size());
}

void MihomoProcessRuntime::appendLog(const QString &line)
{
    const QString trimmed = line.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    const QString lowered = trimmed.toLower();
    QString level = QStringLiteral("INFO");
    if (lowered.contains(QStringLiteral("level=error")) || lowered.contains(QStringLiteral("level=fatal"))) {
        level = QStringLiteral("ERROR");
    } else if (lowered.contains(QStringLiteral("level=warning")) || lowered.contains(QStringLiteral("level=warn"))) {
        level = QStringLiteral("WARNING");
    }
    record(level, trimmed);
    m_lines.push_back(trimmed);
    // Kept apart from m_lines, which loses its oldest entry past 80, so the listener lines last
    // until the next start.
    if (trimmed.contains(QStringLiteral("RESTful API listening at:"))
        || trimmed.contains(QStringLiteral("Mixed(http+socks) proxy listening at:"))) {
        m_listenerText += trimmed + QLatin1Char('\n');
    }
    if (lowered.contains(QStringLiteral("too many open streams"))) {
        m_streamLimitTimes.push_back(m_options.now());
        if (m_streamLimitTimes.size() > kRecentLines) {
            m_streamLimitTimes.pop_front();
        }
    }
    while (m_lines.size() > kRecentLines) {
        m_lines.pop_front();
    }
}

} // namespace vesk
