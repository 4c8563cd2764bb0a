// Starts the real runner with the real app library offscreen, in a fresh home folder, and reads the diagnostic
// log it writes.
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

QString readLog(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST(AppEntry, CleanStartLogsInOrderIntoAPrivateFileAndSigtermShutsItDown)
{
    const QString binDir = qEnvironmentVariable("VESK_BIN_DIR");
    ASSERT_FALSE(binDir.isEmpty());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    // The single-instance lock and socket lie in the runtime folder: one of its own, so that a Vesk already
    // running for this user (another copy of this test, say) is not the instance this start hands over to.
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), home.filePath(QStringLiteral("Documents")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    const mode_t previousUmask = ::umask(022);
    QProcess vesk;
    vesk.setProcessEnvironment(env);
    vesk.setProgram(QDir(binDir).filePath(QStringLiteral("vesk")));
    vesk.start();
    const bool started = vesk.waitForStarted(10000);
    ::umask(previousUmask);
    ASSERT_TRUE(started) << vesk.errorString().toStdString();

    const QString logPath = home.filePath(QStringLiteral("data/Vesk/Vesk/logs/connection.log"));
    QElapsedTimer timer;
    timer.start();
    QString log;
    while (timer.elapsed() < 30000) {
        log = readLog(logPath);
        if (log.contains(QStringLiteral("desktop services completed"))) {
            break;
        }
        QThread::msleep(100);
    }
    // A logout or `kill`: the app shuts down in order, says so in its log, and the process ends by itself.
    vesk.terminate();
    const bool ended = vesk.waitForFinished(60000);
    if (!ended) {
        vesk.kill();
        vesk.waitForFinished(5000);
    }
    ASSERT_TRUE(log.contains(QStringLiteral("desktop services completed"))) << log.toStdString();
    EXPECT_TRUE(ended);
    EXPECT_EQ(vesk.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(vesk.exitCode(), 0);
    const QString after = readLog(logPath);
    EXPECT_TRUE(after.contains(QStringLiteral("[INFO] [shutdown] SIGTERM received: shutting down"))) << after.toStdString();
    EXPECT_TRUE(after.contains(QStringLiteral("[INFO] [shutdown] Shutdown after SIGTERM finished"))) << after.toStdString();

    // Started under the usual umask, the log and every folder the app made below its data folder are the user's
    // alone, and so is the Documents folder it made for its stores.
    const QString support = home.filePath(QStringLiteral("data/Vesk"));
    EXPECT_EQ(modeOf(logPath), 0600U);
    QStringList folders { support, home.filePath(QStringLiteral("Documents")) };
    for (QDirIterator it(support, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
         it.hasNext();) {
        folders << it.next();
    }
    EXPECT_TRUE(folders.contains(support + QStringLiteral("/Vesk/logs"))) << folders.join(u' ').toStdString();
    for (const QString &folder : folders) {
        EXPECT_EQ(modeOf(folder), 0700U) << folder.toStdString();
    }

    const QStringList ordered = {
        QStringLiteral("[INFO] [startup] diagnostics started"),
        QStringLiteral("[INFO] [startup] local storage started"),
        QStringLiteral("[INFO] [startup] local storage completed"),
        QStringLiteral("[INFO] [startup] core recovery started"),
        QStringLiteral("[INFO] [startup] Start-up recovery: no core left running by an earlier run"),
        QStringLiteral("[INFO] [startup] core recovery completed"),
        QStringLiteral("[INFO] [startup] system proxy recovery started"),
        QStringLiteral("[INFO] [startup] Start-up recovery: no system proxy left by an earlier run"),
        QStringLiteral("[INFO] [startup] system proxy recovery completed"),
        QStringLiteral("[INFO] [startup] window configuration started"),
        QStringLiteral("[INFO] [startup] tray initialization started"),
        QStringLiteral("[INFO] [startup] window activation started"),
    };
    qsizetype from = 0;
    for (const QString &line : ordered) {
        const qsizetype at = log.indexOf(line, from);
        ASSERT_GE(at, 0) << "missing or out of order: " << line.toStdString() << "\n" << log.toStdString();
        from = at + line.size();
    }
    EXPECT_GT(log.indexOf(QStringLiteral("[INFO] [startup] diagnostics completed")),
              log.indexOf(QStringLiteral("[INFO] [startup] diagnostics started")));
    EXPECT_TRUE(log.contains(QStringLiteral("[INFO] [application] Application started ")));
    // The four boxes lie directly in the Documents folder.
    for (const char *box : {"settings", "nodes_cache", "subscriptions", "process_rules"}) {
        EXPECT_TRUE(QFile::exists(home.filePath(QStringLiteral("Documents/%1.sqlite").arg(QLatin1String(box))))) << box;
    }
}

} // namespace
