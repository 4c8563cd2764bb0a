/*
 * Exercises replaceLinuxAppImage on real files in a temporary directory: a replacement that
 * succeeds, and refusals and a failing chmod that must leave the old application as it was. The
 * fixture writes the installed file and the package, turns a failing task into its message and
 * looks for temporary copies left behind. The contents are short literals, so reading the
 * installed file back tells which build is in place.
 */
#include "client/features/updates/linux_app_image.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vesk {
namespace {

class AppImageTest : public ::testing::Test {
protected:
    QString write(const QString &name, const QByteArray &content)
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }

    QStringList leftovers() const
    {
        // QDir::Hidden is needed so that a temporary copy whose name starts with a dot is found
        // too.
        return QDir(m_dir.path()).entryList({ QStringLiteral("*.vesk-update-*") }, QDir::Files | QDir::Hidden);
    }

    // Runs the task to its end and returns the AppException's message, or an empty string when it
    // succeeds. Other exception types pass through and fail the test.
    static QString failureOf(QCoro::Task<QString> task)
    {
        try {
            test::runTask(std::move(task));
        } catch (const AppException &e) {
            return e.message();
        }
        return {};
    }

    QTemporaryDir m_dir;
};

TEST_F(AppImageTest, ReplacesTheInstalledFileWithAnExecutableCopyAndLeavesNothingBehind)
{
    const QString installed = write(QStringLiteral("Vesk.AppImage"), "old");
    const QString package = write(QStringLiteral("download.AppImage"), "new version");
    const QString result = test::runTask(replaceLinuxAppImage(package, installed));
    EXPECT_EQ(result, installed);
    QFile file(installed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("new version"));
    // The mask keeps the read, write and execute bits of owner, user, group and others. The
    // expected set is mode 0755; the User flags repeat the Owner flags because the test runs as
    // the file's owner.
    EXPECT_EQ(file.permissions() & 0x7777,
        QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadUser | QFile::WriteUser | QFile::ExeUser
            | QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(AppImageTest, RefusesWithoutAPathAnInstalledFileOrAPackage)
{
    const QString package = write(QStringLiteral("download.AppImage"), "new");
    EXPECT_EQ(failureOf(replaceLinuxAppImage(package, std::nullopt)),
        QStringLiteral("Cannot determine the installed AppImage path."));
    EXPECT_EQ(failureOf(replaceLinuxAppImage(package, QStringLiteral("   "))),
        QStringLiteral("Cannot determine the installed AppImage path."));
    EXPECT_EQ(failureOf(replaceLinuxAppImage(package, m_dir.filePath(QStringLiteral("missing.AppImage")))),
        QStringLiteral("The installed application or update package is missing."));

    // The installed file exists from here on, so the refusal below is due to the zero-length
    // package alone.
    const QString installed = write(QStringLiteral("Vesk.AppImage"), "old");
    const QString empty = write(QStringLiteral("empty.AppImage"), QByteArray());
    EXPECT_EQ(failureOf(replaceLinuxAppImage(empty, installed)),
        QStringLiteral("The installed application or update package is missing."));
    QFile file(installed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("old"));
    EXPECT_TRUE(leftovers().isEmpty());
}

TEST_F(AppImageTest, AFailingChmodLeavesTheInstalledFileAndNoCopy)
{
    const QString installed = write(QStringLiteral("Vesk.AppImage"), "old");
    const QString package = write(QStringLiteral("download.AppImage"), "new");
    // A "chmod" that fails, found first on the path.
    QTemporaryDir bin;
    QFile fake(bin.filePath(QStringLiteral("chmod")));
    ASSERT_TRUE(fake.open(QIODevice::WriteOnly));
    fake.write("#!/bin/sh\nexit 3\n");
    // Closed before it is run: the script must be flushed, and Linux refuses to execute a file
    // that is still open for writing.
    fake.close();
    fake.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toLocal8Bit() + ':' + path);
    const QString failure = failureOf(replaceLinuxAppImage(package, installed));
    // failureOf has waited for the task, so the search path can be restored before the checks.
    qputenv("PATH", path);

    EXPECT_EQ(failure, QStringLiteral("Could not prepare the application update."));
    QFile file(installed);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("old"));
    EXPECT_TRUE(leftovers().isEmpty());
}

} // namespace
} // namespace vesk
