#include "client/core/storage/file_credential_store.h"
#include "tests/support/run_task.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <atomic>
#include <map>
#include <thread>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

// What a key holder keeps, shared by the stores of one "installation" (a store made again is a restart).
struct HeldKey {
    std::optional<QByteArray> key;
    bool unreachable = false; // reads fail as a locked or broken credential store's do
    int writes = 0;
};

class MemoryKeyHolder final : public CredentialKeyHolder {
public:
    explicit MemoryKeyHolder(std::shared_ptr<HeldKey> held)
        : m_held(std::move(held))
    { }
    std::optional<QByteArray> readKey() override
    {
        if (m_held->unreachable) {
            throw CredentialStoreError(u"Credential Manager failed: the service is not running"_s);
        }
        return m_held->key;
    }
    void writeKey(const QByteArray &key) override
    {
        ++m_held->writes;
        m_held->key = key;
    }

private:
    std::shared_ptr<HeldKey> m_held;
};

// An earlier store's entries; each read takes a turn of the event loop.
class MemoryLegacy final : public LegacyCredentials {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await QCoro::sleepFor(20ms);
        ++reads;
        if (broken) {
            throw CredentialStoreError(u"Credential store failed for \"%1\": cannot decrypt"_s.arg(key));
        }
        const auto found = values.find(key);
        co_return found == values.end() ? std::nullopt : std::optional<QString>(found->second);
    }
    void remove(const QString &key) override { values.erase(key); }

    std::map<QString, QString> values;
    int reads = 0;
    bool broken = false;
};

class FileCredentialStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<FileCredentialStore> store(
        const QString &service = u"Vesk"_s, std::shared_ptr<LegacyCredentials> legacy = nullptr)
    {
        return std::make_shared<FileCredentialStore>(service, m_folder.path(),
            std::make_unique<MemoryKeyHolder>(m_held), std::move(legacy), QSet<QString> { u"device_id"_s });
    }

    QByteArray fileBytes(const QString &key) const
    {
        QFile file(
            FileCredentialStore(u"Vesk"_s, m_folder.path(), std::make_unique<MemoryKeyHolder>(m_held)).filePath(key));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir m_folder;
    std::shared_ptr<HeldKey> m_held = std::make_shared<HeldKey>();
};

// A value far beyond what the Credential Manager takes comes back whole after a restart, and no file holds it in
// the clear.
TEST_F(FileCredentialStoreTest, KeepsAMebibyteWholeAcrossARestart)
{
    QString value;
    for (qsizetype line = 0, bytes = 0; bytes < 1024 * 1024; ++line) {
        const QString text
            = u"server %1 · 家里的服务器 · -----BEGIN OPENSSH PRIVATE KEY----- %2\n"_s.arg(line).arg(line * 7919);
        value += text;
        bytes += text.toUtf8().size();
    }
    runTask(store()->write(u"vesk_self_hosted_deployments_v1"_s, value));
    runTask(store()->write(u"device_id"_s, u"7d4c0e1a-1111-4aaa-8bbb-0123456789ab"_s));

    EXPECT_EQ(runTask(store()->read(u"vesk_self_hosted_deployments_v1"_s)), value);
    EXPECT_EQ(runTask(store()->read(u"device_id"_s)), u"7d4c0e1a-1111-4aaa-8bbb-0123456789ab"_s);
    EXPECT_EQ(m_held->writes, 1); // one key for every value
    EXPECT_FALSE(fileBytes(u"vesk_self_hosted_deployments_v1"_s).contains("PRIVATE KEY"));
    EXPECT_FALSE(fileBytes(u"device_id"_s).contains("7d4c0e1a"));
    EXPECT_EQ(runTask(store()->read(u"vesk_network_sharing_v1"_s)), std::nullopt);
}

// While the key cannot be read, nothing is read or written and no new key is made over the old one; once it can,
// the old value is there.
TEST_F(FileCredentialStoreTest, AnUnreachableKeyLosesNothing)
{
    runTask(store()->write(u"vesk_network_sharing_v1"_s, u"{\"enabled\":true}"_s));
    m_held->unreachable = true;
    auto restarted = store();
    EXPECT_THROW(runTask(restarted->read(u"vesk_network_sharing_v1"_s)), CredentialStoreError);
    EXPECT_THROW(runTask(restarted->write(u"vesk_network_sharing_v1"_s, u"{}"_s)), CredentialStoreError);
    EXPECT_EQ(m_held->writes, 1);

    m_held->unreachable = false;
    EXPECT_EQ(runTask(store()->read(u"vesk_network_sharing_v1"_s)), u"{\"enabled\":true}"_s);
}

#ifdef Q_OS_WIN
// The store's file held open by another program (as an indexer or a virus scanner does) for a moment: the write
// waits for it briefly and goes through; held for good, the write fails with the store's error and the old
// value stays.
TEST_F(FileCredentialStoreTest, AFileHeldOpenByAnotherProgramIsReplacedOnceLetGo)
{
    const QString key = u"vesk_self_hosted_deployments_v1"_s;
    runTask(store()->write(key, u"old"_s));
    const std::wstring path = QDir::toNativeSeparators(store()->filePath(key)).toStdWString();
    const auto holdOpen = [&path] {
        return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const auto temporaryWritten
        = [this] { return !QDir(m_folder.path()).entryList({ u"*.tmp"_s }, QDir::Files).isEmpty(); };

    HANDLE held = holdOpen();
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_THROW(runTask(store()->write(key, u"refused"_s)), CredentialStoreError);
    EXPECT_EQ(runTask(store()->read(key)), u"old"_s);

    // Let go a moment after the new content appears beside the file, while the replace is refused.
    std::atomic<bool> stop { false };
    std::thread holder([&] {
        while (!stop && !temporaryWritten()) {
            std::this_thread::yield();
        }
        std::this_thread::sleep_for(50ms);
        CloseHandle(held);
    });
    EXPECT_NO_THROW(runTask(store()->write(key, u"new"_s)));
    stop = true;
    holder.join();
    EXPECT_EQ(runTask(store()->read(key)), u"new"_s);
    EXPECT_FALSE(temporaryWritten());
}
#endif

// A damaged file, or one put in the place of another key's, is never read as a value; a new write mends it.
TEST_F(FileCredentialStoreTest, DamagedFilesFailToReadUntilWrittenAgain)
{
    const QString key = u"vesk_self_hosted_deployments_v1"_s;
    runTask(store()->write(u"device_id"_s, u"another value"_s));
    runTask(store()->write(key, u"[{\"host\":\"203.0.113.9\"}]"_s));
    const QByteArray good = fileBytes(key);
    const QString path = store()->filePath(key);
    const auto replace = [&path](const QByteArray &bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    };
    QByteArray flipped = good;
    flipped[flipped.size() - 20] = char(flipped[flipped.size() - 20] ^ 0x01);
    const struct {
        const char *name;
        QByteArray bytes;
    } damages[] = {
        { "one bit of the value flipped", flipped },
        { "cut after the header", good.left(24) },
        { "empty", QByteArray() },
        { "another key's file", fileBytes(u"device_id"_s) },
    };
    for (const auto &damage : damages) {
        SCOPED_TRACE(damage.name);
        replace(damage.bytes);
        EXPECT_THROW(runTask(store()->read(key)), CredentialStoreError);
        runTask(store()->write(key, u"mended"_s));
        EXPECT_EQ(runTask(store()->read(key)), u"mended"_s);
    }
}

// Values written under a key that the credential store no longer holds cannot be read: they count as absent, so
// the app can start over instead of failing for good.
TEST_F(FileCredentialStoreTest, ValuesOfALostKeyCountAsAbsent)
{
    runTask(store()->write(u"device_id"_s, u"old identity"_s));
    m_held->key.reset();
    auto restarted = store();
    EXPECT_EQ(runTask(restarted->read(u"device_id"_s)), std::nullopt);
    runTask(restarted->write(u"device_id"_s, u"new identity"_s));
    EXPECT_EQ(runTask(store()->read(u"device_id"_s)), u"new identity"_s);
}

TEST_F(FileCredentialStoreTest, ServicesInOneFolderKeepTheirOwnValues)
{
    runTask(store(u"Vesk"_s)->write(u"device_id"_s, u"of Vesk"_s));
    runTask(store(u"vesk-test"_s)->write(u"device_id"_s, u"of the test"_s));
    EXPECT_EQ(runTask(store(u"Vesk"_s)->read(u"device_id"_s)), u"of Vesk"_s);
    EXPECT_EQ(runTask(store(u"vesk-test"_s)->read(u"device_id"_s)), u"of the test"_s);
}

// What the earlier store kept is read once and moved; the installation identity, which other programs may keep
// under the same bare key, is copied and left in place.
TEST_F(FileCredentialStoreTest, LegacyValuesAreMovedOnce)
{
    auto legacy = std::make_shared<MemoryLegacy>();
    legacy->values = { { u"vesk_self_hosted_deployments_v1"_s, u"[old servers]"_s },
        { u"device_id"_s, u"0f1e2d3c-0000-4000-8000-000000000001"_s } };
    auto migrating = store(u"Vesk"_s, legacy);
    EXPECT_EQ(runTask(migrating->read(u"vesk_self_hosted_deployments_v1"_s)), u"[old servers]"_s);
    EXPECT_EQ(runTask(migrating->read(u"device_id"_s)), u"0f1e2d3c-0000-4000-8000-000000000001"_s);
    EXPECT_EQ(runTask(migrating->read(u"vesk_network_sharing_v1"_s)), std::nullopt);
    EXPECT_FALSE(legacy->values.contains(u"vesk_self_hosted_deployments_v1"_s));
    EXPECT_TRUE(legacy->values.contains(u"device_id"_s));

    const int readsBefore = legacy->reads;
    auto restarted = store(u"Vesk"_s, legacy);
    EXPECT_EQ(runTask(restarted->read(u"vesk_self_hosted_deployments_v1"_s)), u"[old servers]"_s);
    EXPECT_EQ(runTask(restarted->read(u"device_id"_s)), u"0f1e2d3c-0000-4000-8000-000000000001"_s);
    EXPECT_EQ(legacy->reads, readsBefore);
}

QCoro::Task<> readWhileWriting(std::shared_ptr<FileCredentialStore> store)
{
    auto reading = store->read(u"vesk_network_sharing_v1"_s);
    auto writing = store->write(u"vesk_network_sharing_v1"_s, u"new"_s);
    co_await std::move(reading);
    co_await std::move(writing);
}

// A value written replaces the old copy there, also while a read is still moving it.
TEST_F(FileCredentialStoreTest, AWriteSupersedesTheLegacyValue)
{
    auto legacy = std::make_shared<MemoryLegacy>();
    legacy->values = { { u"vesk_network_sharing_v1"_s, u"old"_s } };
    auto migrating = store(u"Vesk"_s, legacy);
    runTask(readWhileWriting(migrating));
    EXPECT_EQ(runTask(migrating->read(u"vesk_network_sharing_v1"_s)), u"new"_s);
    EXPECT_FALSE(legacy->values.contains(u"vesk_network_sharing_v1"_s));

    legacy->values = { { u"vesk_self_hosted_deployments_v1"_s, u"old"_s } };
    runTask(migrating->write(u"vesk_self_hosted_deployments_v1"_s, u"written"_s));
    EXPECT_TRUE(legacy->values.empty());
}

TEST_F(FileCredentialStoreTest, AnUnreadableLegacyValueIsReported)
{
    auto legacy = std::make_shared<MemoryLegacy>();
    legacy->broken = true;
    EXPECT_THROW(runTask(store(u"Vesk"_s, legacy)->read(u"vesk_self_hosted_deployments_v1"_s)), CredentialStoreError);
}

} // namespace
} // namespace vesk
