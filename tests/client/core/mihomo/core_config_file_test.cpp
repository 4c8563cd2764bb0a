#include "client/core/mihomo/core_config_file.h"
#include "tests/support/file_mode.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(unreadable)");
}

TEST(CoreConfigFile, WritesUserOnlyUtf8AndReplacesTheOldFile)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString target = dir.filePath(u"config.yaml"_s);
    {
        // An older file that others could read.
        QFile old(target);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        ASSERT_TRUE(old.setPermissions(
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }
    const QString path = writeCoreConfigFile(dir.path(), u"{\n  \"name\": \"JP 东京\"\n}"_s.toUtf8());
    EXPECT_EQ(path, target);
    EXPECT_EQ(QString::fromUtf8(contents(path)), u"{\n  \"name\": \"JP 东京\"\n}"_s);
    EXPECT_EQ(test::fileMode(path), 0600u);
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { u"config.yaml"_s });
}

TEST(CoreConfigFile, AsyncWriteAndFailures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = runTask(writeCoreConfigFileAsync(dir.path(), QByteArray("{}")));
    EXPECT_EQ(contents(path), QByteArray("{}"));
    EXPECT_EQ(test::fileMode(path), 0600u);

    // A folder that does not exist: an error, and nothing is created.
    const QString missing = dir.filePath(u"missing"_s);
    EXPECT_THROW(writeCoreConfigFile(missing, QByteArray("{}")), ConfigFileError);
    EXPECT_THROW(runTask(writeCoreConfigFileAsync(missing, QByteArray("{}"))), ConfigFileError);
    EXPECT_FALSE(QFile::exists(missing));
    // The earlier file is untouched by a failed write elsewhere.
    EXPECT_EQ(contents(path), QByteArray("{}"));
}

} // namespace
} // namespace vesk
