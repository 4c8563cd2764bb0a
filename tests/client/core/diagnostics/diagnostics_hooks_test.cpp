// The hooks are process-wide, so they are tested in an executable of their own.
#include "client/core/diagnostics/connection_log.h"
#include "client/core/diagnostics/diagnostics.h"
#include "client/core/errors/app_exception.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>

namespace vesk {
namespace {

QStringList g_passedOn;

void earlierHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_passedOn.append(message);
}

// One folder for the test process and the processes of its death tests (they inherit it).
QString logFolder()
{
    static const QString folder = [] {
        const QString inherited = qEnvironmentVariable("VESK_DIAGNOSTICS_TEST_LOGS");
        if (!inherited.isEmpty()) {
            return inherited;
        }
        static QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("logs"));
        qputenv("VESK_DIAGNOSTICS_TEST_LOGS", path.toLocal8Bit());
        return path;
    }();
    return folder;
}

// Lives as long as the process, as the hooks require.
ConnectionLog &hookedLog()
{
    static ConnectionLog *const log = ConnectionLog::createForTesting([] { return logFolder(); }).release();
    return *log;
}

QByteArray logFile()
{
    QFile file(logFolder() + QStringLiteral("/connection.log"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

class DiagnosticsHooks : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        qInstallMessageHandler(&earlierHandler);
        QCoreApplication::setApplicationVersion(QStringLiteral("1.2.3"));
        qApp->setProperty("vesk.buildNumber", 45);
        test::runTask(installDiagnostics(hookedLog()));
    }
};

TEST_F(DiagnosticsHooks, RecordsTheStartLineOnceAndInstallsOnce)
{
    auto other = ConnectionLog::createForTesting([] { return logFolder() + QStringLiteral("-other"); });
    test::runTask(installDiagnostics(*other));
    test::runTask(installDiagnostics(hookedLog()));
    EXPECT_TRUE(other->entries().isEmpty());
    test::runTask(other->flush());

    const QStringList started
        = hookedLog().entries().filter(QStringLiteral("[INFO] [application] Application started"));
    ASSERT_EQ(started.size(), 1);
    EXPECT_TRUE(started.first().endsWith(QStringLiteral("] Application started 1.2.3 (45)")));

    // Installed once: one message gives one line.
    qCritical("once");
    EXPECT_EQ(hookedLog().entries().filter(QStringLiteral("[Qt] once")).size(), 1);
}

TEST_F(DiagnosticsHooks, RecordsQtErrorsAndWarningsAndPassesThemOn)
{
    g_passedOn.clear();
    qCritical("boom %d", 1);
    EXPECT_TRUE(hookedLog().entries().last().endsWith(QStringLiteral(" [ERROR] [Qt] boom 1 | ")));
    qWarning("careful");
    EXPECT_TRUE(hookedLog().entries().last().endsWith(QStringLiteral(" [WARNING] [Qt] careful")));
    qDebug("quiet");
    EXPECT_TRUE(hookedLog().entries().filter(QStringLiteral("quiet")).isEmpty());
    EXPECT_EQ(
        g_passedOn, (QStringList { QStringLiteral("boom 1"), QStringLiteral("careful"), QStringLiteral("quiet") }));
    test::runTask(hookedLog().flush());
    EXPECT_TRUE(logFile().contains(" [ERROR] [Qt] boom 1 | \n"));
}

TEST_F(DiagnosticsHooks, WritesAnUncaughtErrorBeforeTheProcessEnds)
{
    test::runTask(hookedLog().flush());
    EXPECT_DEATH(
        {
            try {
                throw FormatError(QStringLiteral("kaboom"));
            } catch (...) {
                std::terminate();
            }
        },
        "");
    EXPECT_TRUE(logFile().contains(" [ERROR] [application] kaboom | \n")) << logFile().right(300).toStdString();
}

TEST_F(DiagnosticsHooks, WritesAFatalMessageBeforeTheProcessEnds)
{
    test::runTask(hookedLog().flush());
    EXPECT_DEATH(qFatal("fatal %s", "here"), "");
    EXPECT_TRUE(logFile().contains(" [ERROR] [Qt] fatal here | \n")) << logFile().right(300).toStdString();
}

} // namespace
} // namespace vesk
