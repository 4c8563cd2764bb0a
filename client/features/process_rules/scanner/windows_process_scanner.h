#pragma once

#include "client/features/process_rules/scanner/process_icon_cache.h"
#include "client/features/process_rules/scanner/process_scanner.h"
#include "client/features/process_rules/scanner/program_runner.h"
#include "client/features/process_rules/scanner/windows_scan_rules.h"

#include <memory>

namespace vesk {

// The Windows scanner: running processes from the CIM listing of PowerShell (tasklist when that fails or
// finds nothing), installed applications from the four Uninstall keys and the Start-menu shortcuts, icons
// extracted by PowerShell into the icon cache. The system programs are started by their full path under the
// system folder, never by bare name. Everything it touches comes in as facilities, so the whole flow runs in
// tests on any system. Event-loop thread only.
class WindowsProcessScanner : public ProcessScanner {
public:
    struct Facilities {
        ProgramRunner run;
        // The subkeys of the four Uninstall keys, in visiting order.
        std::function<std::vector<process_scan::UninstallEntry>()> uninstallEntries;
        process_scan::EnvironmentLookup environment;
        process_scan::FileExists exists;
        QString systemRoot; // "C:\Windows"
    };

    WindowsProcessScanner(Facilities facilities, QString iconFolder);

    QCoro::Task<std::vector<RunningProcess>> scanRunning() override;
    QCoro::Task<std::vector<InstalledApp>> scanInstalled() override;
    QCoro::Task<std::map<QString, QString>> iconsForExecutables(QStringList paths) override;

    QString powerShellPath() const;
    QString taskListPath() const;

private:
    QCoro::Task<ProgramOutput> powerShell(QStringList arguments);

    Facilities m_facilities;
    std::shared_ptr<ProcessIconCache> m_icons;
};

// The icon extraction of the Windows scanner: one PowerShell run per batch in a fresh private folder.
IconExtractor windowsIconExtractor(ProgramRunner run, QString powerShellPath);

} // namespace vesk
