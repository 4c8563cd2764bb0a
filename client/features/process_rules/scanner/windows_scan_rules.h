#pragma once

// The pure rules of the Windows scanner: reading what PowerShell, tasklist and the Uninstall registry keys
// give, and deciding what counts as a user application. Tested on every system with captured inputs.

#include "client/features/process_rules/scanner/process_scanner.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace vesk::process_scan {

using EnvironmentLookup = std::function<std::optional<QString>(const QString &name)>;
using FileExists = std::function<bool(const QString &path)>;

// One subkey of an Uninstall key: its text values (absent when missing or not text).
struct UninstallEntry {
    std::optional<QString> displayName;
    std::optional<QString> displayIcon;
    std::optional<QString> publisher;
};

// The PowerShell scripts, exactly as run.
QString cimProcessScript();
QString startMenuScript();
QString iconExtractionScript();

// The CIM listing's output: a list, or a single object for one process. Throws FormatError when the output
// is not JSON or a "ProcessId" is present but not a number. Entries with an empty name or an id of 0 or
// less are dropped.
std::vector<RunningProcess> parseCimProcesses(const QString &output);
// "tasklist /FO CSV /NH" lines; lines with fewer than two fields or an empty name are skipped, an id that
// does not parse is 0.
std::vector<RunningProcess> parseTaskList(const QString &output);
// Sorts by lower-cased name, code units.
void sortRunning(std::vector<RunningProcess> &processes);

// The executable named by a DisplayIcon value: the quoted part, or the value without a short icon index
// (",0", ",-101"), trimmed, with %NAME% expanded; only when it ends with ".exe".
std::optional<QString> extractExe(const std::optional<QString> &displayIcon, const EnvironmentLookup &environment);
// A name and an existing ".exe" that is neither an uninstaller nor a setup or update program.
bool isUserApplication(const QString &name, const QString &path, const FileExists &exists);
// The Start-menu script's output (a JSON list, or one object); anything unreadable gives an empty list.
std::vector<InstalledApp> parseStartMenuApps(const QString &output, const FileExists &exists);
// The registry entries with a display name and an executable, the first entry per executable path.
std::vector<InstalledApp> registryApps(const std::vector<UninstallEntry> &entries, const EnvironmentLookup &environment);
// Start-menu entries first, then the registry entries that are user applications, one per lower-cased
// process name; sorted by name (code units, case-sensitive).
std::vector<InstalledApp> mergeInstalled(
    const std::vector<InstalledApp> &startMenu, const std::vector<InstalledApp> &registry, const FileExists &exists);

} // namespace vesk::process_scan
