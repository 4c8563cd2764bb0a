#include "client/platform/privilege.h"

#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(WindowsPrivilege, AdministratorCheckAnswersAtOnce)
{
    EXPECT_EQ(test::runTask(WindowsPrivilege::isAdministrator()), runningAsAdministrator());
}

#ifndef _WIN32
// The elevated restart of other systems (pkexec, or a tool that stands in for it); Windows asks through the
// shell's "runas" verb, which only a real Windows session can answer.
// Stands in for this program: it only waits, so the test can see the tool replaced by it.
QString writeFakeApp(const QTemporaryDir &dir)
{
    const QString path = dir.filePath(QStringLiteral("fake-app"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\nsleep 3\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST(WindowsPrivilege, RestartEndsThisInstanceOnceTheElevatedOneRuns)
{
    QTemporaryDir dir;
    bool ended = false;
    // env execs its arguments like pkexec does after the user agreed.
    ElevatedRestartOptions options { .executable = writeFakeApp(dir),
        .elevationTool = QStringLiteral("/usr/bin/env"),
        .endProcess = [&ended] { ended = true; } };
    // It never returns to its caller as if nothing happened: this instance's work is over.
    EXPECT_THROW(test::runTask(WindowsPrivilege::restartElevated(options)), ElevatedRestartStarted);
    EXPECT_TRUE(ended);
}

TEST(WindowsPrivilege, ADeclinedPromptKeepsThisInstance)
{
    QTemporaryDir dir;
    bool ended = false;
    ElevatedRestartOptions options { .executable = writeFakeApp(dir),
        .elevationTool = QStringLiteral("/bin/false"),
        .endProcess = [&ended] { ended = true; } };
    try {
        test::runTask(WindowsPrivilege::restartElevated(options));
        FAIL() << "no error";
    } catch (const ProcessError &error) {
        EXPECT_EQ(
            error.message(), QStringLiteral("TUN requires administrator permission. The UAC request was cancelled."));
        EXPECT_TRUE(error.arguments().isEmpty());
        EXPECT_EQ(error.errorCode(), 0);
    }
    EXPECT_FALSE(ended);
}

TEST(WindowsPrivilege, WithoutAnElevationToolTheErrorSaysSo)
{
    const QByteArray path = qgetenv("PATH");
    QTemporaryDir empty;
    qputenv("PATH", empty.path().toLocal8Bit());
    try {
        test::runTask(WindowsPrivilege::restartElevated({ .endProcess = [] { FAIL() << "ended"; } }));
        ADD_FAILURE() << "no error";
    } catch (const ProcessError &error) {
        EXPECT_TRUE(error.message().contains(QStringLiteral("pkexec")));
    }
    qputenv("PATH", path);
}
#endif

} // namespace
} // namespace vesk
