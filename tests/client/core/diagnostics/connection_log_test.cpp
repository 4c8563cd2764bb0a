/*
 * Checks the connection log, which keeps recent lines in memory and writes every line to a file
 * that it rotates. The fixture hands each log a folder inside a temporary directory; tests record
 * lines, run flush to wait for the writing, then compare the entries with the bytes on disk. Files
 * prepared before the log is made stand for earlier runs. Cases that could hang or need a full
 * disk run in a child process, a disabled test of this same program, whose printed output the
 * parent reads.
 */
#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/shared/file_kind.h"
#include "client/shared/iso_time.h"
#include "tests/support/run_task.h"
#include "tests/support/small_disk.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <iostream>
#include <memory>
#include <vector>

namespace vesk {
namespace {

const QString kInfo = QStringLiteral("INFO");
const QString kTest = QStringLiteral("test");

// A file that cannot be opened reads as empty, so tests that care about existence check that
// separately.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// Returns nothing because the fatal assertions need a void function. They leave only this helper,
// not the calling test.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// The message part of a memory line: what follows "[level] [category] ".
QString messageOf(const QString &line)
{
    // The first "] [" ends the level, and the next "] " after it ends the category. The search
    // starts 3 characters on, past the separator, so brackets inside the message do no harm.
    const qsizetype at = line.indexOf(QStringLiteral("] ["));
    const qsizetype end = line.indexOf(QStringLiteral("] "), at + 3);
    return line.mid(end + 2);
}

class ConnectionLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        // Only named here, not created: making the folder is the log's job, and tests that prepare
        // files create it themselves.
        m_folder = m_dir.filePath(QStringLiteral("logs"));
    }

    std::unique_ptr<ConnectionLog> makeLog()
    {
        // Copied into the lambda, so the log does not depend on the fixture's field, which a test
        // may change before calling this.
        const QString folder = m_folder;
        return ConnectionLog::createForTesting([folder] { return folder; });
    }

    // An empty suffix is the current file; ".1" and ".2" are the rotated ones, with ".2" the
    // oldest.
    QString file(const QString &suffix = {}) const { return m_folder + QStringLiteral("/connection.log") + suffix; }

    QTemporaryDir m_dir;
    QString m_folder;
};

TEST_F(ConnectionLogTest, WritesTheLineFormatToMemoryAndFile)
{
    auto log = makeLog();
    log->record(QStringLiteral("WARNING"), QStringLiteral("floating window"), QStringLiteral("token=abc failed"));
    // Secrets are looked for in the message only, so a level or category that looks like one must
    // come out untouched.
    log->record(QStringLiteral("password=x"), QStringLiteral("token: y"), QStringLiteral("plain"));
    test::runTask(log->flush());

    const QStringList lines = log->entries();
    // Fatal, because the lines are read by index below.
    ASSERT_EQ(lines.size(), 2);
    const QRegularExpression format(QStringLiteral(
        R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(\d{3})?Z \[WARNING\] \[floating window\] token=\[redacted\] failed$)"));
    EXPECT_TRUE(format.match(lines[0]).hasMatch()) << lines[0].toStdString();
    // Level and category are written unchanged.
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral(" [password=x] [token: y] plain"))) << lines[1].toStdString();
    EXPECT_EQ(log->text(), lines.join(QLatin1Char('\n')));
    // File and memory hold the same text, redaction included; the file also ends its last line
    // with a break.
    EXPECT_EQ(readFile(file()), (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    EXPECT_FALSE(log->writeError().has_value());
}

#ifndef Q_OS_WIN
// Permission bits with the setuid, setgid and sticky bits, and 0 if the path cannot be read, which
// no expectation here accepts.
mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

// The usual umask of a desktop session; restored when the test ends.
class OpenUmask {
public:
    // With 022 a plain create would give files 0644 and folders 0755, so the private modes seen in
    // the tests must come from the log itself.
    OpenUmask() : m_previous(::umask(022)) { }
    ~OpenUmask() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

TEST_F(ConnectionLogTest, FilesAndTheFoldersItMakesArePrivateFromTheStart)
{
    const OpenUmask umask;
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    const QString support = m_dir.filePath(QStringLiteral("support"));
    // Two levels above the log folder are missing as well, so three folders are made and each must
    // be private.
    m_folder = support + QStringLiteral("/Vesk/logs");
    auto log = makeLog();
    log->record(kInfo, kTest, QStringLiteral("first"));
    test::runTask(log->flush());
    ASSERT_TRUE(QFile::exists(file()));
    EXPECT_EQ(modeOf(file()), 0600U);
    for (const QString &folder : { m_folder, support + QStringLiteral("/Vesk"), support }) {
        EXPECT_EQ(modeOf(folder), 0700U) << folder.toStdString();
    }
    // The parent that was there before is left as it was.
    EXPECT_EQ(modeOf(m_dir.path()), 0755U);

    // A rotation starts the new file private too.
    log->record(kInfo, kTest, QString(3000, u'x'));
    // Together with the line before, 201 lines of over 3000 bytes make more than 603000 bytes,
    // enough to pass the file limit once.
    for (int i = 0; i < 200; ++i) {
        log->record(kInfo, kTest, QString(3000, u'y'));
    }
    test::runTask(log->flush());
    ASSERT_TRUE(QFile::exists(file(QStringLiteral(".1"))));
    EXPECT_EQ(modeOf(file()), 0600U);
    EXPECT_EQ(modeOf(file(QStringLiteral(".1"))), 0600U);
}

TEST_F(ConnectionLogTest, LogsAnOlderVersionLeftOpenAreMadePrivate)
{
    const OpenUmask umask;
    // Made beforehand with open modes, as are the files, to show that existing ones are tightened.
    ASSERT_TRUE(QDir().mkpath(m_folder));
    ::chmod(QFile::encodeName(m_folder).constData(), 0755);
    writeFile(file(), "2026-01-01T00:00:00.000Z [INFO] [test] old\n");
    writeFile(file(QStringLiteral(".1")), "2026-01-01T00:00:00.000Z [INFO] [test] older\n");
    ::chmod(QFile::encodeName(file()).constData(), 0644);
    ::chmod(QFile::encodeName(file(QStringLiteral(".1"))).constData(), 0644);

    auto log = makeLog();
    // Nothing is recorded here: loading alone must correct the modes, rotated file included.
    test::runTask(log->initialize().wait());
    EXPECT_EQ(modeOf(m_folder), 0700U);
    EXPECT_EQ(modeOf(file()), 0600U);
    EXPECT_EQ(modeOf(file(QStringLiteral(".1"))), 0600U);
    // The old lines were still read in, so changing the modes did not cost their content.
    EXPECT_TRUE(log->text().contains(QStringLiteral("older")));
}
#endif

TEST(ConnectionLogTime, ShowsMillisecondsAndMicrosecondsOnlyWhenSet)
{
    using namespace std::chrono;
    const system_clock::time_point base { microseconds(1'772'352'309'120'000) }; // 2026-03-01T08:05:09.120Z
    EXPECT_EQ(ConnectionLog::formatTime(base), QStringLiteral("2026-03-01T08:05:09.120Z"));
    // The extra three digits appear only when the part below a millisecond is not zero: .120 s
    // plus 450 µs is written as .120450.
    EXPECT_EQ(ConnectionLog::formatTime(base + microseconds(450)), QStringLiteral("2026-03-01T08:05:09.120450Z"));
    // Across second boundaries, in both directions, it agrees with the shared formatter.
    for (const auto step : { microseconds(879'999), microseconds(1), microseconds(-2), microseconds(1'000'001) }) {
        // The steps give 09.999999, 09.120001, 09.119998 and 10.120001 seconds: the last
        // microsecond of a second, small moves either way, and the next second.
        const auto time = base + step;
        EXPECT_EQ(ConnectionLog::formatTime(time), formatIsoUtc(time));
    }
}

// Threads that format their own seconds at once each keep their own: none reads another's part up to the seconds,
// and each thread's end (with whatever it kept) is harmless.
TEST(ConnectionLogTime, ThreadsFormattingAtOnceKeepTheirOwnSeconds)
{
    using namespace std::chrono;
    const system_clock::time_point base { microseconds(1'772'352'309'120'000) };
    constexpr int kThreads = 4;
    // One counter for each thread, so they can write without a lock; the vector is not resized
    // while they run.
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back(QThread::create([&wrong, base, index] {
            for (int round = 0; round < 2000; ++round) {
                // Every thread crosses a second each round, and lands on seconds of its own.
                const auto time = base + seconds(index * 100'000 + round) + microseconds(round % 7);
                // The time ranges do not meet: thread 1 starts 100000 s after thread 0, and a
                // thread covers only 2000 s. A second taken from another thread would therefore
                // show as a mismatch.
                if (ConnectionLog::formatTime(time) != formatIsoUtc(time)) {
                    ++wrong[index];
                }
            }
        }));
    }
    for (const auto &thread : threads) {
        // Started only after all are created, so their runs overlap as much as possible.
        thread->start();
    }
    for (const auto &thread : threads) {
        // The counters may be read only after each thread has ended.
        ASSERT_TRUE(thread->wait(30000));
    }
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST_F(ConnectionLogTest, CutsLongMessagesAndKeepsThemOnOneLine)
{
    struct Case {
        QString message;
        QString stored;
    };
    const QString ellipsis(QChar(0x2026));
    // The limit is 4000 characters, with the ellipsis added on top: 5000 become 4001, while
    // exactly 4000 stay as they are. A CR LF pair counts as one break and gives one " | ", a lone
    // CR or LF gives one each, and a break at the end is kept as a separator too.
    const Case cases[] = {
        { QString(5000, u'a'), QString(4000, u'a') + ellipsis },
        { QString(4000, u'b'), QString(4000, u'b') },
        { QStringLiteral("one\r\ntwo"), QStringLiteral("one | two") },
        { QStringLiteral("a\nb\rc\n"), QStringLiteral("a | bc | ") },
    };
    auto log = makeLog();
    for (const Case &c : cases) {
        log->record(kInfo, kTest, c.message);
        EXPECT_EQ(messageOf(log->entries().last()), c.stored);
    }
    test::runTask(log->flush());
    // One line for each case, so no break from a message reached the file.
    EXPECT_EQ(readFile(file()).count('\n'), static_cast<qsizetype>(std::size(cases)));
}

TEST_F(ConnectionLogTest, KeepsTheLast1000LinesInMemoryButEveryLineInTheFile)
{
    auto log = makeLog();
    // One more than memory holds, so exactly the first line must be dropped there.
    for (int i = 1; i <= 1001; ++i) {
        log->record(kInfo, kTest, QStringLiteral("line %1").arg(i));
    }
    test::runTask(log->flush());
    const QStringList lines = log->entries();
    ASSERT_EQ(lines.size(), 1000);
    EXPECT_EQ(messageOf(lines.first()), QStringLiteral("line 2"));
    EXPECT_EQ(messageOf(lines.last()), QStringLiteral("line 1001"));
    const QByteArray written = readFile(file());
    EXPECT_EQ(written.count('\n'), 1001);
    EXPECT_TRUE(written.contains(" [INFO] [test] line 1\n"));
}

TEST_F(ConnectionLogTest, RotatesBeforeTheFileWouldPassItsLimit)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    // 523999 characters and the break make 524000 bytes, close enough to the limit for single
    // short records to decide.
    const QByteArray current = QByteArray(523999, 'c') + '\n';
    writeFile(file(), current);
    writeFile(file(QStringLiteral(".1")), "previous\n");
    writeFile(file(QStringLiteral(".2")), "oldest\n");

    auto log = makeLog();
    // 524000 + about 100 bytes stays within the limit: no rotation yet.
    log->record(kInfo, kTest, QString(60, u's'));
    test::runTask(log->flush());
    const QByteArray grown = readFile(file());
    ASSERT_GT(grown.size(), current.size());
    // The first record adds 60 characters and about 40 of time, level, category and line break:
    // some 524100 bytes.
    ASSERT_LE(grown.size(), ConnectionLog::kFileLimit);
    EXPECT_EQ(readFile(file(QStringLiteral(".1"))), "previous\n");

    // A line of about 400 bytes would pass it: the files move one step first.
    log->record(kInfo, kTest, QString(360, u'L'));
    test::runTask(log->flush());
    // ".1" has moved to ".2", and the former ".2" with "oldest" is gone: two rotated files are the
    // most that is kept.
    EXPECT_EQ(readFile(file(QStringLiteral(".2"))), "previous\n");
    // The whole former file moved, so no record was split between two files.
    EXPECT_EQ(readFile(file(QStringLiteral(".1"))), grown);
    const QByteArray fresh = readFile(file());
    // The record that caused the rotation is the first in the new file, not the last in the old
    // one.
    EXPECT_EQ(fresh, (log->entries().last() + QLatin1Char('\n')).toUtf8());
    EXPECT_GT(fresh.size(), 390);
    EXPECT_FALSE(QDir(m_folder).entryList(QDir::Files).contains(QStringLiteral("connection.log.3")));
    EXPECT_FALSE(log->writeError().has_value());
}

TEST_F(ConnectionLogTest, LoadsFileTailsOldestFirstBeforeEarlierRecordedLines)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    // Written as if without redaction: secrets in old lines are removed while loading as well.
    writeFile(file(QStringLiteral(".2")), "two-a\ntwo-b password=x\n");
    // Covers CR LF, a lone CR and a byte that is not valid UTF-8, which is read as U+FFFD instead
    // of losing the line.
    writeFile(file(QStringLiteral(".1")), "one-a\r\none-b\rone-\xff-c\r\n");
    // Longer than the tail that is read: the tail begins inside the first line, which is dropped.
    writeFile(file(), QByteArray(600000, 'P') + "\ncur-a\n\ncur-b");

    auto log = makeLog();
    // Recorded before loading has finished, yet it must end up after the older lines from the
    // files.
    log->record(kInfo, kTest, QStringLiteral("early"));
    // Oldest file first: .2, .1, then the current file. The empty line in the middle stays, and
    // "cur-b" counts although no line break ends it.
    QStringList expected = { QStringLiteral("two-a"), QStringLiteral("two-b password=[redacted]"),
        QStringLiteral("one-a"), QStringLiteral("one-b"), QStringLiteral("one-") + QChar(0xFFFD) + QStringLiteral("-c"),
        QStringLiteral("cur-a"), QString(), QStringLiteral("cur-b") };
    // Taken from the log, since its time is not known beforehand.
    expected.append(log->entries().last());
    test::runTask(log->initialize().wait());
    EXPECT_EQ(log->entries(), expected);
    test::runTask(log->flush());
    EXPECT_FALSE(log->writeError().has_value());
}

TEST_F(ConnectionLogTest, KeepsOnlyTheNewest1000LinesWhenLoading)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    QByteArray older;
    for (int i = 0; i < 1500; ++i) {
        older += "old " + QByteArray::number(i) + '\n';
    }
    writeFile(file(QStringLiteral(".1")), older);
    auto log = makeLog();
    log->record(kInfo, kTest, QStringLiteral("new"));
    test::runTask(log->flush());
    const QStringList lines = log->entries();
    ASSERT_EQ(lines.size(), 1000);
    // 1500 old lines and the new one make 1501, so the oldest 501 go, "old 0" to "old 500".
    EXPECT_EQ(lines.first(), QStringLiteral("old 501"));
    EXPECT_EQ(messageOf(lines.last()), QStringLiteral("new"));
}

TEST_F(ConnectionLogTest, WorksInMemoryWhenTheFolderCannotBeMade)
{
    // A plain file in the parent's place makes creating the folder fail whatever the user's rights
    // are.
    writeFile(m_dir.filePath(QStringLiteral("blocker")), "a file, not a folder");
    const QString blocked = m_dir.filePath(QStringLiteral("blocker/logs"));
    auto failing = ConnectionLog::createForTesting([blocked] { return blocked; });
    // The function that names the folder may itself throw; the log must take that as a write
    // error, not let it out to the caller.
    auto throwing = ConnectionLog::createForTesting([]() -> QString { throw StateError(QStringLiteral("no folder")); });

    for (ConnectionLog *log : { failing.get(), throwing.get() }) {
        log->record(kInfo, kTest, QStringLiteral("kept in memory"));
        test::runTask(log->flush());
        // The line is kept in memory although it could not be written, and flush still completes.
        EXPECT_EQ(log->entries().size(), 1);
        ASSERT_TRUE(log->writeError().has_value());
    }
    EXPECT_TRUE(failing->writeError()->contains(QStringLiteral("Cannot create the log folder")));
    EXPECT_EQ(*throwing->writeError(), QStringLiteral("Bad state: no folder"));
    EXPECT_FALSE(QFileInfo::exists(blocked));
}

TEST_F(ConnectionLogTest, AFailedWriteShowsUntilTheNextSuccessfulOne)
{
    // A folder where the log file should be: reading and appending fail.
    ASSERT_TRUE(QDir().mkpath(file()));
    auto log = makeLog();
    log->record(kInfo, kTest, QStringLiteral("lost"));
    test::runTask(log->flush());
    // Fatal: without an error shown now, its absence later would mean nothing.
    ASSERT_TRUE(log->writeError().has_value());
    EXPECT_EQ(log->entries().size(), 1);

    // With the obstacle gone, the same log must recover at its next write, without being made
    // anew.
    ASSERT_TRUE(QDir(file()).removeRecursively());
    log->record(kInfo, kTest, QStringLiteral("saved"));
    test::runTask(log->flush());
    EXPECT_FALSE(log->writeError().has_value());
    EXPECT_TRUE(readFile(file()).endsWith(" [INFO] [test] saved\n"));
}

TEST_F(ConnectionLogTest, NotifiesOncePerTurnAndNotAfterDispose)
{
    auto log = makeLog();
    // Lets any notification from loading go by, so that the spy starts with a quiet log.
    test::runTask(log->flush());
    QCoreApplication::processEvents();
    QSignalSpy spy(log.get(), &ConnectionLog::changed);
    for (int i = 0; i < 50; ++i) {
        log->record(kInfo, kTest, QStringLiteral("burst"));
    }
    // Recording only schedules the signal. It comes with the next turn of the event loop, once for
    // all 50 lines.
    EXPECT_EQ(spy.count(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 1);

    log->record(kInfo, kTest, QStringLiteral("next turn"));
    EXPECT_TRUE(spy.wait(5000));
    EXPECT_EQ(spy.count(), 2);

    log->record(kInfo, kTest, QStringLiteral("scheduled, then disposed"));
    // Drops the notification already scheduled by the line before, as well as those of later
    // records.
    log->dispose();
    log->record(kInfo, kTest, QStringLiteral("after dispose"));
    test::runTask(log->flush());
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.count(), 2);
    // 50 from the burst and 3 single ones: a disposed log no longer notifies but still takes
    // lines.
    EXPECT_EQ(log->entries().size(), 53);
}

TEST_F(ConnectionLogTest, ClearEmptiesMemoryAndDeletesTheFiles)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    writeFile(file(QStringLiteral(".1")), "one\n");
    writeFile(file(QStringLiteral(".2")), "two\n");
    auto log = makeLog();
    log->record(kInfo, kTest, QStringLiteral("before"));
    test::runTask(log->flush());
    // One line from each rotated file and the one just recorded, which shows that loading happened
    // before clear.
    ASSERT_EQ(log->entries().size(), 3);
    ASSERT_TRUE(QFileInfo::exists(file()));

    test::runTask(log->clear());
    EXPECT_TRUE(log->entries().isEmpty());
    // Rotated files are deleted with the current one, otherwise the next start would load the
    // cleared lines again.
    EXPECT_TRUE(QDir(m_folder).entryList(QDir::Files).isEmpty());
    EXPECT_FALSE(log->writeError().has_value());

    // The file starts over, sized from zero.
    log->record(kInfo, kTest, QStringLiteral("after"));
    test::runTask(log->flush());
    EXPECT_EQ(readFile(file()), (log->entries().last() + QLatin1Char('\n')).toUtf8());
}

TEST_F(ConnectionLogTest, LinesFromOtherThreadsArriveOnTheLogsThread)
{
    auto log = makeLog();
    // A plain pointer is enough, as the worker is waited for before the log can go away.
    ConnectionLog *target = log.get();
    std::unique_ptr<QThread> thread(
        QThread::create([target] { target->record(kInfo, kTest, QStringLiteral("from a worker")); }));
    thread->start();
    ASSERT_TRUE(thread->wait(5000));
    // The line is handed over through the event loop of the log's thread, so it appears only once
    // that loop runs, not when the worker ends.
    EXPECT_TRUE(test::spinUntil([&] { return !log->entries().isEmpty(); }));
    EXPECT_EQ(messageOf(log->entries().last()), QStringLiteral("from a worker"));
    test::runTask(log->flush());
    EXPECT_TRUE(readFile(file()).endsWith("from a worker\n"));
}

TEST_F(ConnectionLogTest, RecordAndWriteNowIsOnDiskWhenItReturns)
{
    auto log = makeLog();
    // Left unflushed on purpose: the immediate write must bring the waiting line to disk as well,
    // and ahead of its own.
    log->record(kInfo, kTest, QStringLiteral("queued"));
    log->recordAndWriteNow(QStringLiteral("ERROR"), QStringLiteral("application"), QStringLiteral("dying\n"));
    // Read without running the event loop in between, so what is found was written before the call
    // returned.
    const QByteArray written = readFile(file());
    EXPECT_TRUE(written.contains(" [INFO] [test] queued\n"));
    EXPECT_TRUE(written.endsWith(" [ERROR] [application] dying | \n"));
    test::runTask(log->flush());
}

#ifndef Q_OS_WIN
// Run only as the child of the test below, on a small disk of its own: a few records, the disk fills, a long
// record is cut by it half way, space comes back and one more record follows. Prints the file.
TEST(ConnectionLogOnAFullDisk, DISABLED_RecordAcrossAFullDisk)
{
    // Without a small disk there is nothing to test here; the parent reports the skip.
    const std::optional<QString> folder = test::mountSmallDisk(64);
    if (!folder) {
        return;
    }
    const QString logs = QDir(*folder).filePath(QStringLiteral("logs"));
    auto log = ConnectionLog::createForTesting([logs] { return logs; });
    // Most of a page: the long record below then fits only in part.
    for (int i = 0; i < 30; ++i) {
        log->record(kInfo, kTest, QStringLiteral("before %1 ").arg(i) + QString(60, u'b'));
    }
    // About 110 bytes for each of the 30 lines make some 3300, which leaves roughly 800 of a page
    // of 4096 for the long record.
    test::runTask(log->flush());
    const QString filler = QDir(*folder).filePath(QStringLiteral("filler"));
    if (!test::fillDisk(filler)) {
        std::cout << "never full" << std::endl;
        return;
    }
    // 3904 characters, below the log's own limit of 4000, so any cut comes from the disk.
    log->record(kInfo, kTest, QStringLiteral("cut ") + QString(3900, u'c'));
    test::runTask(log->flush());
    // Printed before space is freed, because the next successful write clears the error.
    std::cout << "error while full: " << log->writeError().value_or(QStringLiteral("none")).toStdString() << std::endl;
    QFile::remove(filler);
    log->record(kInfo, kTest, QStringLiteral("after"));
    test::runTask(log->flush());
    std::cout << "error after: " << log->writeError().value_or(QStringLiteral("none")).toStdString() << std::endl;
    std::cout << "file:\n"
              << readFile(logs + QStringLiteral("/connection.log")).toStdString() << "end of file" << std::endl;
}

TEST(ConnectionLogOnAFullDisk, ARecordCutByAFullDiskNeverRunsIntoTheNext)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const test::SmallDiskRun run
        = test::runOnSmallDisk(QStringLiteral("ConnectionLogOnAFullDisk.DISABLED_RecordAcrossAFullDisk"), dir.path());
    if (run.skipped) {
        // Some systems do not allow the small disk, which is a reason to skip, not to fail.
        GTEST_SKIP() << run.skipped->toStdString();
    }
    ASSERT_EQ(run.exitCode, 0) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("error while full: Cannot write"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("No space left on device"))) << run.output.toStdString();
    EXPECT_TRUE(run.output.contains(QStringLiteral("error after: none"))) << run.output.toStdString();
    const qsizetype start = run.output.indexOf(QStringLiteral("file:\n"));
    const qsizetype end = run.output.indexOf(QStringLiteral("end of file"));
    ASSERT_TRUE(start >= 0 && end > start) << run.output.toStdString();
    // Skips the 6 characters of the "file:" line and its break, and stops before the end marker.
    const QString content = run.output.mid(start + 6, end - start - 6);
    ASSERT_TRUE(content.endsWith(u'\n'));
    // The last break is taken off first, or split would add an empty line and the count would be
    // 33.
    const QStringList lines = content.chopped(1).split(u'\n');
    ASSERT_EQ(lines.size(), 32) << content.toStdString(); // 30 before, the cut one, the one after
    const QRegularExpression oneRecord(QStringLiteral(R"(^\d{4}-\d\d-\d\dT[^ ]+Z \[INFO\] \[test\] )"));
    for (const QString &line : lines) {
        EXPECT_TRUE(oneRecord.match(line).hasMatch()) << line.left(80).toStdString();
        // The marker appears once in a whole record; twice means that a record was appended
        // straight to the end of a cut one.
        EXPECT_EQ(line.count(QStringLiteral(" [INFO] [test] ")), 1)
            << "two records on one line: " << line.left(80).toStdString() << "…";
    }
    EXPECT_TRUE(lines[30].contains(QStringLiteral("] cut ccc")))
        << "the cut record: " << lines[30].left(80).toStdString();
    // Complete, the line would have at least 3943 characters: 3904 of message and 39 of time,
    // level and category.
    EXPECT_LT(lines[30].size(), 3900) << "the record was not cut by the disk";
    EXPECT_TRUE(lines[31].endsWith(QStringLiteral("] after")));
}

TEST_F(ConnectionLogTest, ALineCutInAnEarlierRunIsEndedBeforeTheFirstNewRecord)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    // The last line has no break, as after a run that ended in the middle of a write.
    writeFile(file(), "2026-03-01T08:05:09.120Z [INFO] [test] whole\n2026-03-01T08:05:09.121Z [INFO] [test] cut sh");
    auto log = makeLog();
    log->record(kInfo, kTest, QStringLiteral("next"));
    test::runTask(log->flush());
    const QList<QByteArray> lines = readFile(file()).split('\n');
    ASSERT_EQ(lines.size(), 4); // three lines and the empty rest after the last break
    // The cut line is closed with a break but neither completed nor removed.
    EXPECT_EQ(lines[1], "2026-03-01T08:05:09.121Z [INFO] [test] cut sh");
    EXPECT_TRUE(lines[2].endsWith(" [INFO] [test] next"));
}

// Run only as the child of the test below: a FIFO where the log file belongs. Prints what the log made of it
// and how long the write at process end took.
TEST(ConnectionLogFifo, DISABLED_AFifoInTheLogsPlace)
{
    // The parent passes its folder in the environment, because the child builds no fixture and
    // could not know the path.
    const QString logs = qEnvironmentVariable("VESK_LOG_CHILD_DIR");
    auto log = ConnectionLog::createForTesting([logs] { return logs; });
    log->record(kInfo, kTest, QStringLiteral("kept in memory"));
    bool flushed = false;
    // Takes pointers as parameters, since the lambda is gone after this statement while the
    // coroutine may still be waiting.
    auto flushing = [](ConnectionLog *target, bool *done) -> QCoro::Task<> {
        co_await target->flush();
        *done = true;
    }(log.get(), &flushed);
    // Gives up after 20 s, well within the parent's 60 s, so a stuck flush is reported by its text
    // and not as a hung child.
    if (!test::spinUntil([&flushed] { return flushed; }, std::chrono::seconds(20))) {
        std::cout << "flush never completed" << std::endl;
        std::cout.flush();
        ::_exit(3); // the worker is stuck: destroying the log would wait for it for ever
    }
    std::cout << "error: " << log->writeError().value_or(QStringLiteral("none")).toStdString() << std::endl;
    std::cout << "entries: " << log->entries().size() << std::endl;
    QElapsedTimer exiting;
    exiting.start();
    log->recordAndWriteNow(QStringLiteral("ERROR"), QStringLiteral("application"), QStringLiteral("last words"));
    // Destruction is timed as well, because it may wait for the worker.
    log.reset();
    std::cout << "exit took " << exiting.elapsed() << " ms" << std::endl;
}

TEST_F(ConnectionLogTest, AFifoInTheLogsPlaceIsRefusedAtOnceAndCostsNoStallAtExit)
{
    ASSERT_TRUE(QDir().mkpath(m_folder));
    // Opening a FIFO for writing normally blocks until someone reads from it, and nobody does
    // here; a log that opened it like a file would hang.
    ASSERT_EQ(::mkfifo(QFile::encodeName(file()).constData(), 0600), 0);
    // A process of its own, so that a log stuck in the FIFO can hold up only the child.
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VESK_LOG_CHILD_DIR"), m_folder);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same program again. The child test is disabled in normal runs, so both the switch
    // and the filter are needed to reach it.
    child.start(QCoreApplication::applicationFilePath(),
        { QStringLiteral("--gtest_also_run_disabled_tests"), QStringLiteral("--gtest_filter=ConnectionLogFifo.*") });
    ASSERT_TRUE(child.waitForFinished(60000)) << "the child hung";
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("error: Cannot use the log file "))) << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("is a FIFO (named pipe), not a file"))) << output.toStdString();
    // The line stays in memory although no file could be used.
    EXPECT_TRUE(output.contains(QStringLiteral("entries: 1"))) << output.toStdString();
    // The write at process end gives up after 3 s when the worker is stuck in an operation: far less means it
    // never waited.
    const QRegularExpressionMatch took = QRegularExpression(QStringLiteral("exit took (\\d+) ms")).match(output);
    ASSERT_TRUE(took.hasMatch()) << output.toStdString();
    EXPECT_LT(took.captured(1).toInt(), 2500) << output.toStdString();
    EXPECT_EQ(fileKindOf(file()), FileKind::fifo) << "the FIFO was replaced";
}
#endif

TEST(ConnectionLogProvider, HandsOutTheProcessLogAndNeverDisposesIt)
{
    ProviderContainer container;
    const std::shared_ptr<ConnectionLog> log = container.read(connectionLogProvider);
    // The provider hands out the same object as instance(), not a log of its own.
    EXPECT_EQ(log.get(), &ConnectionLog::instance());
    container.dispose();
    // Other code in the process still writes to this log, so the container's disposal must leave
    // it working.
    EXPECT_FALSE(ConnectionLog::instance().isDisposed());

    ProviderContainer second;
    // A later container gets the same log again, still usable after the first one was disposed.
    EXPECT_EQ(second.read(connectionLogProvider).get(), &ConnectionLog::instance());
}

} // namespace
} // namespace vesk
