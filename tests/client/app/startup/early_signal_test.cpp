// SIGTERM in the first moments of the real runner with the real app library (offscreen, in a fresh home, with the
// stand-in as the core): the run ends by itself with exit code 0, never by the signal, and once the log is open the
// ending is in it.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

using namespace Qt::Literals::StringLiterals;

namespace {

class EarlySignalTest : public ::testing::Test {
protected:
    struct Run {
        bool logOpenAtSignal = false;
        bool ended = false;
        QProcess::ExitStatus status = QProcess::CrashExit;
        int exitCode = -1;
        QString log;
    };

    // Starts the app in a fresh home (with `prepare` run on its Documents folder first), waits until `ready`
    // holds for the log or `delayMs` have passed since the start, and sends SIGTERM.
    Run run(int delayMs, const std::function<void(const QString &)> &prepare = {},
        const std::function<bool(const QString &)> &ready = {})
    {
        QTemporaryDir home;
        QTemporaryDir runtime;
        EXPECT_TRUE(home.isValid() && runtime.isValid());
        QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString documents = home.filePath(u"Documents"_s);
        QDir().mkpath(documents);
        if (prepare) {
            prepare(documents);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"HOME"_s, home.path());
        env.insert(u"XDG_DATA_HOME"_s, home.filePath(u"data"_s));
        env.insert(u"XDG_CONFIG_HOME"_s, home.filePath(u"config"_s));
        env.insert(u"XDG_DOCUMENTS_DIR"_s, documents);
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime.path());
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        env.insert(u"QUORVEL_MIHOMO_PATH"_s, QStringLiteral(STANDIN_CORE_PATH));
        const QString logPath = home.filePath(u"data/Vesk/Vesk/logs/connection.log"_s);

        QProcess app;
        app.setProcessEnvironment(env);
        app.setProgram(QDir(qEnvironmentVariable("VESK_BIN_DIR")).filePath(u"vesk"_s));
        app.setStandardOutputFile(QProcess::nullDevice());
        app.setStandardErrorFile(QProcess::nullDevice());
        app.start();
        Run result;
        if (!app.waitForStarted(10000)) {
            ADD_FAILURE() << app.errorString().toStdString();
            return result;
        }
        // From the moment the program's own code runs: its first step holds the termination signals. (A process
        // that a loaded machine has not given the processor yet can do nothing at all, whatever it is.)
        QElapsedTimer waiting;
        waiting.start();
        while (waiting.elapsed() < 5000 && !holdsTermination(app.processId())) {
            QThread::usleep(200);
        }
        QElapsedTimer sinceStart;
        sinceStart.start();
        if (ready) {
            while (sinceStart.elapsed() < 30000 && !ready(readLog(logPath))) {
                QThread::msleep(20);
            }
        } else if (sinceStart.elapsed() < delayMs) {
            QThread::msleep(static_cast<unsigned long>(delayMs - sinceStart.elapsed()));
        }
        result.logOpenAtSignal = QFile::exists(logPath);
        ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
        result.ended = app.waitForFinished(30000);
        if (!result.ended) {
            app.kill();
            app.waitForFinished(5000);
        }
        result.status = app.exitStatus();
        result.exitCode = app.exitCode();
        result.log = readLog(logPath);
        return result;
    }

    // Whether the process blocks SIGTERM now (its signal mask in /proc, a hexadecimal bit set).
    static bool holdsTermination(qint64 pid)
    {
        QFile status(u"/proc/%1/status"_s.arg(pid));
        if (!status.open(QIODevice::ReadOnly)) {
            return false;
        }
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("SigBlk:")) {
                bool ok = false;
                const qulonglong mask = line.mid(7).trimmed().toULongLong(&ok, 16);
                return ok && (mask & (1ULL << (SIGTERM - 1))) != 0;
            }
        }
        return false;
    }

    static QString readLog(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
};

TEST_F(EarlySignalTest, SigtermInTheFirstMomentsEndsTheRunInOrder)
{
    for (const int delayMs : { 10, 50 }) {
        int logged = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            const Run result = run(delayMs);
            const std::string label = std::to_string(delayMs) + " ms, run " + std::to_string(attempt);
            ASSERT_TRUE(result.ended) << label;
            EXPECT_EQ(result.status, QProcess::NormalExit) << label << ": ended by the signal";
            EXPECT_EQ(result.exitCode, 0) << label;
            if (result.logOpenAtSignal) {
                ++logged;
                EXPECT_TRUE(result.log.contains(u"[INFO] [shutdown] SIGTERM received"_s)) << label << "\n"
                                                                                          << result.log.toStdString();
            }
        }
        std::printf("SIGTERM at %d ms: the log was open in %d of 10 runs\n", delayMs, logged);
    }
}

TEST_F(EarlySignalTest, SigtermOnceTheLogIsOpenIsHeldUntilTheStartEndsThenShutsDownInOrder)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const Run result = run(0, {}, [](const QString &log) { return log.contains(u"local storage started"_s); });
        ASSERT_TRUE(result.logOpenAtSignal);
        ASSERT_TRUE(result.ended);
        EXPECT_EQ(result.status, QProcess::NormalExit);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_TRUE(result.log.contains(u"[INFO] [shutdown] SIGTERM received"_s)) << result.log.toStdString();
        EXPECT_TRUE(result.log.contains(u"[INFO] [shutdown] Shutdown after SIGTERM finished"_s))
            << result.log.toStdString();
    }
}

TEST_F(EarlySignalTest, SigtermWhileTheStartupErrorViewIsShownEndsTheRunInOrder)
{
    // A settings box that is no database makes the start fail and show its error view.
    const Run result = run(
        0,
        [](const QString &documents) {
            QFile settings(documents + u"/settings.sqlite"_s);
            ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
            settings.write(QByteArray(8192, 'x'));
        },
        [](const QString &log) { return log.contains(u"startup error window"_s); });
    ASSERT_TRUE(result.log.contains(u"startup error window"_s)) << result.log.toStdString();
    ASSERT_TRUE(result.ended);
    EXPECT_EQ(result.status, QProcess::NormalExit);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.log.contains(u"[INFO] [shutdown] SIGTERM received: shutting down"_s))
        << result.log.toStdString();
}

} // namespace
