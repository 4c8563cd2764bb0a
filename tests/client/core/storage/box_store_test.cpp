#include "client/core/errors/app_exception.h"
#include "client/core/state/provider_container.h"
#include "client/core/storage/app_storage.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/storage_error.h"
#include "client/shared/json_text.h"
#include "tests/client/core/storage/storage_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSignalSpy>

#include <gtest/gtest.h>
#include <sqlite3.h>

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <limits>
#include <set>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

// The threads this process has now.
int threadCount()
{
#ifdef _WIN32
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int count = 0;
    THREADENTRY32 entry {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == ::GetCurrentProcessId() ? 1 : 0;
    }
    ::CloseHandle(snapshot);
    return count;
#else
    return static_cast<int>(QDir(u"/proc/self/task"_s).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
#endif
}

// Equal with the same JSON type at every level (== alone counts 12 and 12.0 as equal).
bool sameTyped(const Json &a, const Json &b)
{
    if (a.type() != b.type() || a.size() != b.size()) {
        return false;
    }
    if (a.is_object()) {
        auto ia = a.begin();
        auto ib = b.begin();
        for (; ia != a.end(); ++ia, ++ib) {
            if (ia.key() != ib.key() || !sameTyped(ia.value(), ib.value())) {
                return false;
            }
        }
        return true;
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!sameTyped(a[i], b[i])) {
                return false;
            }
        }
        return true;
    }
    return a == b && a.dump() == b.dump();
}

std::vector<std::pair<QString, Json>> sampleValues()
{
    Json nested = Json::object();
    nested["zeta"] = 1;
    nested["alpha"] = Json::object({ { "yes", 2.0 }, { "b", Json::array({ 3, -4 }) } });
    nested["mid"] = "text";
    return {
        { u"int"_s, 42 },
        { u"negative"_s, -7 },
        { u"real_whole"_s, 12.0 },
        { u"real"_s, 0.1 },
        { u"negative_zero"_s, -0.0 },
        { u"big"_s, std::int64_t { 9007199254740993 } },
        { u"int64_min"_s, std::numeric_limits<std::int64_t>::min() },
        { u"int64_max"_s, std::numeric_limits<std::int64_t>::max() },
        { u"uint64_max"_s, std::numeric_limits<std::uint64_t>::max() },
        { u"bool"_s, false },
        { u"text"_s, "Grüße 你好 \"quoted\"\nline" },
        { u"empty_text"_s, "" },
        { u"null"_s, nullptr },
        { u"list"_s, Json::array({ 1, 2.5, "x", true, nullptr, Json::array(), 7.0 }) },
        { u"map"_s, nested },
        { u"empty_map"_s, Json::object() },
    };
}

void expectSamples(const Box &box)
{
    for (const auto &[key, value] : sampleValues()) {
        const auto stored = box.get(key);
        ASSERT_TRUE(stored.has_value()) << key.toStdString();
        EXPECT_TRUE(sameTyped(*stored, value)) << key.toStdString() << ": " << stored->dump() << " vs " << value.dump();
    }
}

#ifndef _WIN32
mode_t modeOf(const QString &path)
{
    struct stat info { };
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
        return 0;
    }
    return info.st_mode & 0777;
}
#endif

// Holds the write lock of a box file from a second connection, as another program could.
class ForeignWriteLock {
public:
    explicit ForeignWriteLock(const QString &path)
    {
        sqlite3_open(QFile::encodeName(path).constData(), &m_db);
        m_locked = sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~ForeignWriteLock() { release(); }
    bool locked() const { return m_locked; }
    void release()
    {
        if (m_db) {
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(m_db);
            m_db = nullptr;
        }
    }

private:
    sqlite3 *m_db = nullptr;
    bool m_locked = false;
};

using BoxStoreTest = test::StoreFixture;

TEST_F(BoxStoreTest, ValuesKeepTheirExactTypeThroughAReopen)
{
    Box &box = open(u"settings"_s);
    for (const auto &[key, value] : sampleValues()) {
        runTask(box.put(key, value));
    }
    expectSamples(box);

    reopen();
    expectSamples(open(u"settings"_s));
}

TEST_F(BoxStoreTest, FileIsCreatedForTheUserOnlyAndReportedAsExisting)
{
    EXPECT_FALSE(m_store->boxFileExists(u"settings"_s));
    Box &box = open(u"settings"_s);
    EXPECT_TRUE(m_store->boxFileExists(u"settings"_s));
    EXPECT_EQ(box.path(), m_dir.filePath(u"settings.sqlite"_s));
    runTask(box.put(u"k"_s, 1));
#ifndef _WIN32
    // (On Windows the files take the access list of the user's folder.)
    EXPECT_EQ(modeOf(box.path()), 0600u);
    if (QFile::exists(box.path() + u"-wal"_s)) {
        EXPECT_EQ(modeOf(box.path() + u"-wal"_s), 0600u);
    }
#endif
    EXPECT_FALSE(m_store->boxFileExists(u"nodes_cache"_s));
}

TEST_F(BoxStoreTest, WritesAreVisibleAtOnceAndSignalOnlyRealChanges)
{
    Box &box = open(u"settings"_s);
    QSignalSpy spy(&box, &Box::changed);
    auto keysOf = [&spy] {
        QStringList keys;
        for (const auto &args : spy) {
            keys << args.at(0).toString();
        }
        spy.clear();
        return keys;
    };

    auto pending = box.put(u"a"_s, 1);
    EXPECT_EQ(box.get(u"a"_s), Json(1)); // before the write is on disk
    EXPECT_EQ(keysOf(), QStringList { u"a"_s });
    runTask(std::move(pending));

    runTask(box.put(u"a"_s, 1));
    EXPECT_TRUE(keysOf().isEmpty());
    runTask(box.put(u"a"_s, 1.0)); // same number, other type
    EXPECT_EQ(keysOf(), QStringList { u"a"_s });
    EXPECT_TRUE(box.get(u"a"_s)->is_number_float());

    runTask(box.putAll({ { u"x"_s, "1" }, { u"y"_s, 2 }, { u"x"_s, "3" } }));
    EXPECT_EQ(keysOf(), (QStringList { u"x"_s, u"y"_s }));
    EXPECT_EQ(box.get(u"x"_s), Json("3"));

    runTask(box.remove(u"a"_s));
    EXPECT_EQ(keysOf(), QStringList { u"a"_s });
    EXPECT_FALSE(box.contains(u"a"_s));
    runTask(box.remove(u"a"_s));
    EXPECT_TRUE(keysOf().isEmpty());
    EXPECT_EQ(box.keys(), (QStringList { u"x"_s, u"y"_s }));
}

// A shared value is read on other threads while the box goes on changing: it must stay as it was.
TEST_F(BoxStoreTest, ASharedValueStaysAsItWasWhileTheKeyChanges)
{
    Box &box = open(u"shared"_s);
    runTask(box.put(u"list"_s, Json::array({ 1, 2 })));
    const std::shared_ptr<const Json> shared = box.share(u"list"_s);
    ASSERT_TRUE(shared);

    runTask(box.put(u"list"_s, Json::array({ 3 })));
    EXPECT_EQ(*box.share(u"list"_s), Json::array({ 3 }));
    runTask(box.remove(u"list"_s));
    EXPECT_EQ(box.share(u"list"_s), nullptr);
    EXPECT_EQ(*shared, Json::array({ 1, 2 }));
}

TEST_F(BoxStoreTest, BatchIsVisibleAtOnceAndDurableWhenDone)
{
    Box &box = open(u"nodes_cache"_s);
    runTask(box.put(u"keep"_s, "old"));
    auto batch
        = box.putAll({ { u"nodes"_s, Json::array({ 1, 2 }) }, { u"last_fetched_at"_s, "t" }, { u"keep"_s, "new" } });
    EXPECT_EQ(box.get(u"nodes"_s), Json::array({ 1, 2 }));
    EXPECT_EQ(box.get(u"keep"_s), Json("new"));
    runTask(std::move(batch));

    reopen();
    Box &again = open(u"nodes_cache"_s);
    EXPECT_EQ(again.get(u"nodes"_s), Json::array({ 1, 2 }));
    EXPECT_EQ(again.get(u"last_fetched_at"_s), Json("t"));
    EXPECT_EQ(again.get(u"keep"_s), Json("new"));
}

TEST_F(BoxStoreTest, FailedWritesFallBackToWhatIsOnDisk)
{
    Box &box = open(u"settings"_s);
    runTask(box.put(u"a"_s, 1));
    QSignalSpy spy(&box, &Box::changed);

    ForeignWriteLock lock(box.path());
    ASSERT_TRUE(lock.locked());
    auto single = box.put(u"a"_s, 2);
    auto batch = box.putAll({ { u"a"_s, 3 }, { u"b"_s, 4 } });
    EXPECT_EQ(box.get(u"a"_s), Json(3));
    EXPECT_EQ(box.get(u"b"_s), Json(4));

    EXPECT_THROW(runTask(std::move(single)), StorageError);
    // A later write of "a" is still queued: it decides the value.
    EXPECT_EQ(box.get(u"a"_s), Json(3));
    EXPECT_THROW(runTask(std::move(batch)), StorageError);
    EXPECT_EQ(box.get(u"a"_s), Json(1));
    EXPECT_FALSE(box.contains(u"b"_s));
    ASSERT_EQ(spy.count(), 5); // a, a, b on the writes; a, b on the fall-back
    EXPECT_EQ(spy.at(3).at(0).toString(), u"a"_s);
    EXPECT_EQ(spy.at(4).at(0).toString(), u"b"_s);

    lock.release();
    runTask(box.put(u"c"_s, 5));
    reopen();
    Box &again = open(u"settings"_s);
    EXPECT_EQ(again.get(u"a"_s), Json(1));
    EXPECT_FALSE(again.contains(u"b"_s));
    EXPECT_EQ(again.get(u"c"_s), Json(5));
}

TEST_F(BoxStoreTest, UnstorableValuesAreRefusedWithoutChangingAnything)
{
    Box &box = open(u"settings"_s);
    runTask(box.put(u"a"_s, 1));
    QSignalSpy spy(&box, &Box::changed);
    const std::vector<Json> bad = {
        std::nan(""),
        Json::array({ 1.0, std::numeric_limits<double>::infinity() }),
        Json::binary({ 1, 2, 3 }),
        Json(std::string("\xff\xfe")),
    };
    for (const Json &value : bad) {
        EXPECT_THROW(runTask(box.put(u"a"_s, value)), FormatError) << value.type_name();
        EXPECT_THROW(runTask(box.putAll({ { u"b"_s, 2 }, { u"a"_s, value } })), FormatError);
    }
    EXPECT_EQ(box.get(u"a"_s), Json(1));
    EXPECT_FALSE(box.contains(u"b"_s));
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(BoxStoreTest, AValueLargerThanADocumentIsKeptAndOneBeyondTheStoreCapIsRefused)
{
    // A node list of a few hundred thousand nodes passes the size of documents from outside; it must read back.
    Box &box = open(u"nodes_cache"_s);
    const Json large(std::string(kDocumentJsonLimits.maxBytes + 1, 'n'));
    runTask(box.put(u"nodes"_s, large));
    reopen();
    Box &reopened = open(u"nodes_cache"_s);
    ASSERT_TRUE(reopened.get(u"nodes"_s).has_value());
    EXPECT_EQ(reopened.get(u"nodes"_s)->get_ref<const std::string &>().size(), kDocumentJsonLimits.maxBytes + 1);

    // One that could not be read back is refused as it is written, and the stored one stays.
    QSignalSpy spy(&reopened, &Box::changed);
    const Json tooLarge(std::string(kStoredJsonLimits.maxBytes, 'n'));
    try {
        runTask(reopened.put(u"nodes"_s, tooLarge));
        ADD_FAILURE() << "a value beyond the cap was stored";
    } catch (const FormatError &error) {
        EXPECT_TRUE(error.message().contains(u"too large to store"_s)) << error.message().toStdString();
    }
    EXPECT_EQ(spy.count(), 0);
    reopen();
    ASSERT_TRUE(open(u"nodes_cache"_s).get(u"nodes"_s).has_value());
    EXPECT_EQ(open(u"nodes_cache"_s).get(u"nodes"_s)->get_ref<const std::string &>().size(),
        kDocumentJsonLimits.maxBytes + 1);
}

TEST_F(BoxStoreTest, OpeningIsSharedAndNamesMustBePlain)
{
    auto first = m_store->openBox(u"settings"_s);
    auto second = m_store->openBox(u"settings"_s);
    Box *a = runTask(std::move(first));
    Box *b = runTask(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(runTask(m_store->openBox(u"settings"_s)), a);
    EXPECT_TRUE(m_store->isBoxOpen(u"settings"_s));
    EXPECT_EQ(m_store->box(u"settings"_s), a);
    EXPECT_FALSE(m_store->isBoxOpen(u"process_rules"_s));
    EXPECT_THROW(m_store->box(u"process_rules"_s), StateError);

    for (const QString &name : { u""_s, u"../settings"_s, u"a/b"_s, u".hidden"_s, u"a b"_s }) {
        EXPECT_THROW(runTask(m_store->openBox(name)), FormatError) << name.toStdString();
    }
}

TEST_F(BoxStoreTest, DamagedFilesAreRefusedAndLeftUntouched)
{
    // A valid file whose value is no JSON, and one with a page overwritten.
    {
        Box &box = open(u"broken_value"_s);
        runTask(box.put(u"a"_s, 1));
        Box &pages = open(u"broken_page"_s);
        std::vector<std::pair<QString, Json>> many;
        for (int i = 0; i < 400; ++i) {
            many.emplace_back(u"key%1"_s.arg(i), std::string(200, 'v'));
        }
        runTask(pages.putAll(std::move(many)));
        Box &deep = open(u"deep_value"_s);
        runTask(deep.put(u"a"_s, 1));
        reopen();
    }
    {
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(m_dir.filePath(u"broken_value.sqlite"_s)).constData(), &db);
        sqlite3_exec(db, "UPDATE entries SET value = '{broken'", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        // Valid JSON nested 100,000 levels: copying it once read would overflow the stack.
        const std::string nested = std::string(100000, '[') + std::string(100000, ']');
        sqlite3 *db = nullptr;
        sqlite3_open(QFile::encodeName(m_dir.filePath(u"deep_value.sqlite"_s)).constData(), &db);
        sqlite3_stmt *update = nullptr;
        sqlite3_prepare_v2(db, "UPDATE entries SET value = ?1", -1, &update, nullptr);
        sqlite3_bind_text(update, 1, nested.data(), int(nested.size()), SQLITE_STATIC);
        ASSERT_EQ(sqlite3_step(update), SQLITE_DONE);
        sqlite3_finalize(update);
        sqlite3_close(db);
    }
    {
        QFile file(m_dir.filePath(u"broken_page.sqlite"_s));
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_GT(file.size(), 3 * 4096);
        file.seek(2 * 4096);
        file.write(QByteArray(4096, '\x5a'));
    }
    {
        QFile file(m_dir.filePath(u"garbage.sqlite"_s));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray("this was never a database, only some text that happens to sit here\n").repeated(20));
    }

    // A file is refused when opening meets the damage, or else by the check of the whole file that follows
    // the opening: then every write fails and the box says so. Either way the file stays as it was.
    QSignalSpy reported(m_store.get(), &BoxStore::boxDamaged);
    QStringList openedDamaged;
    std::map<QString, QByteArray> contents;
    for (const QString &name : { u"broken_value"_s, u"broken_page"_s, u"garbage"_s, u"deep_value"_s }) {
        QFile file(m_dir.filePath(name + u".sqlite"_s));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QByteArray before = file.readAll();
        contents[name] = before;
        file.close();
        const auto expectDamaged = [&name](const StorageError &error) {
            EXPECT_TRUE(error.message().contains(u"damaged"_s)) << error.message().toStdString();
            EXPECT_TRUE(error.message().contains(name)) << error.message().toStdString();
        };
        Box *box = nullptr;
        try {
            box = runTask(m_store->openBox(name));
        } catch (const StorageError &error) {
            expectDamaged(error);
            EXPECT_FALSE(m_store->isBoxOpen(name));
        }
        if (box) {
            openedDamaged << name;
            EXPECT_EQ(box->get(u"a"_s), std::nullopt) << name.toStdString(); // an unreadable value is absent
            try {
                runTask(box->put(u"a"_s, 2));
                ADD_FAILURE() << name.toStdString() << " took a write";
            } catch (const StorageError &error) {
                expectDamaged(error);
            }
            ASSERT_TRUE(box->damage().has_value()) << name.toStdString();
            EXPECT_TRUE(box->damage()->contains(name));
            EXPECT_NE(box->get(u"a"_s), Json(2)); // the failed write left memory as the disk is
            EXPECT_THROW(runTask(box->remove(u"a"_s)), StorageError);
        }
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before) << name.toStdString();
        file.close();
    }
    EXPECT_FALSE(openedDamaged.contains(u"garbage"_s));
    QStringList reportedNames;
    for (const auto &arguments : reported) {
        reportedNames << arguments.at(0).toString();
    }
    EXPECT_EQ(reportedNames, openedDamaged);
    runTask(m_store->close()); // closing writes nothing into them either
    for (const auto &[name, before] : contents) {
        QFile file(m_dir.filePath(name + u".sqlite"_s));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), before) << name.toStdString();
    }
}

// Opening reads the texts only; the check of a large sound file finds nothing, and writes go through.
TEST_F(BoxStoreTest, ASoundFileIsCheckedAfterOpeningAndTakesWrites)
{
    {
        Box &box = open(u"nodes_cache"_s);
        Json list = Json::array();
        for (int i = 0; i < 3000; ++i) {
            list.push_back(Json { { "id", i }, { "link", std::string(150, 'x') } });
        }
        runTask(box.put(u"nodes"_s, list));
        runTask(box.put(u"small"_s, Json::array({ 1, 2.5, "x" })));
        reopen();
    }
    Box &box = open(u"nodes_cache"_s);
    QSignalSpy damaged(&box, &Box::damaged);
    const SharedText text = box.shareText(u"nodes"_s);
    ASSERT_TRUE(text);
    const Json nodes = Box::parseText(*text.text());
    ASSERT_EQ(nodes.size(), 3000u);
    EXPECT_EQ(nodes[2999]["id"], Json(2999));
    EXPECT_EQ(*box.share(u"nodes"_s), nodes);
    EXPECT_EQ(box.get(u"small"_s), Json::array({ 1, 2.5, "x" }));
    runTask(box.put(u"small"_s, 3));
    EXPECT_FALSE(box.damage().has_value());
    EXPECT_TRUE(damaged.isEmpty());
    // A text shared before a write stays as it was.
    runTask(box.put(u"nodes"_s, Json::array()));
    EXPECT_EQ(Box::parseText(*text.text()).size(), 3000u);
    EXPECT_EQ(box.get(u"nodes"_s), Json::array());
}

// Deferred values are read after the opening: reads and writes made meanwhile see the stored value, and
// a write made before the reading ended wins over it.
TEST_F(BoxStoreTest, DeferredValuesAreReadAfterOpeningAndWritesWinOverThem)
{
    Json list = Json::array();
    for (int i = 0; i < 2000; ++i) {
        list.push_back(Json { { "id", i }, { "link", std::string(100, 'x') } });
    }
    {
        Box &box = open(u"nodes_cache"_s);
        runTask(box.putAll({ { u"nodes"_s, list }, { u"node_order"_s, Json::array({ 3, 1 }) } }));
        reopen();
    }
    const QStringList deferred { u"nodes"_s, u"absent"_s };
    {
        Box *box = runTask(m_store->openBox(u"nodes_cache"_s, deferred));
        EXPECT_EQ(box->keys(), (QStringList { u"node_order"_s, u"nodes"_s }));
        EXPECT_TRUE(box->contains(u"nodes"_s));
        EXPECT_FALSE(box->contains(u"absent"_s));
        EXPECT_EQ(box->get(u"nodes"_s), list); // waits for the reading when it is still going on
        runTask(box->whenLoaded());
        EXPECT_FALSE(box->isLoading());
        EXPECT_EQ(box->get(u"node_order"_s), Json::array({ 3, 1 }));
        reopen();
    }
    {
        Box *box = runTask(m_store->openBox(u"nodes_cache"_s, deferred));
        QSignalSpy changed(box, &Box::changed);
        auto write = box->put(u"nodes"_s, Json::array({ 7 }));
        runTask(box->whenLoaded());
        EXPECT_EQ(box->get(u"nodes"_s), Json::array({ 7 }));
        runTask(std::move(write));
        EXPECT_EQ(changed.count(), 1);
        reopen();
    }
    Box &box = open(u"nodes_cache"_s);
    EXPECT_EQ(box.get(u"nodes"_s), Json::array({ 7 }));
}

TEST_F(BoxStoreTest, AWaitForDeferredValuesEndsWhenTheirReadingFinishedFirst)
{
    {
        Box &box = open(u"nodes_cache"_s);
        runTask(box.put(u"nodes"_s, Json::array({ 1, 2 })));
        reopen();
    }
    // The event loop held up while both threads finish: the reading ends before the opening is taken in.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        auto opening = m_store->openBox(u"nodes_cache"_s, QStringList { u"nodes"_s });
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Box *box = runTask(std::move(opening));
        auto loaded = box->whenLoaded();
        bool done = false;
        auto watch = [](QCoro::Task<> task, bool &flag) -> QCoro::Task<> {
            co_await std::move(task);
            flag = true;
        }(std::move(loaded), done);
        ASSERT_TRUE(test::spinUntil([&] { return done; }, std::chrono::seconds(10)));
        const SharedText text = box->shareText(u"nodes"_s);
        EXPECT_EQ(text ? *text.text() : std::string(), "[1,2]");
        reopen();
    }
}

// A large value is held compressed once its write is on disk, and as the file is read again (at the opening,
// or soon after a read after it), and every read gives back the very value that was put.
TEST_F(BoxStoreTest, ALargeValueIsHeldCompressedAndReadsBackExactly)
{
    const Json list = test::nodeList(1000);
    const std::string text = list.dump();
    ASSERT_GE(text.size(), 4 * SharedText::kCompressedFrom);
    const Json small = Json::array({ 1, 2.5, "x" });
    const auto expectExact = [&](const Box &box) {
        const std::optional<Json> got = box.get(u"nodes"_s);
        ASSERT_TRUE(got.has_value());
        EXPECT_TRUE(sameTyped(*got, list));
        const std::shared_ptr<const Json> shared = box.share(u"nodes"_s);
        ASSERT_TRUE(shared);
        EXPECT_TRUE(sameTyped(*shared, list));
        const SharedText stored = box.shareText(u"nodes"_s);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored.size(), text.size());
        EXPECT_EQ(*stored.text(), text);
        EXPECT_EQ(box.get(u"small"_s), small);
        EXPECT_FALSE(box.shareText(u"small"_s).isCompressed());
    };
    const auto expectCompressed = [&](const Box &box) {
        const SharedText stored = box.shareText(u"nodes"_s);
        EXPECT_TRUE(stored.isCompressed());
        EXPECT_LT(stored.heldBytes(), text.size() / 2);
    };
    {
        Box &box = open(u"nodes_cache"_s);
        runTask(box.put(u"small"_s, small));
        auto write = box.put(u"nodes"_s, list);
        expectExact(box); // before the write is on disk
        runTask(std::move(write));
        expectCompressed(box);
        expectExact(box);
        reopen();
    }
    {
        SCOPED_TRACE("read at the opening");
        Box &box = open(u"nodes_cache"_s);
        expectCompressed(box);
        expectExact(box);
        reopen();
    }
    SCOPED_TRACE("read after the opening");
    Box *box = runTask(m_store->openBox(u"nodes_cache"_s, { u"nodes"_s }));
    QSignalSpy compacted(box, &Box::compacted);
    runTask(box->whenLoaded());
    expectExact(*box);
    ASSERT_TRUE(test::spinUntil([&] { return compacted.count() == 1; }));
    EXPECT_EQ(compacted.at(0).at(0).toString(), u"nodes"_s);
    expectCompressed(*box);
    expectExact(*box);
}

// A value read after the opening is compressed later; a write that came in meanwhile is never overtaken by it,
// in memory or in what a failed write after it falls back to.
TEST_F(BoxStoreTest, TheCompressionOfAValueReadAfterTheOpeningNeverOvertakesAWrite)
{
    const Json list = test::nodeList(800, 1);
    const Json written = test::nodeList(800, 2);
    {
        Box &box = open(u"nodes_cache"_s);
        runTask(box.put(u"nodes"_s, list));
        reopen();
    }
    Box *box = runTask(m_store->openBox(u"nodes_cache"_s, { u"nodes"_s }));
    runTask(box->whenLoaded());
    QSignalSpy compacted(box, &Box::compacted);
    {
        // The write fails, so memory falls back to what the disk holds: the list read, compressed or not.
        ForeignWriteLock lock(box->path());
        ASSERT_TRUE(lock.locked());
        auto write = box->put(u"nodes"_s, written);
        EXPECT_THROW(runTask(std::move(write)), StorageError);
    }
    EXPECT_EQ(*box->shareText(u"nodes"_s).text(), list.dump());
    runTask(box->put(u"nodes"_s, written));
    // Whatever came first, the compression of the value read or the write, memory holds the write's value.
    ASSERT_TRUE(test::spinUntil([&] { return box->shareText(u"nodes"_s).isCompressed(); }));
    EXPECT_LE(compacted.count(), 1);
    EXPECT_EQ(*box->shareText(u"nodes"_s).text(), written.dump());
    EXPECT_EQ(box->get(u"nodes"_s), written);
}

// The step of a write on the store's thread compresses its value; memory takes that only while it still
// holds the write's own value, so a later write is never overtaken, and the swap is no change.
TEST_F(BoxStoreTest, TheLastWriteOfALargeValueWinsOverTheCompressionOfAnEarlierOne)
{
    Box &box = open(u"nodes_cache"_s);
    const Json first = test::nodeList(800, 1);
    const Json second = test::nodeList(800, 2);
    QSignalSpy changed(&box, &Box::changed);

    auto writeFirst = box.put(u"nodes"_s, first);
    auto writeSecond = box.put(u"nodes"_s, second);
    runTask(std::move(writeFirst));
    EXPECT_EQ(*box.shareText(u"nodes"_s).text(), second.dump());
    runTask(std::move(writeSecond));
    EXPECT_TRUE(box.shareText(u"nodes"_s).isCompressed());
    EXPECT_EQ(box.get(u"nodes"_s), second);

    auto writeLarge = box.put(u"nodes"_s, first);
    auto writeSmall = box.put(u"nodes"_s, Json::array({ 7 }));
    runTask(std::move(writeLarge));
    runTask(std::move(writeSmall));
    EXPECT_EQ(box.get(u"nodes"_s), Json::array({ 7 }));
    EXPECT_EQ(changed.count(), 4);

    reopen();
    EXPECT_EQ(open(u"nodes_cache"_s).get(u"nodes"_s), Json::array({ 7 }));
}

TEST_F(BoxStoreTest, APutOverACompressedValueSignalsOnlyARealChange)
{
    Box &box = open(u"nodes_cache"_s);
    Json list = test::nodeList(800);
    runTask(box.put(u"nodes"_s, list));
    ASSERT_TRUE(box.shareText(u"nodes"_s).isCompressed());
    QSignalSpy changed(&box, &Box::changed);

    runTask(box.put(u"nodes"_s, list));
    EXPECT_EQ(changed.count(), 0);
    {
        // Compared with the text a reader holds.
        const std::shared_ptr<const std::string> held = box.shareText(u"nodes"_s).text();
        runTask(box.put(u"nodes"_s, list));
        EXPECT_EQ(changed.count(), 0);
    }
    // The same length, one character apart near the end.
    ASSERT_EQ(list.back()["name"], Json("JP 99"));
    list.back()["name"] = "JP 98";
    runTask(box.put(u"nodes"_s, list));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(box.get(u"nodes"_s), list);
}

TEST_F(BoxStoreTest, AFailedWriteOfALargeValueFallsBackToTheCompressedOneOnDisk)
{
    Box &box = open(u"nodes_cache"_s);
    const Json stored = test::nodeList(800, 1);
    runTask(box.put(u"nodes"_s, stored));
    QSignalSpy changed(&box, &Box::changed);
    {
        ForeignWriteLock lock(box.path());
        ASSERT_TRUE(lock.locked());
        auto write = box.put(u"nodes"_s, test::nodeList(800, 2));
        EXPECT_NE(box.get(u"nodes"_s), stored);
        EXPECT_THROW(runTask(std::move(write)), StorageError);
    }
    EXPECT_EQ(changed.count(), 2); // the write and its fall-back
    const SharedText held = box.shareText(u"nodes"_s);
    EXPECT_TRUE(held.isCompressed());
    EXPECT_EQ(*held.text(), stored.dump());

    // A write that reached the disk while a later one was queued is what that one falls back to. The store's
    // thread is held up by another box's locked file meanwhile, so the file of this one is locked in between.
    Box &other = open(u"other"_s);
    const Json written = test::nodeList(800, 3);
    {
        ForeignWriteLock holdUp(other.path());
        ASSERT_TRUE(holdUp.locked());
        auto first = box.put(u"nodes"_s, written);
        auto blocked = other.put(u"k"_s, 1);
        auto last = box.put(u"nodes"_s, test::nodeList(800, 4));
        runTask(std::move(first));
        ForeignWriteLock lock(box.path());
        ASSERT_TRUE(lock.locked());
        EXPECT_THROW(runTask(std::move(blocked)), StorageError);
        EXPECT_THROW(runTask(std::move(last)), StorageError);
    }
    const SharedText fallenBack = box.shareText(u"nodes"_s);
    EXPECT_TRUE(fallenBack.isCompressed());
    EXPECT_EQ(*fallenBack.text(), written.dump());

    reopen();
    EXPECT_EQ(open(u"nodes_cache"_s).get(u"nodes"_s), written);
}

// The file as another program sees it: what a query over it yields, row by row, each row's columns joined by "|".
std::vector<std::string> rowsOf(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    std::vector<std::string> rows;
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            std::string row;
            for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                const auto *bytes = static_cast<const char *>(sqlite3_column_blob(statement, column));
                row += (column ? "|" : "")
                    + std::string(bytes ? bytes : "", std::size_t(sqlite3_column_bytes(statement, column)));
            }
            rows.push_back(std::move(row));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

void execOn(const QString &path, const char *sql)
{
    sqlite3 *db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    char *error = nullptr;
    const int code = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    EXPECT_EQ(code, SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

std::set<std::string> sliceDigests(const QString &path)
{
    const std::vector<std::string> rows = rowsOf(path, "SELECT digest FROM slices WHERE key = 'nodes'");
    return std::set<std::string>(rows.begin(), rows.end());
}

std::size_t countNotIn(const std::set<std::string> &these, const std::set<std::string> &those)
{
    return std::size_t(
        std::count_if(these.begin(), these.end(), [&those](const std::string &d) { return !those.count(d); }));
}

// One node changed, added or taken out of a large list rewrites the slice it is in (and at most the one beside it,
// when the change moves where a slice ends); every other slice on disk stays as it was.
TEST_F(BoxStoreTest, AChangeOfOneItemOfALargeListRewritesOnlyItsSlice)
{
    Box &box = open(u"nodes_cache"_s);
    Json list = test::nodeList(3000);
    runTask(box.put(u"nodes"_s, list));
    std::set<std::string> before = sliceDigests(box.path());
    ASSERT_GT(before.size(), 20u);
    EXPECT_TRUE(rowsOf(box.path(), "SELECT key FROM entries WHERE key = 'nodes'").empty());

    struct Step {
        const char *name;
        std::function<void(Json &)> change;
    };
    const std::vector<Step> steps = {
        { "renamed", [](Json &nodes) { nodes[1500]["name"] = "Renamed"; } },
        { "added", [](Json &nodes) { nodes.insert(nodes.begin() + 700, test::nodeList(1, 9)[0]); } },
        { "taken out", [](Json &nodes) { nodes.erase(nodes.begin() + 2200); } },
        { "added at the end", [](Json &nodes) { nodes.push_back(test::nodeList(1, 5)[0]); } },
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        step.change(list);
        runTask(box.put(u"nodes"_s, list));
        const std::set<std::string> after = sliceDigests(box.path());
        EXPECT_GE(countNotIn(after, before), 1u);
        EXPECT_LE(countNotIn(after, before), 2u);
        EXPECT_LE(countNotIn(before, after), 2u);
        before = after;
    }
    reopen();
    Box &again = open(u"nodes_cache"_s);
    EXPECT_EQ(again.get(u"nodes"_s), list);
    EXPECT_EQ(*again.shareText(u"nodes"_s).text(), list.dump());
}

// A store written before lists were sliced reads as it is, also when its list is read after the opening, and its
// list moves to slices at its first write, which takes the whole value out of the old table.
TEST_F(BoxStoreTest, AListKeptWholeByAnEarlierVersionReadsAndMovesToSlicesAtItsFirstWrite)
{
    const QString path = QDir(m_dir.path()).filePath(u"nodes_cache.sqlite"_s);
    const Json list = test::nodeList(1000);
    const std::string insert
        = "CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
          "INSERT INTO entries VALUES ('last_fetched_at', '\"2024-01-01T00:00:00Z\"');"
          "INSERT INTO entries VALUES ('nodes', '"
        + list.dump() + "');";
    execOn(path, insert.c_str());

    for (const QStringList &deferred : { QStringList(), QStringList { u"nodes"_s } }) {
        Box &box = *runTask(m_store->openBox(u"nodes_cache"_s, deferred));
        runTask(box.whenLoaded());
        EXPECT_EQ(box.get(u"nodes"_s), list);
        EXPECT_EQ(box.get(u"last_fetched_at"_s), Json("2024-01-01T00:00:00Z"));
        EXPECT_FALSE(box.damage());
        reopen();
    }
    EXPECT_TRUE(rowsOf(path, "SELECT key FROM sliced").empty());

    Box &box = open(u"nodes_cache"_s);
    Json changed = list;
    changed[10]["name"] = "Renamed";
    runTask(box.put(u"nodes"_s, changed));
    EXPECT_EQ(rowsOf(path, "SELECT key FROM entries"), std::vector<std::string> { "last_fetched_at" });
    EXPECT_EQ(rowsOf(path, "SELECT key FROM sliced"), std::vector<std::string> { "nodes" });
    for (const QStringList &deferred : { QStringList(), QStringList { u"nodes"_s } }) {
        reopen();
        Box &again = *runTask(m_store->openBox(u"nodes_cache"_s, deferred));
        runTask(again.whenLoaded());
        EXPECT_EQ(again.get(u"nodes"_s), changed);
        EXPECT_EQ(again.get(u"last_fetched_at"_s), Json("2024-01-01T00:00:00Z"));
    }
    // A list that shrinks below a slice's worth is kept whole again, and its slices go.
    runTask(m_store->box(u"nodes_cache"_s)->put(u"nodes"_s, test::nodeList(2)));
    EXPECT_TRUE(rowsOf(path, "SELECT key FROM sliced").empty());
    EXPECT_TRUE(rowsOf(path, "SELECT key FROM slices").empty());
    reopen();
    EXPECT_EQ(open(u"nodes_cache"_s).get(u"nodes"_s), test::nodeList(2));
}

// A write cut short after some of its slices were written (here the file refuses the list of slices, as a full disk
// would) leaves the old list whole on disk and in memory, the old layout's included, with no slice of the cut write
// left behind.
TEST_F(BoxStoreTest, AWriteOfALargeListCutShortLeavesTheOldListWhole)
{
    const QString path = QDir(m_dir.path()).filePath(u"nodes_cache.sqlite"_s);
    const Json whole = test::nodeList(1000, 1);
    const std::string insert
        = "CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) WITHOUT ROWID;"
          "INSERT INTO entries VALUES ('nodes', '"
        + whole.dump() + "');";
    execOn(path, insert.c_str());
    const char *cut = "CREATE TRIGGER cut BEFORE INSERT ON sliced BEGIN SELECT RAISE(ABORT, 'cut short'); END;";

    Box *box = &open(u"nodes_cache"_s);
    runTask(box->flush()); // the file's check is over before the trigger goes in
    execOn(path, cut);
    Json changed = whole;
    changed[500]["name"] = "Renamed";
    EXPECT_THROW(runTask(box->put(u"nodes"_s, changed)), StorageError);
    EXPECT_EQ(box->get(u"nodes"_s), whole);
    EXPECT_TRUE(rowsOf(path, "SELECT key FROM slices").empty());

    execOn(path, "DROP TRIGGER cut;");
    runTask(box->put(u"nodes"_s, changed));
    const std::set<std::string> written = sliceDigests(path);
    execOn(path, cut);
    Json later = changed;
    later[100]["name"] = "Later";
    later.push_back(test::nodeList(1, 3)[0]);
    QSignalSpy reverted(box, &Box::changed);
    EXPECT_THROW(runTask(box->put(u"nodes"_s, later)), StorageError);
    EXPECT_EQ(reverted.count(), 2); // the write and its fall-back
    EXPECT_EQ(box->get(u"nodes"_s), changed);
    EXPECT_EQ(sliceDigests(path), written);

    execOn(path, "DROP TRIGGER cut;");
    reopen();
    box = &open(u"nodes_cache"_s);
    EXPECT_EQ(box->get(u"nodes"_s), changed);
    runTask(box->flush());
    EXPECT_FALSE(box->damage());
}

// A slice gone from the file, or changed in place, is damage: the opening or the check says so and the file is left.
TEST_F(BoxStoreTest, AListWithASliceMissingOrChangedIsDamage)
{
    const QString path = QDir(m_dir.path()).filePath(u"nodes_cache.sqlite"_s);
    runTask(open(u"nodes_cache"_s).put(u"nodes"_s, test::nodeList(1000)));
    reopen();
    execOn(path,
        "UPDATE slices SET value = replace(value, 'JP 1', 'JP 2') WHERE rowid = (SELECT min(rowid) FROM slices);");
    Box &box = open(u"nodes_cache"_s);
    QSignalSpy damaged(&box, &Box::damaged);
    ASSERT_TRUE(damaged.wait(10'000) || box.damage());
    EXPECT_TRUE(box.damage()->contains(u"digest"_s)) << box.damage()->toStdString();
    reopen();

    execOn(path, "DELETE FROM slices WHERE rowid = (SELECT max(rowid) FROM slices);");
    const std::vector<std::string> left = rowsOf(path, "SELECT digest FROM slices");
    EXPECT_THROW(open(u"nodes_cache"_s), StorageError);
    EXPECT_EQ(rowsOf(path, "SELECT digest FROM slices"), left);
}

// A list prepared from its items' texts is the list a put of it stores, and the items of a stored text are found
// whatever their texts hold (commas, brackets, quotes and backslashes within texts, nesting).
TEST_F(BoxStoreTest, AListPreparedFromItsItemTextsIsTheListItselfAndItsItemsAreFoundAgain)
{
    Json list = test::nodeList(400);
    list.push_back(Json { { "name", "a, \"b\"] {c}" }, { "inner", Json::array({ 1, Json::array({ 2 }), "]" }) } });
    list.push_back(Json::array({ "x,y", Json::object() }));
    list.push_back(Json { { "path", "c:\\" }, { "quoted", "\\\"],\\\\" }, { "after", "\\\\\"" } });
    list.push_back(7);
    const std::string text = list.dump();
    const std::optional<std::vector<std::string_view>> items = Box::listItems(text);
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(std::string(items->at(i)), Box::itemText(list[i], u"nodes"_s));
    }
    const Box::Prepared prepared = Box::prepareList(u"nodes"_s, *items);
    EXPECT_EQ(*prepared.text, text);

    Box &box = open(u"nodes_cache"_s);
    runTask(box.putAllPrepared({ prepared }));
    // The slices' digests come with the prepared list: each slice is filed under its own.
    const auto checkSlices = [](const QString &path) {
        const std::vector<std::string> slices = rowsOf(path, "SELECT digest, value FROM slices");
        ASSERT_GT(slices.size(), 1u);
        for (const std::string &slice : slices) {
            const SharedText::Digest digest = SharedText::digestOf(std::string_view(slice).substr(33));
            EXPECT_EQ(slice.substr(0, 32), std::string(reinterpret_cast<const char *>(digest.data()), digest.size()));
        }
    };
    checkSlices(box.path());
    reopen();
    EXPECT_EQ(open(u"nodes_cache"_s).get(u"nodes"_s), list);

    // A list with one item changed, written after the first, shares the first's other slices in memory and still
    // reads as itself there and on disk.
    Box &again = open(u"nodes_cache"_s);
    runTask(again.putAllPrepared({ Box::prepareList(u"nodes"_s, *items) }));
    Json changed = list;
    changed[7]["name"] = "changed";
    std::vector<std::string> changedTexts;
    for (const Json &item : changed) {
        changedTexts.push_back(Box::itemText(item, u"nodes"_s));
    }
    runTask(again.putAllPrepared(
        { Box::prepareList(u"nodes"_s, std::vector<std::string_view>(changedTexts.begin(), changedTexts.end())) }));
    checkSlices(again.path());
    EXPECT_TRUE(again.get(u"nodes"_s) == changed);
    reopen();
    EXPECT_EQ(open(u"nodes_cache"_s).get(u"nodes"_s), changed);

    EXPECT_EQ(Box::listItems("[]"), std::vector<std::string_view>());
    for (const char *notAList : { "", "{}", "[1, 2]", "[1,2", "[1,,2]", "[1]]", "[\"a]", "[\"a\\\"]", "[\"a\\\\\\\"]" }) {
        EXPECT_FALSE(Box::listItems(notAList)) << notAList;
    }
}

// A list made along an earlier one, its unchanged items taken from that one's text, is the very list a fresh
// preparation gives, slice digests included (those it takes over and those it hashes), and reads back after a
// restart: for a change within, an item added first, the last item taken out, every second one taken out (no item
// keeps its neighbour) and two stretches swapped.
TEST_F(BoxStoreTest, AListPreparedAlongAnEarlierOneIsTheListAFreshPreparationGives)
{
    const Json list = test::nodeList(1500);
    const Box::Prepared earlier = Box::prepare(u"nodes"_s, list);
    ASSERT_TRUE(earlier.cuts && earlier.sliceDigests && earlier.items);
    ASSERT_GT(earlier.sliceDigests->size(), 10u);
    const std::string_view earlierText = *earlier.text;
    const auto itemOf
        = [&](std::size_t i) { return earlierText.substr((*earlier.items)[i].first, (*earlier.items)[i].second); };
    const std::string renamed = Box::itemText(Json { { "id", -1 }, { "name", "renamed" } }, u"nodes"_s);
    struct Edit {
        const char *what;
        std::function<std::vector<std::string_view>()> items;
    };
    const std::vector<Edit> edits {
        { "one changed within",
            [&] {
                std::vector<std::string_view> items;
                for (std::size_t i = 0; i < list.size(); ++i) {
                    items.push_back(i == 700 ? std::string_view(renamed) : itemOf(i));
                }
                return items;
            } },
        { "one added first",
            [&] {
                std::vector<std::string_view> items { renamed };
                for (std::size_t i = 0; i < list.size(); ++i) {
                    items.push_back(itemOf(i));
                }
                return items;
            } },
        { "the last taken out",
            [&] {
                std::vector<std::string_view> items;
                for (std::size_t i = 0; i + 1 < list.size(); ++i) {
                    items.push_back(itemOf(i));
                }
                return items;
            } },
        { "every second taken out",
            [&] {
                std::vector<std::string_view> items;
                for (std::size_t i = 0; i < list.size(); i += 2) {
                    items.push_back(itemOf(i));
                }
                return items;
            } },
        { "two stretches swapped",
            [&] {
                std::vector<std::string_view> items;
                for (std::size_t i = 750; i < list.size(); ++i) {
                    items.push_back(itemOf(i));
                }
                for (std::size_t i = 0; i < 750; ++i) {
                    items.push_back(itemOf(i));
                }
                return items;
            } },
    };
    for (const Edit &edit : edits) {
        SCOPED_TRACE(edit.what);
        const std::vector<std::string_view> items = edit.items();
        const Box::Prepared fresh = Box::prepareList(u"nodes"_s, items);
        const Box::Prepared along
            = Box::prepareList(u"nodes"_s, items, Box::SlicedText { earlierText, earlier.cuts, earlier.sliceDigests });
        EXPECT_EQ(*along.text, *fresh.text);
        ASSERT_TRUE(along.cuts && fresh.cuts && along.sliceDigests && fresh.sliceDigests);
        EXPECT_EQ(*along.cuts, *fresh.cuts);
        EXPECT_EQ(*along.sliceDigests, *fresh.sliceDigests);
        EXPECT_TRUE(along.held.sameText(fresh.held));

        Box &box = open(u"nodes_cache"_s);
        runTask(box.putAllPrepared({ earlier }));
        runTask(box.putAllPrepared({ along }));
        reopen();
        const std::optional<Json> read = open(u"nodes_cache"_s).get(u"nodes"_s);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->dump(), *fresh.text);
    }

    // The slices left alone take the earlier digests as they are (marked here, so they show) instead of a hashing.
    auto marked = std::make_shared<std::vector<SharedText::Digest>>(*earlier.sliceDigests);
    for (SharedText::Digest &digest : *marked) {
        digest[0] ^= 1;
    }
    const Box::Prepared taking
        = Box::prepareList(u"nodes"_s, edits[0].items(), Box::SlicedText { earlierText, earlier.cuts, marked });
    ASSERT_TRUE(taking.sliceDigests);
    const auto takenOver = std::count_if(
        taking.sliceDigests->begin(), taking.sliceDigests->end(), [&](const SharedText::Digest &digest) {
            return std::find(marked->begin(), marked->end(), digest) != marked->end();
        });
    EXPECT_GE(std::size_t(takenOver) + 2, marked->size());
}

TEST_F(BoxStoreTest, CloseWritesWhatWasQueuedThenRefusesWrites)
{
    Box &box = open(u"settings"_s);
    auto queued = box.put(u"late"_s, "written"); // not awaited before close
    runTask(m_store->close());
    EXPECT_TRUE(queued.isReady());

    EXPECT_FALSE(box.isOpen());
    EXPECT_FALSE(m_store->isBoxOpen(u"settings"_s));
    EXPECT_THROW(m_store->box(u"settings"_s), StateError);
    EXPECT_THROW(runTask(box.put(u"after"_s, 1)), StateError);
    EXPECT_THROW(runTask(box.remove(u"late"_s)), StateError);
    EXPECT_THROW(runTask(m_store->openBox(u"other"_s)), StateError);
    runTask(box.flush());
    EXPECT_EQ(box.get(u"late"_s), Json("written")); // reads answer the last content
    runTask(m_store->close()); // twice is fine

    m_store = std::make_unique<BoxStore>(m_dir.path());
    EXPECT_EQ(open(u"settings"_s).get(u"late"_s), Json("written"));
}

// The app's ordered shutdown closes the store and nothing after it may wait for its threads (the process's
// static destructors cannot: on Windows those threads are already gone then).
TEST(BoxStoreThreads, CloseEndsTheStoresThreads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    BoxStore store(dir.path());
    Box *settings = runTask(store.openBox(u"settings"_s));
    Box *deferred = runTask(store.openBox(u"nodes_cache"_s, { u"nodes"_s }));
    auto queued = settings->put(u"late"_s, 1); // not awaited before close
    deferred->put(u"nodes"_s, Json::array({ 1 }));
    // N.B. counted while open, not before: opening may start threads of the libraries below (wine's among them).
    const int open = threadCount();
    ASSERT_GT(open, 2);
    runTask(store.close());
    EXPECT_TRUE(queued.isReady());
    // At least: a thread of the libraries below may end with them too (wine's thread pool does).
    EXPECT_GE(open - threadCount(), 2) << "the worker and the checker end with the closing";
}

TEST_F(BoxStoreTest, FlushWaitsForEveryQueuedWrite)
{
    Box &box = open(u"settings"_s);
    std::vector<QCoro::Task<>> writes;
    for (int i = 0; i < 20; ++i) {
        writes.push_back(box.put(u"k%1"_s.arg(i % 3), i));
    }
    runTask(box.flush());
    for (const auto &write : writes) {
        EXPECT_TRUE(write.isReady());
    }
    EXPECT_EQ(box.get(u"k1"_s), Json(19));
}

TEST(LocalStore, IsAnErrorUntilSetAndFeedsTheProviders)
{
    setLocalStore(nullptr);
    try {
        localStore();
        ADD_FAILURE() << "no error";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), u"Local store is not initialized"_s);
    }

    QTemporaryDir dir;
    auto store = std::make_shared<BoxStore>(dir.path());
    setLocalStore(store);
    EXPECT_EQ(&localStore(), store.get());
    {
        ProviderContainer container;
        EXPECT_THROW(container.read(appStorageProvider), StateError); // "settings" not open yet
    }
    Box *settings = runTask(store->openBox(u"settings"_s));
    {
        ProviderContainer container;
        EXPECT_EQ(&container.read(appStorageProvider)->box(), settings);
    }
    runTask(store->close());
    // Setting it does not keep it: the one who set it owns it.
    store.reset();
    EXPECT_THROW(localStore(), StateError);
    setLocalStore(nullptr);
}

TEST_F(BoxStoreTest, AnEmptyFileIsLoggedAsReplacedAndTakesWrites)
{
    QFile empty(m_dir.filePath(u"settings.sqlite"_s));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();
    QSignalSpy notices(m_store.get(), &BoxStore::boxNotice);
    Box &box = open(u"settings"_s);
    ASSERT_EQ(notices.count(), 1);
    EXPECT_TRUE(notices.at(0).at(1).toString().contains(u"was empty"_s))
        << notices.at(0).at(1).toString().toStdString();
    runTask(box.put(u"a"_s, 1));
    reopen();
    QSignalSpy again(m_store.get(), &BoxStore::boxNotice);
    EXPECT_EQ(open(u"settings"_s).get(u"a"_s), Json(1));
    EXPECT_EQ(again.count(), 0) << "a store with content is no longer empty";
}

#ifndef _WIN32
// File modes, another user and a mount namespace of its own: POSIX systems only.

// The steps below run in a child process, as another user when the tests run as root (root writes whatever the
// modes say, so only another user meets them).
constexpr uid_t kStoreUser = 65534;

// Leaves the box as a run of the app that was killed while its files were read-only: the store and SQLite's log
// and shared-memory files beside it, all 0400.
TEST(BoxStoreChild, DISABLED_LeaveAReadOnlyStoreBehind)
{
    const QByteArray path = QFile::encodeName(qEnvironmentVariable("VESK_BOX_CHILD_DIR") + u"/settings.sqlite"_s);
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(path.constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                  "PRAGMA journal_mode=WAL; CREATE TABLE entries (key TEXT PRIMARY KEY NOT NULL, value TEXT NOT NULL) "
                  "WITHOUT ROWID; INSERT INTO entries VALUES ('a', '1')",
                  nullptr, nullptr, nullptr),
        SQLITE_OK);
    for (const char *suffix : { "", "-wal", "-shm" }) {
        ASSERT_EQ(::chmod((path + suffix).constData(), 0400), 0) << suffix;
    }
    std::cout << "left" << std::endl;
    std::_Exit(0); // no clean close: the files stay as they are
}

// Opens the store, writes, reads back; prints what happened.
TEST(BoxStoreChild, DISABLED_OpenAndWrite)
{
    BoxStore store(qEnvironmentVariable("VESK_BOX_CHILD_DIR"));
    QSignalSpy notices(&store, &BoxStore::boxNotice);
    try {
        Box *box = runTask(store.openBox(u"settings"_s));
        runTask(box->put(u"b"_s, 2));
        runTask(store.close());
        BoxStore again(qEnvironmentVariable("VESK_BOX_CHILD_DIR"));
        Box *reopened = runTask(again.openBox(u"settings"_s));
        std::cout << "written a=" << reopened->get(u"a"_s).value_or(Json()).dump()
                  << " b=" << reopened->get(u"b"_s).value_or(Json()).dump() << std::endl;
        runTask(again.close());
    } catch (const StorageError &error) {
        std::cout << "refused: " << error.message().toStdString() << std::endl;
    }
    for (const auto &notice : notices) {
        std::cout << "notice: " << notice.at(1).toString().toStdString() << std::endl;
    }
}

class ReadOnlyStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        folder = m_dir.filePath(u"store"_s);
        ASSERT_TRUE(QDir().mkpath(folder));
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(QFile::encodeName(m_dir.path()).constData(), kStoreUser, kStoreUser), 0);
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), kStoreUser, kStoreUser), 0);
        }
    }

    // Runs one of the child steps above (as the store's user when root) and yields its standard output.
    QString runChild(const char *step)
    {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"VESK_BOX_CHILD_DIR"_s, folder);
        child.setProcessEnvironment(env);
        if (::geteuid() == 0) {
            child.setChildProcessModifier([] {
                if (::setgid(kStoreUser) != 0 || ::setuid(kStoreUser) != 0) {
                    ::_exit(126);
                }
            });
        }
        child.start(QCoreApplication::applicationFilePath(),
            { u"--gtest_also_run_disabled_tests"_s, u"--gtest_filter=BoxStoreChild."_s + QLatin1String(step) });
        EXPECT_TRUE(child.waitForFinished(60000));
        return QString::fromUtf8(child.readAllStandardOutput());
    }

    QString file(const char *suffix) const { return folder + u"/settings.sqlite"_s + QLatin1String(suffix); }

    QTemporaryDir m_dir;
    QString folder;
};

TEST_F(ReadOnlyStoreTest, AStoreGivenBackAfterAReadOnlySpellTakesWritesAgain)
{
    ASSERT_TRUE(runChild("DISABLED_LeaveAReadOnlyStoreBehind").contains(u"left"_s));
    ASSERT_EQ(modeOf(file("-shm")), 0400u);
    // The user gives the store file and its log back; the shared-memory file keeps its read-only mode.
    for (const char *suffix : { "", "-wal" }) {
        ASSERT_EQ(::chmod(QFile::encodeName(file(suffix)).constData(), 0600), 0);
    }
    const QString output = runChild("DISABLED_OpenAndWrite");
    EXPECT_TRUE(output.contains(u"written a=\"1\" b=2"_s) || output.contains(u"written a=1 b=2"_s))
        << output.toStdString();
    EXPECT_TRUE(output.contains(u"notice: Box \"settings\": its files were not writable"_s)) << output.toStdString();
    EXPECT_TRUE(output.contains(u"-shm\" was 400"_s)) << output.toStdString();
}

TEST_F(ReadOnlyStoreTest, AStoreThatCannotBeWrittenSaysSoAtItsOpening)
{
    // A folder the app may not write (and so no file it could make or own): the opening says why.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0500), 0);
    const QString output = runChild("DISABLED_OpenAndWrite");
    EXPECT_TRUE(output.contains(u"refused: The local store is read-only"_s)) << output.toStdString();
    ::chmod(QFile::encodeName(folder).constData(), 0700);
}

// Fills a small disk of its own (a tmpfs in a mount namespace of this process alone) with one box; prints the
// error the writes end with, or "no-mount" where this process may not mount.
TEST(BoxStoreChild, DISABLED_FillASmallDisk)
{
    const QByteArray folder = QFile::encodeName(qEnvironmentVariable("VESK_BOX_CHILD_DIR"));
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=256k") != 0) {
        std::cout << "no-mount" << std::endl;
        return;
    }
    BoxStore store(QString::fromUtf8(folder));
    Box *box = runTask(store.openBox(u"settings"_s));
    std::string filler;
    for (int i = 0; filler.size() < 8192; ++i) {
        filler += std::to_string(i * 7919 % 10007);
    }
    try {
        for (int i = 0; i < 200; ++i) {
            runTask(box->put(u"k%1"_s.arg(i), filler + std::to_string(i)));
        }
        std::cout << "never full" << std::endl;
    } catch (const StorageError &error) {
        std::cout << "refused: " << error.message().toStdString() << std::endl;
    }
    ::umount2(folder.constData(), MNT_DETACH);
}

// The same on a disk that is full before the box is even opened: SQLite meets the full disk while it makes its
// log and shared-memory files, and says "disk I/O error" for some of it.
TEST(BoxStoreChild, DISABLED_OpenOnAFullDisk)
{
    const QByteArray folder = QFile::encodeName(qEnvironmentVariable("VESK_BOX_CHILD_DIR"));
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
        || ::mount("tmpfs", folder.constData(), "tmpfs", 0, "size=128k") != 0) {
        std::cout << "no-mount" << std::endl;
        return;
    }
    {
        // A box with a value, made while there was room.
        BoxStore store(QString::fromUtf8(folder));
        runTask(runTask(store.openBox(u"settings"_s))->put(u"a"_s, 1));
        runTask(store.close());
    }
    const QString filler = QString::fromUtf8(folder) + u"/filler"_s;
    QFile file(filler);
    file.open(QIODevice::WriteOnly);
    const QByteArray block(4096, 'f');
    while (file.write(block) == block.size() && file.flush()) { }
    while (file.write("f", 1) == 1 && file.flush()) { }
    file.close();
    BoxStore store(QString::fromUtf8(folder));
    try {
        Box *box = runTask(store.openBox(u"settings"_s));
        for (int i = 0; i < 50; ++i) {
            runTask(box->put(u"k%1"_s.arg(i), std::string(2000, 'v')));
        }
        std::cout << "never full" << std::endl;
    } catch (const StorageError &error) {
        std::cout << "refused: " << error.message().toStdString() << std::endl;
    }
    try {
        runTask(store.close());
    } catch (...) { }
    ::umount2(folder.constData(), MNT_DETACH);
}

TEST(BoxStoreDisk, AFullDiskIsToldAsSuch)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a small disk needs root";
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VESK_BOX_CHILD_DIR"_s, dir.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(),
        { u"--gtest_also_run_disabled_tests"_s, u"--gtest_filter=BoxStoreChild.DISABLED_FillASmallDisk"_s });
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    if (output.contains(u"no-mount"_s)) {
        GTEST_SKIP() << "this system refuses a mount namespace";
    }
    EXPECT_TRUE(output.contains(u"refused: The disk is full, so Vesk cannot save its data"_s)) << output.toStdString();

    child.start(QCoreApplication::applicationFilePath(),
        { u"--gtest_also_run_disabled_tests"_s, u"--gtest_filter=BoxStoreChild.DISABLED_OpenOnAFullDisk"_s });
    ASSERT_TRUE(child.waitForFinished(60000));
    const QString opening = QString::fromUtf8(child.readAllStandardOutput());
    EXPECT_TRUE(opening.contains(u"refused: The disk is full, so Vesk cannot save its data"_s))
        << opening.toStdString();
}
#endif

// Something else than a regular file where a box or its log belongs: the opening says what it found, and
// leaves it as it is.
TEST_F(BoxStoreTest, AFolderOrFifoInPlaceOfABoxFileIsToldAsWhatItIs)
{
    open(u"settings"_s);
    reopen();
    struct Case {
        const char *suffix;
        bool fifo;
        const char *said;
    };
    const Case cases[] = {
        { "", false, "is a folder, not a file" },
#ifndef _WIN32
        // (Windows has no FIFO in its file system.)
        { "", true, "is a FIFO" },
        { "-wal", true, "is a FIFO (named pipe), not a file" },
#endif
        { "-shm", false, "is a folder" },
    };
    for (const Case &entry : cases) {
        const QString name = u"box%1"_s.arg(QLatin1String(entry.suffix).mid(1) + (entry.fifo ? u"fifo"_s : u"dir"_s));
        SCOPED_TRACE(name.toStdString());
        if (*entry.suffix) {
            open(name);
            reopen();
        }
        const QString path = m_dir.filePath(name + u".sqlite"_s + QLatin1String(entry.suffix));
        QFile::remove(path);
        if (entry.fifo) {
#ifndef _WIN32
            ASSERT_EQ(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
#endif
        } else {
            ASSERT_TRUE(QDir().mkdir(path));
        }
        try {
            open(name);
            ADD_FAILURE() << "the box opened";
        } catch (const StorageError &error) {
            EXPECT_TRUE(error.message().startsWith(u"A file of the local store is not a regular file"_s))
                << error.message().toStdString();
            EXPECT_TRUE(error.message().contains(u"\"%1\" %2"_s.arg(path, QLatin1String(entry.said))))
                << error.message().toStdString();
        }
#ifndef _WIN32
        struct stat info { };
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_TRUE(entry.fifo ? S_ISFIFO(info.st_mode) : S_ISDIR(info.st_mode)) << "it was replaced";
#else
        EXPECT_TRUE(QFileInfo(path).isDir()) << "it was replaced";
#endif
    }
#ifndef _WIN32
    // A symbolic link to nowhere as the box's log: told as what it is, not as a store that is not writable.
    open(u"boxwallink"_s);
    reopen();
    const QString wal = m_dir.filePath(u"boxwallink.sqlite-wal"_s);
    const QString nowhere = m_dir.filePath(u"gone/boxwallink.sqlite-wal"_s);
    QFile::remove(wal);
    ASSERT_EQ(::symlink(QFile::encodeName(nowhere).constData(), QFile::encodeName(wal).constData()), 0);
    try {
        open(u"boxwallink"_s);
        ADD_FAILURE() << "the box opened";
    } catch (const StorageError &error) {
        EXPECT_TRUE(error.message().startsWith(u"A file of the local store is not a regular file"_s))
            << error.message().toStdString();
        EXPECT_TRUE(
            error.message().contains(u"\"%1\" is a symbolic link to \"%2\", which does not exist"_s.arg(wal, nowhere)))
            << error.message().toStdString();
    }
    EXPECT_TRUE(QFileInfo(wal).isSymLink()) << "it was replaced";
#endif
    // The sound box beside them opens as before.
    EXPECT_NO_THROW(open(u"settings"_s));
}

// Run only as the child of the test below: writes, reports "ready" and waits to be killed.
TEST(BoxStoreChild, DISABLED_WriteThenWaitForKill)
{
    const QString folder = qEnvironmentVariable("VESK_BOX_CHILD_DIR");
    ASSERT_FALSE(folder.isEmpty());
    BoxStore store(folder);
    Box *box = runTask(store.openBox(u"settings"_s));
    for (const auto &[key, value] : sampleValues()) {
        runTask(box->put(key, value));
    }
    runTask(box->put(u"removed"_s, 1));
    runTask(box->remove(u"removed"_s));
    runTask(box->putAll({ { u"batch_a"_s, 1.5 }, { u"batch_b"_s, Json::array({ "x" }) } }));
    // Writes reach the disk in the order they were asked for: the last one done means all are.
    for (int i = 0; i < 199; ++i) {
        box->put(u"seq%1"_s.arg(i), i);
    }
    runTask(box->put(u"seq199"_s, 199));
    std::cout << "ready" << std::endl;
    test::spinUntil([] { return false; }, 60s);
    FAIL() << "the parent did not kill this process";
}

TEST(BoxStoreSurvival, APutWhoseTaskCompletedSurvivesAKilledProcess)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"VESK_BOX_CHILD_DIR"_s, dir.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(QCoreApplication::applicationFilePath(),
        { u"--gtest_also_run_disabled_tests"_s, u"--gtest_filter=BoxStoreChild.DISABLED_WriteThenWaitForKill"_s });
    ASSERT_TRUE(child.waitForStarted(10000));

    QByteArray output;
    // The whole line (Windows ends it with "\r\n").
    const auto saidReady = [&output] { return QByteArray(output).replace("\r\n", "\n").contains("ready\n"); };
    const bool ready = test::spinUntil(
        [&] {
            output += child.readAllStandardOutput();
            return saidReady() || child.state() == QProcess::NotRunning;
        },
        60s);
    ASSERT_TRUE(ready && saidReady())
        << output.toStdString() << child.readAllStandardError().toStdString();
    child.kill(); // SIGKILL: no clean close, no checkpoint
    ASSERT_TRUE(child.waitForFinished(10000));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    BoxStore store(dir.path());
    Box *box = runTask(store.openBox(u"settings"_s));
    expectSamples(*box);
    EXPECT_FALSE(box->contains(u"removed"_s));
    EXPECT_TRUE(sameTyped(*box->get(u"batch_a"_s), Json(1.5)));
    EXPECT_EQ(box->get(u"batch_b"_s), Json::array({ "x" }));
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(box->get(u"seq%1"_s.arg(i)), Json(i)) << i;
    }
    runTask(store.close());
}

} // namespace
} // namespace vesk
