/*
 * Checks the Windows scanner without needing Windows. The parsing, filtering and merging rules are
 * called directly on literal text, while the flow tests run the whole scanner over FakePrograms,
 * which answers in place of the system programs. The scanner receives its surroundings as one
 * bundle: the program runner, the registry entries, the environment lookup, a file check and the
 * Windows folder. Every start passes through the runner and is recorded, so the fallback and the
 * icon cache are judged by what was started as well as by the result.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/process_rules/scanner/windows_process_scanner.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using namespace process_scan;

// Names are compared exactly, so the %appdata% row further down expands just because extractExe
// itself asks for APPDATA. A variable that isn't set gives nullopt, not an empty string.
std::optional<QString> environment(const QString &name)
{
    if (name == u"ProgramFiles"_s) {
        return u"C:\\Program Files"_s;
    }
    if (name == u"APPDATA"_s) {
        return u"C:\\Users\\u\\AppData\\Roaming"_s;
    }
    return std::nullopt;
}

TEST(WindowsScanRules, CimListing)
{
    // One process comes as a single object; id 0 and empty names go; a null path stays empty.
    auto one = parseCimProcesses(uR"({"Name":"chrome.exe","ProcessId":4120,"ExecutablePath":"C:\\Program Files\\Google\\Chrome\\chrome.exe"})"_s);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].processId, 4120);
    auto many = parseCimProcesses(uR"([{"Name":"System Idle Process","ProcessId":0,"ExecutablePath":null},
        {"Name":"","ProcessId":8},{"Name":" svchost.exe ","ProcessId":900,"ExecutablePath":null}])"_s);
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many[0].name, u"svchost.exe"_s);
    EXPECT_EQ(many[0].executablePath, QString());
    // Blank output counts as an empty listing, whereas text that isn't JSON throws, as the last
    // check shows.
    EXPECT_TRUE(parseCimProcesses(u"  \r\n"_s).empty());
    // An id beyond the integers is held to the limit, not wrapped into another process's id.
    const auto huge = parseCimProcesses(uR"([{"Name":"a.exe","ProcessId":1e30}])"_s);
    ASSERT_EQ(huge.size(), 1u);
    // 1e30 is far above the largest qint64, about 9.2e18, and converting such a double directly is
    // undefined in C++, so the limit must be applied before the conversion.
    EXPECT_EQ(huge[0].processId, std::numeric_limits<qint64>::max());
    // An id given as a string is refused, not converted, even though "12" would read as a number.
    EXPECT_THROW(parseCimProcesses(uR"([{"Name":"a.exe","ProcessId":"12"}])"_s), FormatError);
    EXPECT_THROW(parseCimProcesses(u"Get-CimInstance : Access denied"_s), FormatError);
}

TEST(WindowsScanRules, TaskListLines)
{
    const auto processes = parseTaskList(
        u"\"chrome.exe\",\"4120\",\"Console\",\"1\",\"120,000 K\"\r\n\r\n\"lonely\"\r\n\"odd.exe\",\"N/A\",\"Services\"\n"_s);
    // Of the four lines the blank one and the one with a single field are dropped. An id that
    // isn't a number doesn't drop its line: "N/A" becomes 0.
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].name, u"chrome.exe"_s);
    EXPECT_EQ(processes[0].processId, 4120);
    EXPECT_EQ(processes[1].processId, 0);
}

TEST(WindowsScanRules, ExecutableFromDisplayIcon)
{
    const struct {
        // An absent value and an empty one both lead to no executable.
        std::optional<QString> icon;
        // Quotes and the icon index after the comma are cut off, so ",0" and ",-101" give the same
        // path. The extension is matched without regard to case but returned as written
        // (tool.EXE). An unknown variable stays in the text, and %NOT_SET%\z.exe still counts
        // because it ends in .exe.
        std::optional<QString> exe;
    } rows[] = {
        { u"\"C:\\Program Files\\App\\app.exe\",0"_s, u"C:\\Program Files\\App\\app.exe"_s },
        { u"D:\\App\\app.exe,0"_s, u"D:\\App\\app.exe"_s },
        { u"D:\\App\\app.exe,-101"_s, u"D:\\App\\app.exe"_s },
        { u"D:\\App\\app.ico"_s, std::nullopt },
        { u"%ProgramFiles%\\Tool\\tool.EXE"_s, u"C:\\Program Files\\Tool\\tool.EXE"_s },
        { u"%appdata%\\x\\y.exe"_s, u"C:\\Users\\u\\AppData\\Roaming\\x\\y.exe"_s },
        { u"%NOT_SET%\\z.exe"_s, u"%NOT_SET%\\z.exe"_s },
        { u""_s, std::nullopt },
        { std::nullopt, std::nullopt },
    };
    for (const auto &row : rows) {
        // The input is printed on failure because all rows share this one line.
        EXPECT_EQ(extractExe(row.icon, environment), row.exe) << row.icon.value_or(u"<none>"_s).toStdString();
    }
}

TEST(WindowsScanRules, UserApplicationsMergeAndSort)
{
    // Stands in for the disk: a path exists unless it contains "missing", so none of these
    // programs has to be present.
    const auto exists = [](const QString &path) { return !path.contains(u"missing"_s); };
    EXPECT_TRUE(isUserApplication(u"Zoom"_s, u"C:\\Zoom\\Zoom.exe"_s, exists));
    // The name alone is enough to refuse an entry, since the same path was accepted just above.
    // The next two checks show the reverse, a harmless name refused for its file.
    EXPECT_FALSE(isUserApplication(u"Uninstall Zoom"_s, u"C:\\Zoom\\Zoom.exe"_s, exists));
    EXPECT_FALSE(isUserApplication(u"Zoom"_s, u"C:\\Zoom\\unins000.exe"_s, exists));
    EXPECT_FALSE(isUserApplication(u"Qt"_s, u"C:\\Qt\\MaintenanceTool.exe"_s, exists));
    EXPECT_FALSE(isUserApplication(u"Setup"_s, u"C:\\x\\setup.exe"_s, exists));
    EXPECT_FALSE(isUserApplication(u"Gone"_s, u"C:\\missing\\gone.exe"_s, exists));

    const std::vector<UninstallEntry> entries {
        { u"Zoom Workplace"_s, u"\"C:\\Zoom\\Zoom.exe\",0"_s, u"Zoom Inc."_s },
        { u"Zoom again"_s, u"C:\\ZOOM\\zoom.exe"_s, std::nullopt }, // the same program: first wins
        { u"git"_s, u"C:\\Git\\git.exe"_s, std::nullopt },
        { u"Helper"_s, u"C:\\Helper\\helper.ico"_s, std::nullopt },
        { std::nullopt, u"C:\\Nameless\\n.exe"_s, std::nullopt },
    };
    const auto registry = registryApps(entries, environment);
    // Five entries shrink to two: "Zoom again" differs from the first path in case alone, Helper
    // names an .ico and the last entry has no name.
    ASSERT_EQ(registry.size(), 2u);
    EXPECT_EQ(registry[0].publisher, u"Zoom Inc."_s);
    // A lone object is accepted in place of an array, as in the CIM listing.
    const auto startMenu = parseStartMenuApps(uR"({"Name":"Zoom","Target":"C:\\Zoom\\Zoom.exe"})"_s, exists);
    const auto merged = mergeInstalled(startMenu, registry, exists);
    ASSERT_EQ(merged.size(), 2u);
    // The shortcut wins over the registry entry; sorting is case-sensitive (Zoom before git).
    EXPECT_EQ(merged[0].name, u"Zoom"_s);
    // The winning entry is taken whole: the publisher "Zoom Inc." of the registry entry isn't
    // carried over to the shortcut.
    EXPECT_EQ(merged[0].publisher, QString());
    EXPECT_EQ(merged[1].name, u"git"_s);
    // Unreadable shortcut output yields an empty list here, unlike parseCimProcesses, which throws
    // FormatError.
    EXPECT_TRUE(parseStartMenuApps(u"not json"_s, exists).empty());
}

TEST(WindowsScanRules, ExecutableKeys)
{
    // The key is trimmed, slashes become backslashes, "Tools\.." cancels out and the rest is
    // lower-cased, so different spellings of one file compare equal.
    EXPECT_EQ(executablePathKey(u"  D:/Tools/../App/A.EXE "_s), u"d:\\app\\a.exe"_s);
    EXPECT_EQ(executablePathKey(u"/usr/bin/x"_s), u"/usr/bin/x"_s);
    // A path starting with a slash is cleaned in the same way but keeps its case: X stays X.
    EXPECT_EQ(executablePathKey(u"/usr//lib/./../bin/X"_s), u"/usr/bin/X"_s);
    EXPECT_EQ(executablePathKey(u"  "_s), QString());
    EXPECT_EQ(processNameKey(u" Chrome.EXE "_s), u"chrome.exe"_s);
}

// A fake of the system programs: records every start, answers the listings, and "extracts" icons by
// writing a PNG for every target of the batch file.
struct FakePrograms {
    // One string per start, in order: the program, a space, then its arguments joined by spaces.
    QStringList started;
    QString cimOutput;
    int cimExit = 0;
    QString taskListOutput;
    // When false, the extraction run still ends normally but leaves no icon files behind.
    bool extractIcons = true;

    // The returned function holds a pointer to this object, so the object must stay in place and
    // outlive the scanner. Both flow tests declare it before the scanner for that reason.
    ProgramRunner runner()
    {
        return [this](QString program, QStringList arguments) -> QCoro::Task<ProgramOutput> {
            started.append(program + u' ' + arguments.join(u' '));
            ProgramOutput output;
            if (program.endsWith(u"tasklist.exe"_s)) {
                output.standardOutput = taskListOutput;
            } else if (arguments.contains(u"-File"_s)) {
                // The batch file's path is the argument right after -InputPath. Without that flag
                // indexOf gives -1 and the first argument would be opened instead.
                QFile input(arguments.at(arguments.indexOf(u"-InputPath"_s) + 1));
                EXPECT_TRUE(input.open(QIODevice::ReadOnly));
                const Json items = Json::parse(input.readAll().toStdString());
                for (const Json &item : items) {
                    if (extractIcons) {
                        QImage icon(16, 16, QImage::Format_ARGB32);
                        icon.fill(Qt::red);
                        // The format is named outright, so the target's extension doesn't matter.
                        icon.save(QString::fromStdString(item["target"].get<std::string>()), "PNG");
                    }
                }
            } else if (arguments.join(u' ').contains(u"Win32_Process"_s)) {
                output.exitCode = cimExit;
                output.standardOutput = cimOutput;
            } else {
                output.standardOutput = u"[]"_s;
            }
            co_return output;
        };
    }
};

TEST(WindowsProcessScannerFlow, FallsBackToTaskListAndStartsProgramsByFullPath)
{
    QTemporaryDir icons;
    FakePrograms programs;
    // A failing exit code makes the CIM listing unusable and forces the second way of listing.
    programs.cimExit = 1;
    programs.taskListOutput = u"\"b.exe\",\"20\"\r\n\"A.exe\",\"10\"\r\n"_s;
    WindowsProcessScanner scanner({ programs.runner(), [] { return std::vector<UninstallEntry> {}; }, environment,
                                      [](const QString &) { return false; }, u"C:\\Windows"_s },
        icons.path());
    const auto processes = test::runTask(scanner.scanRunning());
    ASSERT_EQ(processes.size(), 2u);
    // The task list names b.exe first, so A.exe in front shows that the result is sorted by name.
    EXPECT_EQ(processes[0].name, u"A.exe"_s);
    // Covers the failed CIM start too. A bare program name would be looked up along the search
    // path, a full one isn't.
    for (const QString &start : programs.started) {
        EXPECT_TRUE(start.startsWith(u"C:\\Windows\\System32\\"_s)) << start.toStdString();
    }
    EXPECT_TRUE(programs.started.last().startsWith(u"C:\\Windows\\System32\\tasklist.exe /FO CSV /NH"_s));
}

TEST(WindowsProcessScannerFlow, IconsAreExtractedOncePerExecutableState)
{
    QTemporaryDir icons;
    QTemporaryDir programsFolder;
    const QString exe = programsFolder.filePath(u"App.exe"_s);
    QFile file(exe);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("MZ");
    file.close();

    FakePrograms programs;
    WindowsProcessScanner scanner({ programs.runner(), [] { return std::vector<UninstallEntry> {}; }, environment,
                                      [](const QString &path) { return QFileInfo(path).isFile(); }, u"C:\\Windows"_s },
        icons.path());
    // The same executable in two spellings: one entry under the lower-cased path.
    auto found = test::runTask(scanner.iconsForExecutables({ exe, u"  "_s + exe.toUpper() + u" "_s, u""_s, u"/no/such.exe"_s }));
    // Four paths go in: two spellings share one key, and the empty and the missing path give
    // nothing.
    ASSERT_EQ(found.size(), 1u);
    const QString icon = found.at(exe.toLower());
    EXPECT_TRUE(QFileInfo(icon).size() > 0);
    // One start serves the whole batch, not one per path.
    EXPECT_EQ(programs.started.size(), 1);

    // Cached: no program runs.
    found = test::runTask(scanner.iconsForExecutables({ exe }));
    EXPECT_EQ(programs.started.size(), 1);

    // An empty icon file is made again; while extraction yields nothing, it is not returned.
    QFile(icon).resize(0);
    programs.extractIcons = false;
    found = test::runTask(scanner.iconsForExecutables({ exe }));
    EXPECT_TRUE(found.empty());
    // The count rises by one, so the empty icon did cause a new attempt and wasn't taken as
    // cached.
    EXPECT_EQ(programs.started.size(), 2);
    // The batch folder is gone afterwards.
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({ u"vesk_process_icons_*"_s }, QDir::Dirs).isEmpty());
}

} // namespace
} // namespace vesk
