/*
 * Runs the Windows scans by starting system programs and passing their output to the parsing rules
 * in process_scan. Both scans follow the same path: gather from a first source, tolerate its
 * failure, combine or fall back, then attach icons through the shared cache. That cache calls back
 * into windowsIconExtractor, which writes a job list and a script into a temporary folder and runs
 * PowerShell on them. The coroutines use the members after their awaits, so the scanner must
 * outlive the tasks it hands out.
 */
#include "client/features/process_rules/scanner/windows_process_scanner.h"
#include "client/shared/whole_file_qt.h"

#include "client/core/errors/app_exception.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

// Profile scripts could print text into the output that is parsed later, and a prompt would wait
// for input that never comes. Bypass lets the extraction script run from a file where the
// machine's policy would refuse script files.
QStringList powerShellPrefix()
{
    return { u"-NoProfile"_s, u"-NonInteractive"_s, u"-ExecutionPolicy"_s, u"Bypass"_s };
}

// Turns the exception into a result so that the caller can report both batch files with one error.
bool writeText(const QString &path, const QByteArray &bytes)
{
    try {
        writeWholeFile(path, bytes, FileAccess::standard);
        return true;
    } catch (const WholeFileError &) {
        return false;
    }
}

} // namespace

IconExtractor windowsIconExtractor(ProgramRunner run, QString powerShellPath)
{
    return [run, powerShellPath](std::vector<IconJob> jobs) -> QCoro::Task<> {
        // A fresh folder private to the user, removed at the end whatever happens.
        QTemporaryDir batch(QDir(QDir::tempPath()).filePath(u"vesk_process_icons_XXXXXX"_s));
        // The folder object lives in the coroutine frame, so it stays until PowerShell has ended
        // and is removed on a throw as well.
        if (!batch.isValid()) {
            throw StateError(u"Cannot create the icon batch folder"_s);
        }
        Json list = Json::array();
        for (const IconJob &job : jobs) {
            Json item = Json::object();
            item["source"] = toUtf8(job.source);
            item["target"] = toUtf8(job.target);
            list.push_back(std::move(item));
        }
        // Paths travel in a JSON file instead of on the command line, which keeps long batches
        // clear of its length limit and needs no quoting.
        const QString input = batch.filePath(u"icons.json"_s);
        const QString script = batch.filePath(u"extract-icons.ps1"_s);
        if (!writeText(input, QByteArray::fromStdString(list.dump()))
            || !writeText(script, process_scan::iconExtractionScript().toUtf8())) {
            throw StateError(u"Cannot write the icon batch files"_s);
        }
        QStringList arguments = powerShellPrefix();
        arguments << u"-File"_s << QDir::toNativeSeparators(script) << u"-InputPath"_s << QDir::toNativeSeparators(input);
        auto running = run(powerShellPath, arguments);
        const ProgramOutput output = co_await std::move(running);
        // The script skips single icons that fail, so a non-zero code means the run as a whole
        // went wrong.
        if (output.exitCode != 0) {
            throw StateError(u"powershell.exe failed (exit code %1): %2"_s.arg(output.exitCode).arg(output.standardError.trimmed()));
        }
    };
}

// m_facilities must be initialised before m_icons, because both the run function and
// powerShellPath() read it; the declaration order in the class ensures this. The extractor gets
// its own copy of the runner.
WindowsProcessScanner::WindowsProcessScanner(Facilities facilities, QString iconFolder)
    : m_facilities(std::move(facilities))
    , m_icons(std::make_shared<ProcessIconCache>(
          std::move(iconFolder), windowsIconExtractor(m_facilities.run, powerShellPath()),
          ProcessIconCache::PathCase::insensitive))
{ }

QString WindowsProcessScanner::powerShellPath() const
{
    return m_facilities.systemRoot + u"\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"_s;
}

QString WindowsProcessScanner::taskListPath() const
{
    return m_facilities.systemRoot + u"\\System32\\tasklist.exe"_s;
}

QCoro::Task<ProgramOutput> WindowsProcessScanner::powerShell(QStringList arguments)
{
    QStringList all = powerShellPrefix();
    all += arguments;
    auto running = m_facilities.run(powerShellPath(), all);
    co_return co_await std::move(running);
}

QCoro::Task<std::vector<RunningProcess>> WindowsProcessScanner::scanRunning()
{
    std::vector<RunningProcess> processes;
    try {
        auto listing = powerShell(QStringList { u"-Command"_s, process_scan::cimProcessScript() });
        const ProgramOutput output = co_await std::move(listing);
        if (output.exitCode != 0) {
            // Thrown to reach the handler below, so a bad exit code, unreadable JSON and a failed
            // start all lead to tasklist.
            throw StateError(u"powershell.exe failed (exit code %1): %2"_s.arg(output.exitCode).arg(output.standardError));
        }
        processes = process_scan::parseCimProcesses(output.standardOutput);
    } catch (const std::exception &) {
        processes.clear();
    }
    // An empty list counts as a failure too, for instance when no record had both a name and a
    // positive id.
    if (processes.empty()) {
        // Fails here only when tasklist cannot be started either.
        auto listing = m_facilities.run(taskListPath(), QStringList { u"/FO"_s, u"CSV"_s, u"/NH"_s });
        const ProgramOutput output = co_await std::move(listing);
        // These rows carry no executable path, so processes listed this way end up without icons.
        processes = process_scan::parseTaskList(output.standardOutput);
    }
    auto attachingProcesses = m_icons->attachIcons(processes);
    co_await std::move(attachingProcesses);
    // Sorting comes last, but the order does not affect the icons, which are matched by path.
    process_scan::sortRunning(processes);
    co_return processes;
}

QCoro::Task<std::vector<InstalledApp>> WindowsProcessScanner::scanInstalled()
{
    std::vector<process_scan::UninstallEntry> entries;
    // The two sources fail independently: without the registry the Start menu still gives a list,
    // and the other way round.
    try {
        entries = m_facilities.uninstallEntries();
    } catch (const std::exception &) {
        entries.clear();
    }
    const std::vector<InstalledApp> registry = process_scan::registryApps(entries, m_facilities.environment);
    std::vector<InstalledApp> startMenu;
    try {
        auto listing = powerShell(QStringList { u"-Command"_s, process_scan::startMenuScript() });
        const ProgramOutput output = co_await std::move(listing);
        if (output.exitCode == 0) {
            startMenu = process_scan::parseStartMenuApps(output.standardOutput, m_facilities.exists);
        }
    } catch (const std::exception &) {
        startMenu.clear();
    }
    // File checks for registry entries happen in this merge, whereas Start-menu entries were
    // already checked while parsing.
    std::vector<InstalledApp> apps = process_scan::mergeInstalled(startMenu, registry, m_facilities.exists);
    auto attachingApps = m_icons->attachIcons(apps);
    co_await std::move(attachingApps);
    co_return apps;
}

// Errors of the cache reach the caller here, unlike in the scans, where attachIcons absorbs them.
QCoro::Task<std::map<QString, QString>> WindowsProcessScanner::iconsForExecutables(QStringList paths)
{
    auto icons = m_icons->iconsFor(std::move(paths));
    co_return co_await std::move(icons);
}

} // namespace vesk
