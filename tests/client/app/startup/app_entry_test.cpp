// Starts the real runner with the real app library offscreen, in a fresh home folder, and reads the diagnostic
// log it writes.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

QString readLog(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

TEST(AppEntry, CleanStartWritesTheStartupLinesInOrder)
{
    const QString binDir = qEnvironmentVariable("VESK_BIN_DIR");
    ASSERT_FALSE(binDir.isEmpty());
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DOCUMENTS_DIR"), home.filePath(QStringLiteral("Documents")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

    QProcess vesk;
    vesk.setProcessEnvironment(env);
    vesk.setProgram(QDir(binDir).filePath(QStringLiteral("vesk")));
    vesk.start();
    ASSERT_TRUE(vesk.waitForStarted(10000)) << vesk.errorString().toStdString();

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
    vesk.kill();
    vesk.waitForFinished(5000);
    ASSERT_TRUE(log.contains(QStringLiteral("desktop services completed"))) << log.toStdString();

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
