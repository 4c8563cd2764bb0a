#pragma once

#ifndef _WIN32

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <sys/types.h>
#include <vector>

namespace vesk::test {

// A `ping` of the test's own first on PATH for as long as it lives: each one notes its process id in a folder,
// then prints `output` and ends with `exitCode`, or, without output, waits far longer than any test.
class StandInPing {
public:
    explicit StandInPing(const QByteArray &output = {}, int exitCode = 0)
        : m_path(qgetenv("PATH"))
    {
        QDir(m_dir.path()).mkdir(QStringLiteral("started"));
        QFile script(m_dir.filePath(QStringLiteral("ping")));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        QByteArray body = "#!/bin/sh\necho $$ > '" + m_dir.filePath(QStringLiteral("started")).toUtf8() + "'/$$\n";
        body += output.isEmpty() ? QByteArray("exec sleep 120\n")
                                 : "printf '%s\\n' '" + output + "'\nexit " + QByteArray::number(exitCode) + "\n";
        script.write(body);
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("PATH", m_dir.path().toUtf8() + ":" + m_path);
    }
    ~StandInPing() { qputenv("PATH", m_path); }

    // The process ids of every stand-in started so far.
    std::vector<pid_t> started() const
    {
        std::vector<pid_t> ids;
        for (const QString &name : QDir(m_dir.filePath(QStringLiteral("started"))).entryList(QDir::Files)) {
            ids.push_back(pid_t(name.toLongLong()));
        }
        return ids;
    }
    static bool isRunning(pid_t id) { return ::kill(id, 0) == 0; }

private:
    QTemporaryDir m_dir;
    QByteArray m_path;
};

} // namespace vesk::test

#endif
