/*
 * Runs the scanner against real files. One test looks in the live /proc for a child process it has
 * just started; the others build a temporary tree of desktop entries, programs and icons and
 * compare the scanner's list with it. The scanner is given the process root, the application
 * folders and an icon folder, so apart from /proc and the programs on PATH what it finds was put
 * there by the test. Scans are coroutines, and runTask drives each to its result before the checks
 * begin.
 */
#include "client/features/process_rules/scanner/linux_process_scanner.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

// An ASSERT leaves just the function it stands in, so when the file can't be opened this helper
// returns and the calling test carries on with the file missing. The QFile closes as it goes out
// of scope, which puts the content on disk before the caller's next step.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

TEST(LinuxProcessScanner, FindsARunningChildWithItsFullPath)
{
    QTemporaryDir folder;
    // A copy of sleep under a name of our own, so the test finds exactly its child.
    const QString program = folder.filePath(u"vesk-scan-probe"_s);
    // The copy keeps the permissions of the source, so it can be started. This also fails when no
    // sleep is on PATH, as the source path is then empty.
    ASSERT_TRUE(QFile::copy(QStandardPaths::findExecutable(u"sleep"_s), program));
    QProcess child;
    // Thirty seconds keep the child alive well past the scan. Should an assertion end the test
    // early, the QProcess destructor kills it.
    child.start(program, { u"30"_s });
    ASSERT_TRUE(child.waitForStarted());

    QTemporaryDir icons;
    LinuxProcessScanner scanner(u"/proc"_s, {}, icons.path());
    const auto processes = test::runTask(scanner.scanRunning());
    const auto found = std::find_if(processes.begin(), processes.end(),
        [&child](const RunningProcess &p) { return p.processId == child.processId(); });
    // Has to be an ASSERT: the lines below dereference the iterator.
    ASSERT_NE(found, processes.end());
    EXPECT_EQ(found->name, u"vesk-scan-probe"_s);
    EXPECT_EQ(found->executablePath, program);
    child.kill();
    child.waitForFinished();
}

TEST(LinuxProcessScanner, InstalledApplicationsComeFromDesktopFilesWithIcons)
{
    QTemporaryDir folder;
    const QString apps = folder.filePath(u"applications"_s);
    QDir().mkpath(apps + u"/sub"_s);
    const QString editor = folder.filePath(u"bin/editor"_s);
    QDir().mkpath(folder.filePath(u"bin"_s));
    writeFile(editor, "#!/bin/sh\n");
    // A file written through QFile has no execute bit, so the owner's is added here.
    QFile(editor).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    const QString iconFile = folder.filePath(u"editor.png"_s);
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    picture.save(iconFile);

    // The program is quoted and followed by the field code %U. The expected path is the bare file,
    // so both must be stripped from Exec.
    writeFile(apps + u"/editor.desktop"_s,
        (u"[Desktop Entry]\nType=Application\nName=Editor\nExec=\""_s + editor + u"\" %U\nIcon="_s + iconFile + u"\n"_s).toUtf8());
    writeFile(apps + u"/sub/hidden.desktop"_s,
        (u"[Desktop Entry]\nType=Application\nName=Hidden\nNoDisplay=true\nExec="_s + editor + u"\n"_s).toUtf8());
    writeFile(apps + u"/link.desktop"_s, "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.com\n");
    writeFile(apps + u"/gone.desktop"_s, "[Desktop Entry]\nType=Application\nName=Gone\nExec=/no/such/program\n");
    // Exec holds a bare name with arguments. It's expected to resolve to the same file that
    // findExecutable gives for sh.
    writeFile(apps + u"/shell.desktop"_s, "[Desktop Entry]\nType=Application\nName=Shell\nExec=sh -c true\n");

    QTemporaryDir icons;
    LinuxProcessScanner scanner(u"/proc"_s, { apps }, icons.path());
    const auto installed = test::runTask(scanner.scanInstalled());
    // Five entries are written and two come back: NoDisplay, the Link type and the program that
    // doesn't exist each keep an entry out.
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].name, u"Editor"_s);
    EXPECT_EQ(installed[0].executablePath, editor);
    EXPECT_EQ(installed[0].processName, u"editor"_s);
    ASSERT_TRUE(installed[0].iconPath);
    // The source picture is 32x32 and this one 48x48, so iconPath leads to an image the scanner
    // made, not to the file named in the entry.
    EXPECT_EQ(QImage(*installed[0].iconPath).size(), QSize(48, 48));
    EXPECT_EQ(installed[1].name, u"Shell"_s);
    EXPECT_EQ(installed[1].executablePath, QStandardPaths::findExecutable(u"sh"_s));
}

TEST(LinuxProcessScanner, IconsOfPathsWithCapitalsAreFoundUnderTheirOwnPath)
{
    // Linux paths are case-sensitive: "Tools/Editor" is found as written, and "tools/editor" is another file
    // that does not share its icon.
    QTemporaryDir folder;
    const QString apps = folder.filePath(u"applications"_s);
    QDir().mkpath(apps);
    QDir().mkpath(folder.filePath(u"Tools"_s));
    QDir().mkpath(folder.filePath(u"tools"_s));
    const QString upper = folder.filePath(u"Tools/Editor"_s);
    const QString lower = folder.filePath(u"tools/editor"_s);
    const QString iconFile = folder.filePath(u"editor.png"_s);
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    picture.save(iconFile);
    // Both files exist and may be executed, so a missing icon for the lower-case one can't be put
    // down to a missing program.
    for (const QString &program : { upper, lower }) {
        writeFile(program, "#!/bin/sh\n");
        QFile(program).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    writeFile(apps + u"/editor.desktop"_s,
        (u"[Desktop Entry]\nType=Application\nName=Editor\nExec="_s + upper + u"\nIcon="_s + iconFile + u"\n"_s).toUtf8());

    QTemporaryDir icons;
    LinuxProcessScanner scanner(u"/proc"_s, { apps }, icons.path());
    const auto installed = test::runTask(scanner.scanInstalled());
    ASSERT_EQ(installed.size(), 1u);
    EXPECT_EQ(installed[0].executablePath, upper);
    EXPECT_TRUE(installed[0].iconPath) << "the installed application's icon";

    const auto found = test::runTask(scanner.iconsForExecutables({ upper, lower }));
    EXPECT_TRUE(found.contains(upper)) << "looked up by the path as the rules and connections write it";
    EXPECT_FALSE(found.contains(lower)) << "no desktop entry names the other file";
}

} // namespace
} // namespace vesk
