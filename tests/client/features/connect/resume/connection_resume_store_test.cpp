/*
 * Checks how the wish to reconnect survives an update, a failed installer and a settings file
 * closed too early. Two records carry it: the session record, and an update record that is
 * consumed at the next start. Most tests put records into an in-memory box, build a store over it
 * and compare the decision and what is left in the box. When the box reports that its file is
 * closed, the records go to a recovery file beside it, and a later store moves them back. The last
 * test repeats that path over a real local store.
 */
#include "client/features/connect/resume/connection_resume_store.h"

#include "client/core/state/provider_container.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"

#include "tests/support/run_task.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace vesk {
namespace {

using test::runTask;

// A fixed present, handed to the store as its clock, so the age of a record in the table below is
// exact.
const QDateTime kNow = QDateTime(QDate(2026, 5, 10), QTime(8, 0), Qt::UTC);
const QString kVersion = u"1.2.0+57"_s;

// A settings box in memory whose file handle the test can close under it.
class MemoryBox final : public ResumeRecordBox {
public:
    explicit MemoryBox(QString path)
        : m_path(std::move(path))
    { }
    // Reading works even while closedMessage is set, so a test can check what the box still holds
    // after a refused write.
    std::optional<Json> get(const QString &key) const override
    {
        const auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional<Json>(found->second);
    }
    QCoro::Task<> put(QString key, Json value) override
    {
        failIfClosed();
        values[key] = std::move(value);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        failIfClosed();
        values.erase(key);
        co_return;
    }
    QCoro::Task<> flush() override { co_return; }
    // The store derives the recovery file's location from this path, so the path is real although
    // the values live in memory.
    std::optional<QString> filePath() const override { return m_path; }
    // Stays true even while writes fail, so a store can learn that the file is closed only from
    // the error of a write.
    bool isOpen() const override { return true; }

    std::map<QString, Json> values;
    std::optional<QString> closedMessage; // writes fail with this message while set

private:
    // Called inside the coroutines, so the error is carried by the task and reaches whoever awaits
    // it, as a failing disk write would.
    void failIfClosed() const
    {
        if (closedMessage) {
            throw FileSystemError(*closedMessage, m_path);
        }
    }
    QString m_path;
};

class ResumeStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_box = std::make_shared<MemoryBox>(m_dir.filePath(u"settings.sqlite"_s));
    }
    // Every call builds a new store over the same box and folder, which is how the tests play the
    // next start of the app: memory is lost, records and recovery file remain.
    std::shared_ptr<ConnectionResumeStore> makeStore()
    {
        ConnectionResumeStore::Options options;
        options.box = m_box;
        options.versionSource = []() -> QCoro::Task<QString> { co_return kVersion; };
        options.clock = [] { return kNow; };
        return std::make_shared<ConnectionResumeStore>(std::move(options));
    }
    std::optional<Json> record(const char *key) const { return m_box->get(QString::fromLatin1(key)); }
    // The box's file name with a suffix added, so it lies in the same temporary folder and is
    // removed with it.
    QString recoveryFile() const { return m_dir.filePath(u"settings.sqlite.connection-resume.json"_s); }

    QTemporaryDir m_dir;
    std::shared_ptr<MemoryBox> m_box;
};

Json session(const char *version, bool connected)
{
    return Json { { "version", version }, { "connected", connected } };
}

// The default source is an older version than kVersion. Rows about a failed update pass kVersion
// instead, because only a record written by the running version counts there.
Json update(const char *target, bool connected, const QDateTime &createdAt, const char *source = "1.1.0+40")
{
    return Json { { "sourceVersion", source }, { "targetVersion", target }, { "connected", connected },
        { "createdAt", createdAt.toString(Qt::ISODate).toStdString() } };
}

TEST_F(ResumeStoreTest, DecisionFromTheRecordsAndFlags)
{
    struct Case {
        const char *name;
        std::optional<Json> session;
        std::optional<Json> update;
        bool updated;
        bool resumeLegacy;
        // Empty means that the records give no decision, which differs from false, a recorded wish
        // to stay disconnected.
        std::optional<bool> expected;
        bool updateFailed = false;
    };
    // An update record is used at an age of one day and ignored at eight days or when dated 60 s
    // ahead. A target without a build number, 1.2.0, matches 1.2.0+57. When both records exist, a
    // valid update record outranks the session: an older connected session with an update that
    // says disconnected gives false.
    const std::vector<Case> cases {
        { "fresh install", std::nullopt, std::nullopt, false, false, std::nullopt },
        { "older session, connected", session("1.1.0+40", true), std::nullopt, false, false, true },
        { "same version, no update flag", session("1.2.0+57", true), std::nullopt, false, false, std::nullopt },
        { "same version, updated", session("1.2.0+57", true), std::nullopt, true, false, true },
        { "update record 8 days old", std::nullopt, update("1.2.0", true, kNow.addDays(-8)), true, false,
            std::nullopt },
        { "update record from the future", std::nullopt, update("1.2.0", true, kNow.addSecs(60)), true, false,
            std::nullopt },
        { "update target without build matches", std::nullopt, update("1.2.0", true, kNow.addDays(-1)), false, false,
            true },
        { "update says disconnected", session("1.1.0+40", true), update("1.2.0+57", false, kNow.addDays(-1)), true,
            false, false },
        { "other target", std::nullopt, update("1.3.0", true, kNow.addDays(-1)), true, false, std::nullopt },
        { "legacy resume after an update", std::nullopt, std::nullopt, true, true, true },
        // Started again by an installer that failed: what this version recorded before it is what holds.
        { "failed update, this version's record", session("1.2.0+57", false),
            update("1.3.0", true, kNow.addDays(-1), "1.2.0+57"), false, false, true, true },
        { "failed update, this version's record says disconnected", std::nullopt,
            update("1.3.0", false, kNow.addDays(-1), "1.2.0+57"), false, false, false, true },
        { "failed update, another version's record", std::nullopt, update("1.3.0", true, kNow.addDays(-1)), false,
            false, std::nullopt, true },
        { "failed update, stale record of this version", std::nullopt,
            update("1.3.0", true, kNow.addDays(-8), "1.2.0+57"), false, false, std::nullopt, true },
        { "failed update, this version's session", session("1.2.0+57", true), std::nullopt, false, false, true, true },
        { "this version's record without a failed update", std::nullopt,
            update("1.3.0", true, kNow.addDays(-1), "1.2.0+57"), false, false, std::nullopt },
    };
    for (const Case &c : cases) {
        // Without this the session record written by the previous case would decide the next one.
        m_box->values.clear();
        if (c.session) {
            m_box->values[connectionSessionKey()] = *c.session;
        }
        if (c.update) {
            m_box->values[updateConnectionResumeKey()] = *c.update;
        }
        const auto store = makeStore();
        EXPECT_EQ(runTask(store->takeUpdateResume(c.resumeLegacy, c.updated, c.updateFailed)), c.expected) << c.name;
        EXPECT_FALSE(record("desktop_update_connection_resume")) << c.name << ": the update record is consumed";
        // Whatever was decided, the start leaves a session record of the running version that says
        // disconnected, so an old connected record cannot be taken a second time.
        EXPECT_EQ(record("desktop_connection_session"), session("1.2.0+57", false)) << c.name;
    }
}

TEST_F(ResumeStoreTest, PinnedValueOutlivesTheShutdownStop)
{
    const auto store = makeStore();
    // Pins the connected value before the shutdown begins. The disconnect that follows as part of
    // the shutdown would otherwise store false, and the next start would not reconnect.
    runTask(store->preserveForInstallerShutdown(true));
    runTask(store->recordConnection(false));
    EXPECT_EQ(record("desktop_connection_session"), session("1.2.0+57", true));

    // The source version and the time come from the store's own version source and clock, so the
    // record below can be compared whole, milliseconds included.
    runTask(store->prepareUpdate(true, u"1.3.0"_s));
    EXPECT_EQ(record("desktop_update_connection_resume"),
        (Json { { "sourceVersion", "1.2.0+57" }, { "targetVersion", "1.3.0" }, { "connected", true },
            { "createdAt", "2026-05-10T08:00:00.000Z" } }));
    runTask(store->cancelUpdate());
    EXPECT_FALSE(record("desktop_update_connection_resume"));
}

TEST_F(ResumeStoreTest, ClosedSettingsFileKeepsTheIntentInARecoveryFileUntilTheNextStart)
{
    // Starts as connected so that the box and the file can be told apart later: the box must still
    // say true while the file says false.
    m_box->values[connectionSessionKey()] = session("1.2.0+57", true);
    const auto before = makeStore();
    // This message marks a closed file, the one failure that sends the records to the recovery
    // file; the next test shows that another message goes to the caller.
    m_box->closedMessage = u"FILE CLOSED"_s;
    runTask(before->prepareUpdate(true, u"1.3.0"_s));
    runTask(before->recordConnection(false)); // later writes go to the file only
    // With this message a write to the box would throw, so the two calls below pass only if the
    // store has stopped using the box.
    m_box->closedMessage = u"disk full"_s;
    runTask(before->cancelUpdate()); // the box is no longer tried
    // Prepared again after the cancel, so the file must end up with an update record: the latest
    // call counts, not the first.
    runTask(before->prepareUpdate(true, u"1.3.0"_s));

    QFile file(recoveryFile());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const Json content = Json::parse(file.readAll().toStdString());
    file.close();
    EXPECT_EQ(content["schema"], 1);
    EXPECT_EQ(content["desktop_connection_session"], session("1.2.0+57", false));
    EXPECT_EQ(content["desktop_update_connection_resume"]["targetVersion"], "1.3.0");
    EXPECT_EQ(record("desktop_connection_session"), session("1.2.0+57", true)) << "the box was not written";
    // The name with .pending must not be left behind once the write is complete.
    EXPECT_FALSE(QFile::exists(recoveryFile() + u".pending"_s));

    // The next start: the records go back into the box and the file is removed.
    m_box->closedMessage.reset();
    // A new store is needed because the earlier one keeps writing to the file even after the box
    // works again.
    const auto after = makeStore();
    // The recovered records must go into the box before this new one. The file says disconnected,
    // so in the opposite order it would overwrite the true expected below.
    runTask(after->recordConnection(true));
    EXPECT_EQ(record("desktop_connection_session"), session("1.2.0+57", true));
    // The update record was not touched by this start, so it must arrive from the file unchanged.
    EXPECT_EQ(record("desktop_update_connection_resume"), content["desktop_update_connection_resume"]);
    EXPECT_FALSE(QFile::exists(recoveryFile()));
}

TEST_F(ResumeStoreTest, OtherBoxErrorsAndBadRecoveryFilesFailTheirOperations)
{
    m_box->closedMessage = u"disk full"_s;
    const auto store = makeStore();
    // An error other than a closed file belongs to the caller: it is passed on, and no recovery
    // file is made.
    EXPECT_THROW(runTask(store->recordConnection(true)), FileSystemError);
    EXPECT_FALSE(QFile::exists(recoveryFile()));
    m_box->closedMessage.reset();
    runTask(store->recordConnection(true)); // a failed write does not stop later ones
    EXPECT_EQ(record("desktop_connection_session"), session("1.2.0+57", true));

    const std::vector<std::pair<QByteArray, std::string>> files {
        { QByteArray(65537, ' '), "Connection resume file is too large" },
        { QByteArray(R"({"schema":2})"), "Invalid connection resume file" },
        { QByteArray("[1]"), "Invalid connection resume file" },
    };
    for (const auto &[bytes, message] : files) {
        QFile file(recoveryFile());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
        file.close();
        const auto reader = makeStore();
        // The same store is asked twice, because the error must come back on the second call too
        // and not be taken for an empty recovery file.
        for (int round = 0; round < 2; ++round) {
            // Caught by hand, since the message has to be compared as well as the type.
            try {
                runTask(reader->takeUpdateResume(false, false));
                ADD_FAILURE() << message << ": no error";
            } catch (const FormatError &error) {
                EXPECT_EQ(error.what(), message);
            }
        }
        EXPECT_TRUE(QFile::exists(recoveryFile())) << "the file stays for a later run";
    }
}

} // namespace
} // namespace vesk

namespace vesk {
namespace {

// The app's own store: the settings box of a real local store, closed under the running resume store (as an
// installer does), then opened again by the next start.
TEST(ResumeStoreOverTheLocalStore, AStoreClosedUnderItKeepsTheIntentForTheNextStart)
{
    // Declared outside the block below, so the box and the recovery file outlive the first store
    // and are there for the second.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QString recoveryPath;
    {
        auto store = std::make_shared<BoxStore>(folder.path());
        runTask(store->openBox(u"settings"_s));
        setLocalStore(store);
        ProviderContainer container;
        const auto resume = container.read(connectionResumeStoreProvider);
        runTask(resume->recordConnection(true));
        ASSERT_TRUE(resume->recoveryFilePath());
        // Copied out because the store that knows the path does not outlive this block.
        recoveryPath = *resume->recoveryFilePath();
        EXPECT_FALSE(QFile::exists(recoveryPath));

        // Closing comes before the request to preserve, so that request finds its box closed and
        // has to use the recovery file.
        runTask(store->close());
        runTask(resume->preserveForInstallerShutdown(true));
        EXPECT_TRUE(QFile::exists(recoveryPath)) << "the intent went to the recovery file";
        // The container is disposed before the local store is withdrawn, so the resume store is
        // released first.
        container.dispose();
        setLocalStore(nullptr);
    }

    auto store = std::make_shared<BoxStore>(folder.path());
    runTask(store->openBox(u"settings"_s));
    setLocalStore(store);
    ProviderContainer container;
    const auto resume = container.read(connectionResumeStoreProvider);
    // The recovered session carries the running version, so it counts only because the second
    // argument says that the app was updated, as in the table row for the same version after an
    // update.
    EXPECT_EQ(runTask(resume->takeUpdateResume(false, true)), std::optional<bool>(true));
    EXPECT_FALSE(QFile::exists(recoveryPath)) << "the records are back in the box";
    // Read straight from the box, to show that the record reached storage and is not just held by
    // the resume store.
    const std::optional<Json> session = store->box(u"settings"_s)->get(connectionSessionKey());
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)["connected"], false) << "the start recorded itself as disconnected";
    container.dispose();
    setLocalStore(nullptr);
    runTask(store->close());
}

} // namespace
} // namespace vesk
