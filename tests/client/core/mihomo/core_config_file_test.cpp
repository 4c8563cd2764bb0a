#include "client/core/mihomo/core_config_file.h"
#include "client/core/mihomo/core_process_record.h"
#include "client/core/storage/storage_error.h"
#include "tests/support/file_mode.h"
#include "tests/support/run_task.h"
#include "tests/support/small_disk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <iostream>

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
#ifndef _WIN32
    // (On Windows the file takes the access list of its private folder.)
    EXPECT_EQ(test::fileMode(path), 0600u);
#endif
    // No temporary file is left beside it.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList { u"config.yaml"_s });
}

TEST(CoreConfigFile, AsyncWriteAndFailures)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = runTask(writeCoreConfigFileAsync(dir.path(), QByteArray("{}")));
    EXPECT_EQ(contents(path), QByteArray("{}"));
#ifndef _WIN32
    EXPECT_EQ(test::fileMode(path), 0600u);
#endif

    // A folder that does not exist: an error, and nothing is created.
    const QString missing = dir.filePath(u"missing"_s);
    EXPECT_THROW(writeCoreConfigFile(missing, QByteArray("{}")), ConfigFileError);
    EXPECT_THROW(runTask(writeCoreConfigFileAsync(missing, QByteArray("{}"))), ConfigFileError);
    EXPECT_FALSE(QFile::exists(missing));
    // The earlier file is untouched by a failed write elsewhere.
    EXPECT_EQ(contents(path), QByteArray("{}"));
}

// Run only as the child of the test below, on a small disk of its own: the configuration and the record of the
// running core are written once, the disk fills, and both are written again. Prints what each write ended in.
TEST(CoreFilesOnAFullDisk, DISABLED_WriteBothOnAFullDisk)
{
    const std::optional<QString> folder = test::mountSmallDisk(128);
    if (!folder) {
        return;
    }
    const QByteArray config = "mixed-port: 7890\n" + QByteArray(5400, 'c');
    const QString configPath = writeCoreConfigFile(*folder, config);
    CoreProcessRecord record = CoreProcessRecord::of(QCoreApplication::applicationPid(), QCoreApplication::applicationFilePath(), *folder);
    saveCoreProcessRecord(record);
    const QString recordPath = coreProcessRecordPath(*folder);
    const QByteArray recordBytes = contents(recordPath);
    if (!test::fillDisk(QDir(*folder).filePath(u"filler"_s))) {
        std::cout << "never full" << std::endl;
        return;
    }
    try {
        writeCoreConfigFile(*folder, QByteArray(64 * 1024, 'n'));
        std::cout << "config: written" << std::endl;
    } catch (const ConfigFileError &error) {
        std::cout << "config: " << (error.diskFull() ? "disk full" : "other") << " | " << error.message().toStdString()
                  << " | " << error.displayText().toStdString() << std::endl;
    }
    std::cout << "config kept: " << (contents(configPath) == config ? "yes" : "no") << std::endl;
    record.pid = 1;
    try {
        saveCoreProcessRecord(record);
        std::cout << "record: written" << std::endl;
    } catch (const ConfigFileError &error) {
        std::cout << "record: " << (error.diskFull() ? "disk full" : "other") << " | " << error.message().toStdString()
                  << std::endl;
    }
    std::cout << "record kept: " << (contents(recordPath) == recordBytes ? "yes" : "no") << std::endl;
    std::cout << "files: " << QDir(*folder).entryList(QDir::Files | QDir::Hidden).join(u","_s).toStdString()
              << std::endl;
}

TEST(CoreFilesOnAFullDisk, AFailedWriteSaysWhyAndKeepsTheOldFilesByteForByte)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const test::SmallDiskRun run
        = test::runOnSmallDisk(u"CoreFilesOnAFullDisk.DISABLED_WriteBothOnAFullDisk"_s, dir.path());
    if (run.skipped) {
        GTEST_SKIP() << run.skipped->toStdString();
    }
    const std::string output = run.output.toStdString();
    EXPECT_EQ(run.exitCode, 0) << output;
    EXPECT_NE(output.find("config: disk full | " + diskFullText().en.toStdString()), std::string::npos) << output;
    EXPECT_NE(output.find("config.yaml\"): No space left on device"), std::string::npos) << output;
    EXPECT_NE(output.find("config kept: yes"), std::string::npos) << output;
    EXPECT_NE(output.find("record: disk full"), std::string::npos) << output;
    EXPECT_NE(output.find("core-process.json\"): No space left on device"), std::string::npos) << output;
    EXPECT_NE(output.find("record kept: yes"), std::string::npos) << output;
    // No temporary file is left on the full disk.
    EXPECT_NE(output.find("files: config.yaml,core-process.json,filler\n"), std::string::npos) << output;
}

} // namespace
} // namespace vesk
