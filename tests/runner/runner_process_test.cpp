#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Outcome {
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QString errors;
};

// Lays out a runner installation in a temporary folder: "vesk" and, when given, "data/app.so".
class RunnerProcess : public ::testing::Test {
protected:
    QString install(const QString &appLibrary)
    {
        const QString exe = m_dir.filePath(QStringLiteral("vesk"));
        EXPECT_TRUE(QFile::copy(QStringLiteral(VESK_RUNNER_EXE), exe));
        QFile::setPermissions(exe, QFile::permissions(QStringLiteral(VESK_RUNNER_EXE)));
        EXPECT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("data")));
        if (!appLibrary.isEmpty()) {
            EXPECT_TRUE(QFile::copy(appLibrary, m_dir.filePath(QStringLiteral("data/app.so"))));
        }
        return exe;
    }

    Outcome run(const QString &exe, const QStringList &arguments)
    {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("VESK_FAKE_APP_REPORT"), reportPath());
        process.setProcessEnvironment(environment);
        process.start(exe, arguments);
        Outcome outcome;
        outcome.finished = process.waitForFinished(60000);
        if (!outcome.finished) {
            process.kill();
            process.waitForFinished();
        }
        outcome.status = process.exitStatus();
        outcome.exitCode = process.exitCode();
        outcome.errors = QString::fromLocal8Bit(process.readAllStandardError());
        return outcome;
    }

    QString reportPath() const { return m_dir.filePath(QStringLiteral("report.json")); }

    QTemporaryDir m_dir;
};

struct LoadFailureCase {
    const char *name;
    QString library; // empty: no data/app.so at all
    QString expected;
};

TEST_F(RunnerProcess, FailsClearlyWhenTheAppCannotBeLoaded)
{
    ASSERT_TRUE(m_dir.isValid());
    QTemporaryDir scratch;
    const QString notALibrary = scratch.filePath(QStringLiteral("text.so"));
    QFile text(notALibrary);
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a shared library\n");
    text.close();

    const LoadFailureCase cases[] = {
        { "missing library", QString(), QStringLiteral("does not exist") },
        { "not a library", notALibrary, QStringLiteral("Cannot load the app library") },
        { "no entry point", QStringLiteral(VESK_NO_ENTRY_APP), QStringLiteral("has no entry point vesk_app_main") },
    };
    for (const auto &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        QFile::remove(m_dir.filePath(QStringLiteral("vesk")));
        QFile::remove(m_dir.filePath(QStringLiteral("data/app.so")));
        const QString exe = install(testCase.library);
        const Outcome outcome = run(exe, {});
        ASSERT_TRUE(outcome.finished);
        EXPECT_EQ(outcome.status, QProcess::NormalExit);
        EXPECT_EQ(outcome.exitCode, 1);
        EXPECT_TRUE(outcome.errors.contains(QStringLiteral("vesk: "))) << outcome.errors.toStdString();
        EXPECT_TRUE(outcome.errors.contains(testCase.expected)) << outcome.errors.toStdString();
        EXPECT_TRUE(outcome.errors.contains(m_dir.filePath(QStringLiteral("data/app.so"))))
            << outcome.errors.toStdString();
    }
}

TEST_F(RunnerProcess, HandsTheAppItsHostAndEndsWhenTheWindowGoes)
{
    ASSERT_TRUE(m_dir.isValid());
    const QString exe = install(QStringLiteral(VESK_FAKE_APP));
    const QStringList arguments
        = { QStringLiteral("--wait-for-restart"), QStringLiteral("--name=Näïve 网络"), QStringLiteral("") };

    const Outcome outcome = run(exe, arguments);

    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.status, QProcess::NormalExit);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.errors.toStdString();
    QFile file(reportPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QJsonObject report = QJsonDocument::fromJson(file.readAll()).object();
    QStringList received;
    for (const auto &value : report.value(QStringLiteral("arguments")).toArray()) {
        received.append(value.toString());
    }
    EXPECT_EQ(received, arguments);
    EXPECT_EQ(report.value(QStringLiteral("assetFolder")).toString(), m_dir.filePath(QStringLiteral("data/assets")));
    EXPECT_EQ(report.value(QStringLiteral("applicationName")).toString(), QStringLiteral("Vesk"));
    EXPECT_EQ(report.value(QStringLiteral("organizationName")).toString(), QStringLiteral("Vesk"));
    EXPECT_EQ(report.value(QStringLiteral("applicationVersion")).toString(), QStringLiteral(VESK_EXPECTED_VERSION));
    EXPECT_EQ(report.value(QStringLiteral("buildNumber")).toInt(), VESK_EXPECTED_BUILD_NUMBER);
    EXPECT_FALSE(report.value(QStringLiteral("windowVisible")).toBool());
    EXPECT_EQ(report.value(QStringLiteral("windowWidth")).toInt(), 1280);
    EXPECT_EQ(report.value(QStringLiteral("windowHeight")).toInt(), 720);
    EXPECT_EQ(report.value(QStringLiteral("windowTitle")).toString(), QStringLiteral("Vesk"));
    EXPECT_FALSE(report.value(QStringLiteral("quitOnLastWindowClosed")).toBool(true));
    // No runner handlers yet: the call travels the link and comes back "not implemented", from the event loop.
    EXPECT_TRUE(report.value(QStringLiteral("readyNotImplemented")).toBool());
    EXPECT_TRUE(report.value(QStringLiteral("replyAfterEntryReturned")).toBool());
}

TEST_F(RunnerProcess, ExitsWithTheCodeOfAFailedAppEntry)
{
    ASSERT_TRUE(m_dir.isValid());
    const QString exe = install(QStringLiteral(VESK_FAKE_APP));

    const Outcome outcome = run(exe, { QStringLiteral("--fake-exit-code=7") });

    ASSERT_TRUE(outcome.finished);
    EXPECT_EQ(outcome.exitCode, 7);
    EXPECT_TRUE(outcome.errors.contains(QStringLiteral("failed with code 7"))) << outcome.errors.toStdString();
}

} // namespace
