/*
 * Chooses and wires up the process scanner for the platform the program is built for. On Windows,
 * windowsScanner fills the Facilities with the real program runner, Uninstall records, environment
 * and file test; elsewhere the Linux scanner is built from /proc and the application folders. Both
 * get the same default icon folder.
 */
#include "client/features/process_rules/scanner/linux_process_scanner.h"
#include "client/features/process_rules/scanner/process_scanner.h"
#include "client/features/process_rules/scanner/windows_process_scanner.h"

#include <QFileInfo>

#ifdef Q_OS_WIN
#include "client/platform/windows/uninstall_records.h"
#endif

using namespace Qt::Literals::StringLiterals;

namespace vesk {

namespace {

// Compiled on every platform but called only on Windows, hence maybe_unused; elsewhere its entry
// list would stay empty.
[[maybe_unused]] std::shared_ptr<ProcessScanner> windowsScanner()
{
    WindowsProcessScanner::Facilities facilities;
    facilities.run = systemProgramRunner();
    facilities.uninstallEntries = [] {
        std::vector<process_scan::UninstallEntry> entries;
#ifdef Q_OS_WIN
        const auto text = [](const std::optional<std::string> &value) -> std::optional<QString> {
            return value ? std::optional<QString>(QString::fromStdString(*value)) : std::nullopt;
        };
        for (const auto &record : platform::windows::readUninstallRecords()) {
            entries.push_back({ text(record.displayName), text(record.displayIcon), text(record.publisher) });
        }
#endif
        return entries;
    };
    facilities.environment = [](const QString &name) -> std::optional<QString> {
        const QByteArray key = name.toLocal8Bit();
        // A variable that is set but empty is returned as "", not nullopt. extractExe depends on
        // the difference: it leaves "%NAME%" in place only for nullopt.
        if (!qEnvironmentVariableIsSet(key.constData())) {
            return std::nullopt;
        }
        return qEnvironmentVariable(key.constData());
    };
    facilities.exists = [](const QString &path) { return QFileInfo(path).isFile(); };
    const QString systemRoot = qEnvironmentVariable("SystemRoot");
    // The system program paths are built by appending to this value, so it must not be empty.
    facilities.systemRoot = systemRoot.isEmpty() ? u"C:\\Windows"_s : systemRoot;
    return std::make_shared<WindowsProcessScanner>(std::move(facilities), defaultProcessIconFolder());
}

} // namespace

const Provider<ProcessScanner> processScannerProvider { "processScanner", [](ProviderContainer &) -> std::shared_ptr<ProcessScanner> {
#ifdef Q_OS_WIN
    return windowsScanner();
#else
    return std::make_shared<LinuxProcessScanner>(u"/proc"_s, defaultApplicationFolders(), defaultProcessIconFolder());
#endif
} };

} // namespace vesk
