/*
 * Holds the PowerShell scripts of the Windows scan and the rules that turn raw listings into
 * processes and applications. Process output goes through parseCimProcesses or parseTaskList and
 * then sortRunning. Applications come from parseStartMenuApps and registryApps, which
 * mergeInstalled joins into one list, with isUserApplication filtering both sources. Environment
 * and file system are reached only through the lookups passed in, so the results depend on the
 * arguments alone.
 */
#include "client/features/process_rules/scanner/windows_scan_rules.h"

#include "client/core/errors/app_exception.h"
#include "client/shared/json_text.h"

#include <QRegularExpression>
#include <QSet>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace vesk::process_scan {

namespace {

// A listing's output through the app's bounded reader; unreadable text gives a discarded value.
Json parseOutput(const QString &output)
{
    const std::string text = toUtf8(output.trimmed());
    std::optional<Json> parsed = tryParseJsonText(text);
    return parsed ? std::move(*parsed) : Json(Json::value_t::discarded);
}

// Numbers are accepted as their JSON text, so a program whose name arrives as 7 is called "7".
// Other types count as absent.
QString jsonTextOf(const Json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return fromUtf8(found->get<std::string>());
    }
    if (found->is_number()) {
        return QString::fromStdString(found->dump());
    }
    return {};
}

// ConvertTo-Json writes a single piped object without an array around it, so one result has to be
// treated as a list of one.
std::vector<Json> asList(const Json &value)
{
    if (value.is_array()) {
        return std::vector<Json>(value.begin(), value.end());
    }
    return { value };
}

} // namespace

// The selected property names are the keys parseCimProcesses looks up, so both must change
// together.
QString cimProcessScript()
{
    return u"Get-CimInstance Win32_Process |\n  Select-Object Name, ProcessId, ExecutablePath |\n  ConvertTo-Json -Compress\n"_s;
}

// The try around each shortcut keeps one unreadable link from ending the listing. Targets are
// expanded before the test for an existing .exe file. Name and Target are the keys read by
// parseStartMenuApps, and no matches give empty output.
QString startMenuScript()
{
    return uR"($folders = @([Environment]::GetFolderPath('Programs'), [Environment]::GetFolderPath('CommonPrograms')) |
  Where-Object { $_ -and (Test-Path -LiteralPath $_) }
$shell = New-Object -ComObject WScript.Shell
$apps = @()
foreach ($folder in $folders) {
  Get-ChildItem -LiteralPath $folder -Recurse -Filter *.lnk -ErrorAction SilentlyContinue | ForEach-Object {
    try {
      $target = [Environment]::ExpandEnvironmentVariables($shell.CreateShortcut($_.FullName).TargetPath).Trim()
      if ($target.EndsWith('.exe', [StringComparison]::OrdinalIgnoreCase) -and (Test-Path -LiteralPath $target -PathType Leaf)) {
        $apps += [PSCustomObject]@{ Name = $_.BaseName; Target = $target }
      }
    } catch { }
  }
}
@($apps) | ConvertTo-Json -Compress
)"_s;
}

// With the Stop preference, an error while loading the assembly or reading the job list ends the
// script and fails the batch. Inside the loop the catch swallows it instead, so one bad executable
// costs only its own icon. The fields source and target match those written by
// windowsIconExtractor.
QString iconExtractionScript()
{
    return uR"(param([Parameter(Mandatory=$true)][string]$InputPath)
$ErrorActionPreference = 'Stop'
Add-Type -AssemblyName System.Drawing
$items = Get-Content -Raw -Encoding UTF8 -LiteralPath $InputPath | ConvertFrom-Json
foreach ($item in $items) {
  try {
    $icon = [System.Drawing.Icon]::ExtractAssociatedIcon([string]$item.source)
    if ($null -eq $icon) { continue }
    $bitmap = $icon.ToBitmap()
    $bitmap.Save([string]$item.target, [System.Drawing.Imaging.ImageFormat]::Png)
    $bitmap.Dispose()
    $icon.Dispose()
  } catch { }
}
)"_s;
}

// Empty output is an empty list, while text that is not JSON throws. scanRunning falls back to
// tasklist in either case.
std::vector<RunningProcess> parseCimProcesses(const QString &output)
{
    if (output.trimmed().isEmpty()) {
        return {};
    }
    const Json parsed = parseOutput(output);
    if (parsed.is_discarded()) {
        throw FormatError(u"The process listing is not JSON"_s);
    }
    std::vector<RunningProcess> processes;
    for (const Json &element : asList(parsed)) {
        if (!element.is_object()) {
            continue;
        }
        qint64 id = 0;
        // A missing or null id stays 0, so the record is skipped below; an id of the wrong type
        // rejects the whole listing.
        if (const auto found = element.find("ProcessId"); found != element.end() && !found->is_null()) {
            if (!found->is_number()) {
                throw FormatError(u"A process id of the listing is not a number"_s);
            }
            id = jsonIntegerPart(*found);
        }
        RunningProcess process;
        process.name = jsonTextOf(element, "Name").trimmed();
        process.processId = id;
        process.executablePath = jsonTextOf(element, "ExecutablePath").trimmed();
        if (process.name.isEmpty() || process.processId <= 0) {
            continue;
        }
        processes.push_back(std::move(process));
    }
    return processes;
}

std::vector<RunningProcess> parseTaskList(const QString &output)
{
    static const QRegularExpression lineBreaks(u"[\r\n]+"_s);
    std::vector<RunningProcess> processes;
    for (const QString &rawLine : output.split(lineBreaks)) {
        const QString line = rawLine.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        // Splitting at quote-comma-quote leaves commas inside fields alone. The line
        // "notepad.exe","1234","Console","1","10,000 K" yields five parts, the first still
        // carrying its opening quote, which is why quotes are removed below.
        const QStringList parts = line.split(u"\",\""_s);
        if (parts.size() < 2) {
            continue;
        }
        RunningProcess process;
        process.name = QString(parts[0]).remove(u'"').trimmed();
        bool ok = false;
        const qint64 id = QString(parts[1]).remove(u'"').trimmed().toLongLong(&ok);
        // An unreadable id becomes 0 and the row is kept, whereas parseCimProcesses drops such
        // ids.
        process.processId = ok ? id : 0;
        if (process.name.isEmpty()) {
            continue;
        }
        processes.push_back(std::move(process));
    }
    return processes;
}

void sortRunning(std::vector<RunningProcess> &processes)
{
    // Names that differ only in case compare equal and keep the order of the listing.
    std::stable_sort(processes.begin(), processes.end(),
        [](const RunningProcess &a, const RunningProcess &b) { return a.name.toLower() < b.name.toLower(); });
}

// Gets the program path out of an Uninstall entry's icon text by removing quotes or an icon index,
// then expanding %NAME% variables. For example, "%ProgramFiles%\A\a.exe,0" loses ",0" and then has
// the variable replaced. Icons that do not point to an .exe give nullopt.
std::optional<QString> extractExe(const std::optional<QString> &displayIcon, const EnvironmentLookup &environment)
{
    if (!displayIcon || displayIcon->isEmpty()) {
        return std::nullopt;
    }
    QString value = *displayIcon;
    if (value.startsWith(u'"')) {
        // Whatever follows the closing quote is ignored, including an icon index. Without a
        // closing quote, the rest of the text is taken.
        const qsizetype end = value.indexOf(u'"', 1);
        value = end < 0 ? value.mid(1) : value.mid(1, end - 1);
    } else {
        const qsizetype comma = value.lastIndexOf(u',');
        // An icon index after the comma: ",0", ",-101".
        if (comma > 0 && value.size() - comma - 1 <= 4) {
            // The limit of four characters protects commas in folder names: "C:\A,B\x.exe" has
            // seven after its comma and stays whole.
            value = value.left(comma);
        }
    }
    value = value.trimmed();
    static const QRegularExpression variable(u"%([^%]+)%"_s);
    QString expanded;
    qsizetype from = 0;
    // Copies the text between matches unchanged and replaces the variables in a single pass, so
    // percent signs inside a replacement are not expanded again.
    for (auto it = variable.globalMatch(value); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        expanded += value.mid(from, match.capturedStart() - from);
        const QString name = match.captured(1);
        std::optional<QString> replacement = environment(name);
        if (!replacement) {
            // A second try in upper case serves lookups that distinguish case.
            replacement = environment(name.toUpper());
        }
        expanded += replacement ? *replacement : match.captured(0);
        from = match.capturedEnd();
    }
    expanded += value.mid(from);
    if (!expanded.endsWith(u".exe"_s, Qt::CaseInsensitive)) {
        return std::nullopt;
    }
    return expanded;
}

// Decides whether an entry is a program the user would pick: it needs a name and an existing .exe,
// and must not be an installer or uninstaller.
bool isUserApplication(const QString &name, const QString &path, const FileExists &exists)
{
    const QString fileName = executableFileName(path).trimmed();
    if (name.trimmed().isEmpty() || fileName.isEmpty()) {
        return false;
    }
    if (!path.endsWith(u".exe"_s, Qt::CaseInsensitive) || !exists(path)) {
        return false;
    }
    const QString lowerName = name.trimmed().toLower();
    // The trailing space matters: "Uninstall Foo" is rejected, but "Uninstaller Pro" passes this
    // test.
    if (lowerName.startsWith(u"uninstall "_s) || lowerName.startsWith(u"remove "_s)) {
        return false;
    }
    // The pattern is anchored to the whole file name, so "unins000.exe" and "setup.exe" match
    // while "setuptool.exe" does not.
    static const QRegularExpression helper(
        u"^(unins\\d*|uninstall|uninstaller|setup|update|updater|install|installer|maintenancetool)\\.exe$"_s,
        QRegularExpression::CaseInsensitiveOption);
    return !helper.match(fileName.toLower()).hasMatch();
}

std::vector<InstalledApp> parseStartMenuApps(const QString &output, const FileExists &exists)
{
    if (output.trimmed().isEmpty()) {
        return {};
    }
    const Json parsed = parseOutput(output);
    // Unreadable output gives an empty list instead of an error, leaving the registry as the
    // source.
    if (parsed.is_discarded()) {
        return {};
    }
    std::vector<InstalledApp> apps;
    QSet<QString> seen;
    for (const Json &element : asList(parsed)) {
        if (!element.is_object()) {
            continue;
        }
        const QString name = jsonTextOf(element, "Name").trimmed();
        const QString target = jsonTextOf(element, "Target").trimmed();
        // Several shortcuts may point to one program; the first acceptable one gives it its name.
        if (!isUserApplication(name, target, exists) || seen.contains(target.toLower())) {
            continue;
        }
        seen.insert(target.toLower());
        apps.push_back({ name, target, executableFileName(target), std::nullopt, QString() });
    }
    return apps;
}

// Existence and helper names are not tested here, so the result is a list of candidates for
// mergeInstalled.
std::vector<InstalledApp> registryApps(const std::vector<UninstallEntry> &entries, const EnvironmentLookup &environment)
{
    std::vector<InstalledApp> apps;
    QSet<QString> seen;
    for (const UninstallEntry &entry : entries) {
        if (!entry.displayName || entry.displayName->isEmpty()) {
            continue;
        }
        const std::optional<QString> executable = extractExe(entry.displayIcon, environment);
        if (!executable || seen.contains(executable->toLower())) {
            continue;
        }
        seen.insert(executable->toLower());
        apps.push_back({ *entry.displayName, *executable, executableFileName(*executable), std::nullopt,
            entry.publisher.value_or(QString()) });
    }
    return apps;
}

// Joins both lists with one entry per process name, compared without case. The Start menu goes
// first and so wins, even when the registry entry has a publisher. Two programs in different
// folders that share a file name also become one entry.
std::vector<InstalledApp> mergeInstalled(
    const std::vector<InstalledApp> &startMenu, const std::vector<InstalledApp> &registry, const FileExists &exists)
{
    std::vector<InstalledApp> merged;
    QSet<QString> names;
    for (const InstalledApp &app : startMenu) {
        const QString key = app.processName.toLower();
        if (!names.contains(key)) {
            names.insert(key);
            merged.push_back(app);
        }
    }
    for (const InstalledApp &app : registry) {
        const QString key = app.processName.toLower();
        // The name is recorded only on acceptance, so a rejected entry does not block a later
        // valid one with the same file name.
        if (!names.contains(key) && isUserApplication(app.name, app.executablePath, exists)) {
            names.insert(key);
            merged.push_back(app);
        }
    }
    // This order is case-sensitive, so "Zoom" comes before "apple".
    std::stable_sort(merged.begin(), merged.end(), [](const InstalledApp &a, const InstalledApp &b) { return a.name < b.name; });
    return merged;
}

} // namespace vesk::process_scan
