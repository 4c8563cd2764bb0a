#include "client/core/storage/file_credential_store.h"
#include "client/core/storage/secure_storage.h"
#include "tests/support/run_task.h"

#if defined(Q_OS_WIN)
#include "client/core/storage/windows_credentials.h"

#include <windows.h>

#include <sddl.h>
#include <wincred.h>
#endif

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <qt6keychain/keychain.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace vesk {
namespace {

using test::runTask;

bool isLowerCaseUuidV4(const QString &text)
{
    static const QRegularExpression form(u"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"_s);
    return form.match(text).hasMatch();
}

// scripts/test runs this file twice: on a session bus with an unlocked gnome-keyring, and once more on one that
// offers no Secret Service at all (no daemon, nothing to start on demand), marked by this variable.
bool withoutSecretService()
{
    return qEnvironmentVariableIsSet("VESK_TEST_NO_SECRET_SERVICE");
}

// The real credential store of this machine: the Secret Service (gnome-keyring) of the D-Bus session that
// scripts/test starts, or on Windows the app's files with their key in the Credential Manager. Each test keeps its
// values under its own service name (on Windows also in a folder of its own, and its QtKeychain entries under a
// prefix of its own) and deletes them: the account's own entries are never touched.
class KeychainSecureStorageTest : public ::testing::Test {
protected:
    // A clear failure, not a skip, when the machine offers no usable secret service.
    void SetUp() override
    {
        if (withoutSecretService()) {
            GTEST_SKIP() << "No Secret Service on this bus: KeychainWithoutSecretService checks this run.";
        }
        try {
            runTask(store()->write(u"probe"_s, u"probe"_s));
            ASSERT_EQ(runTask(store()->read(u"probe"_s)), u"probe"_s);
        } catch (const CredentialStoreError &error) {
            FAIL() << "The system credential store is not usable (" << error.what()
                   << "). Run the tests under dbus-run-session with an unlocked gnome-keyring, as scripts/test does.";
        }
    }

    void TearDown() override
    {
        if (withoutSecretService()) {
            return;
        }
#if defined(Q_OS_WIN)
        storage::windows::deleteGenericCredential(credentialKeyTarget(m_service).toStdString());
        for (const char *key : { SecureStorage::kDeploymentsKey, SecureStorage::kNetworkSharingKey,
                 SecureStorage::kDeviceIdKey }) {
            storage::windows::deleteGenericCredential((legacyPrefix() + QString::fromLatin1(key)).toStdString());
        }
        return;
#endif
        for (const char *key : { "probe", SecureStorage::kDeploymentsKey, SecureStorage::kNetworkSharingKey,
                 SecureStorage::kDeviceIdKey }) {
            auto *job = new QKeychain::DeletePasswordJob(m_service);
            job->setKey(QString::fromLatin1(key));
            bool done = false;
            QObject::connect(job, &QKeychain::Job::finished, job, [&done] { done = true; });
            job->start();
            test::spinUntil([&done] { return done; });
        }
    }

#if defined(Q_OS_WIN)
    QString legacyPrefix() const { return m_service + u"/legacy/"_s; }

    // As makeSystemCredentialStore makes it, with the test's own names.
    std::shared_ptr<CredentialStore> store() const
    {
        return std::make_shared<FileCredentialStore>(m_service, m_folder.path(),
            std::make_unique<CredentialManagerKeyHolder>(m_service),
            std::make_shared<KeychainLegacyCredentials>(legacyPrefix()),
            QSet<QString> { QString::fromLatin1(SecureStorage::kDeviceIdKey) });
    }

    QTemporaryDir m_folder;
#else
    std::shared_ptr<CredentialStore> store() const { return std::make_shared<KeychainCredentialStore>(m_service); }
#endif

    const QString m_service = u"vesk-test-"_s + QUuid::createUuid().toString(QUuid::WithoutBraces);
};

TEST_F(KeychainSecureStorageTest, RoundTripsTextsThroughTheSystemStore)
{
    SecureStorage storage(store());
    EXPECT_EQ(runTask(storage.readDeployments()), std::nullopt);
    EXPECT_EQ(runTask(storage.readNetworkSharing()), std::nullopt);

    // Stored and returned exactly as given: blanks, line breaks and non-Latin text included.
    const QString deployments = u"  [{\"host\": \"203.0.113.9\", \"password\": \"p@ss w0rd\"}]\n"_s;
    const QString sharing = u"{\"name\": \"家里\"}"_s;
    runTask(storage.writeDeployments(deployments));
    runTask(storage.writeNetworkSharing(sharing));
    runTask(storage.writeNetworkSharing(sharing + u" "_s));

    SecureStorage later(store());
    EXPECT_EQ(runTask(later.readDeployments()), deployments);
    EXPECT_EQ(runTask(later.readNetworkSharing()), sharing + u" "_s);
}

TEST_F(KeychainSecureStorageTest, DeviceIdIsCreatedOnceAndSurvivesANewStore)
{
    SecureStorage storage(store());
    const QString created = runTask(storage.readOrCreateDeviceId());
    EXPECT_TRUE(isLowerCaseUuidV4(created)) << created.toStdString();
    EXPECT_EQ(runTask(storage.readOrCreateDeviceId()), created);

    SecureStorage nextRun(store());
    EXPECT_EQ(runTask(nextRun.readOrCreateDeviceId()), created);
}

TEST_F(KeychainSecureStorageTest, EmptyStoredDeviceIdIsReplaced)
{
    auto credentials = store();
    runTask(credentials->write(QString::fromLatin1(SecureStorage::kDeviceIdKey), QString()));
    SecureStorage storage(credentials);
    const QString created = runTask(storage.readOrCreateDeviceId());
    EXPECT_TRUE(isLowerCaseUuidV4(created));
    EXPECT_EQ(runTask(credentials->read(QString::fromLatin1(SecureStorage::kDeviceIdKey))), created);
}

#if defined(Q_OS_WIN)
std::vector<std::wstring> credentialTargets()
{
    std::vector<std::wstring> targets;
    DWORD count = 0;
    CREDENTIALW **credentials = nullptr;
    if (::CredEnumerateW(nullptr, 0, &count, &credentials)) {
        for (DWORD index = 0; index < count; ++index) {
            targets.emplace_back(credentials[index]->TargetName);
        }
        ::CredFree(credentials);
    }
    return targets;
}

// The values live in files; the Credential Manager gets one small entry, named after the service, and nothing
// under the bare keys, where QtKeychain shared them with every program that uses the same key.
TEST_F(KeychainSecureStorageTest, TheCredentialManagerHoldsOnlyTheServicesKey)
{
    SecureStorage storage(store());
    runTask(storage.writeDeployments(QString(40000, u'd')));
    runTask(storage.writeNetworkSharing(u"{}"_s));
    runTask(storage.readOrCreateDeviceId());
    std::vector<std::wstring> ours;
    for (const std::wstring &target : credentialTargets()) {
        for (const char *key : { SecureStorage::kDeploymentsKey, SecureStorage::kNetworkSharingKey,
                 SecureStorage::kDeviceIdKey }) {
            EXPECT_NE(target, QString::fromLatin1(key).toStdWString());
        }
        if (target.starts_with(m_service.toStdWString())) {
            ours.push_back(target);
        }
    }
    EXPECT_EQ(ours, std::vector<std::wstring> { credentialKeyTarget(m_service).toStdWString() });
    const auto key = storage::windows::readGenericCredential(credentialKeyTarget(m_service).toStdString());
    ASSERT_TRUE(key.blob);
    EXPECT_EQ(key.blob->size(), 32u);
}

// What QtKeychain kept under the bare key is read once, through QtKeychain, and moved; the identity is copied.
TEST_F(KeychainSecureStorageTest, QtKeychainEntriesAreReadOnceAndMoved)
{
    const auto writeOld = [this](const char *key, const QString &value) {
        auto *job = new QKeychain::WritePasswordJob(u"Vesk"_s);
        job->setKey(legacyPrefix() + QString::fromLatin1(key));
        job->setTextData(value);
        bool done = false;
        QObject::connect(job, &QKeychain::Job::finished, job, [&done] { done = true; });
        job->start();
        test::spinUntil([&done] { return done; });
    };
    writeOld(SecureStorage::kNetworkSharingKey, u"{\"enabled\":true}"_s);
    writeOld(SecureStorage::kDeviceIdKey, u"0f1e2d3c-0000-4000-8000-000000000001"_s);

    SecureStorage storage(store());
    EXPECT_EQ(runTask(storage.readNetworkSharing()), u"{\"enabled\":true}"_s);
    EXPECT_EQ(runTask(storage.readOrCreateDeviceId()), u"0f1e2d3c-0000-4000-8000-000000000001"_s);
    EXPECT_TRUE(test::spinUntil([this] {
        return !storage::windows::readGenericCredential(
            (legacyPrefix() + QString::fromLatin1(SecureStorage::kNetworkSharingKey)).toStdString())
                    .blob;
    }));
    EXPECT_TRUE(storage::windows::readGenericCredential(
        (legacyPrefix() + QString::fromLatin1(SecureStorage::kDeviceIdKey)).toStdString())
                    .blob);
    EXPECT_EQ(runTask(SecureStorage(store()).readNetworkSharing()), u"{\"enabled\":true}"_s);
}

// Takes the Credential Manager away from this sign-in while it lives, as a policy or a network logon does: wine
// keeps the credentials below this registry key and answers ERROR_NO_SUCH_LOGON_SESSION, as Windows does there,
// when it cannot open it. The key's own security comes back afterwards.
class CredentialManagerLock {
public:
    CredentialManagerLock()
    {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, READ_CONTROL | WRITE_DAC, &key) != ERROR_SUCCESS) {
            return;
        }
        DWORD size = 0;
        ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
        m_saved.resize(size);
        PSECURITY_DESCRIPTOR none = nullptr;
        if (size > 0 && ::RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, m_saved.data(), &size) == ERROR_SUCCESS
            && ::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P", SDDL_REVISION_1, &none, nullptr)) {
            m_locked = ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, none) == ERROR_SUCCESS;
            ::LocalFree(none);
        }
        ::RegCloseKey(key);
    }
    ~CredentialManagerLock()
    {
        HKEY key = nullptr;
        if (m_locked && ::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, WRITE_DAC, &key) == ERROR_SUCCESS) {
            ::RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, m_saved.data());
            ::RegCloseKey(key);
        }
    }
    CredentialManagerLock(const CredentialManagerLock &) = delete;
    CredentialManagerLock &operator=(const CredentialManagerLock &) = delete;

    bool locked() const { return m_locked; }

private:
    static constexpr const wchar_t *kKey = L"Software\\Wine\\Credential Manager";
    std::vector<BYTE> m_saved;
    bool m_locked = false;
};

// Without the Credential Manager every operation of the app's store says so in the words the pages show, naming
// Windows' own store; what was stored before is there again once the Credential Manager is back.
TEST_F(KeychainSecureStorageTest, WithoutTheCredentialManagerEveryOperationNamesIt)
{
    runTask(store()->write(u"kept"_s, u"value"_s));
    const TextPair texts = credentialStoreUnavailableText();
    EXPECT_TRUE(texts.en.contains(u"Windows Credential Manager"_s)) << texts.en.toStdString();
    EXPECT_TRUE(texts.zh.contains(u"Windows 凭据管理器"_s)) << texts.zh.toStdString();
    EXPECT_FALSE(texts.en.contains(u"GNOME"_s) || texts.zh.contains(u"GNOME"_s));
    const std::string notice = AppI18n::pickCurrent(texts).toStdString();
    const auto failure = [](auto task) -> std::string {
        try {
            runTask(std::move(task));
        } catch (const CredentialStoreUnavailableError &error) {
            return error.message().toStdString();
        } catch (const std::exception &error) {
            return std::string("another failure: ") + error.what();
        }
        return "no failure";
    };
    {
        const CredentialManagerLock lock;
        ASSERT_TRUE(lock.locked());
        const auto probe = storage::windows::readGenericCredential(credentialKeyTarget(m_service).toStdString());
        ASSERT_TRUE(probe.unavailable) << "the Credential Manager is still there: " << probe.error;
        // A new store each time: one that has read its key keeps it.
        EXPECT_EQ(failure(store()->read(u"kept"_s)), notice); // a file under the key
        EXPECT_EQ(failure(store()->read(u"absent"_s)), notice); // no file: the old QtKeychain entry is asked for
        EXPECT_EQ(failure(store()->write(u"new"_s, u"x"_s)), notice);
        SecureStorage storage(store());
        EXPECT_EQ(failure(storage.readDeployments()), notice);
        EXPECT_EQ(failure(storage.writeNetworkSharing(u"{}"_s)), notice);
        EXPECT_EQ(failure(storage.readOrCreateDeviceId()), notice);
    }
    EXPECT_EQ(runTask(store()->read(u"kept"_s)), u"value"_s);
}
#endif

// Without a Secret Service every operation says that there is no credential store, in the words the pages show,
// and a failed identity load is tried again by the next call.
TEST(KeychainWithoutSecretService, EveryOperationSaysThatThereIsNoStore)
{
    if (!withoutSecretService()) {
        GTEST_SKIP() << "A Secret Service is on this bus: the round-trip tests check this run.";
    }
    const auto store = std::make_shared<KeychainCredentialStore>(u"vesk-test-"_s + QUuid::createUuid().toString());
    const QString notice = AppI18n::pickCurrent(credentialStoreUnavailableText());
    const auto failure = [](auto task) -> QString {
        try {
            runTask(std::move(task));
        } catch (const CredentialStoreUnavailableError &error) {
            return error.message();
        } catch (const std::exception &error) {
            return u"another failure: "_s + QString::fromUtf8(error.what());
        }
        return u"no failure"_s;
    };
    EXPECT_EQ(failure(store->read(u"probe"_s)), notice);
    EXPECT_EQ(failure(store->write(u"probe"_s, u"x"_s)), notice);
    SecureStorage storage(store);
    EXPECT_EQ(failure(storage.readDeployments()), notice);
    EXPECT_EQ(failure(storage.writeNetworkSharing(u"{}"_s)), notice);
    EXPECT_EQ(failure(storage.readOrCreateDeviceId()), notice);
    EXPECT_EQ(failure(storage.readOrCreateDeviceId()), notice);
}

// A store in memory whose operations take a turn of the event loop and can be made to fail.
class MemoryCredentialStore final : public CredentialStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        co_await QCoro::sleepFor(5ms);
        ++reads;
        if (failReads > 0) {
            --failReads;
            throw CredentialStoreError(u"store locked"_s);
        }
        const auto found = values.find(key);
        co_return found == values.end() ? std::nullopt : std::optional<QString>(found->second);
    }

    QCoro::Task<> write(QString key, QString value) override
    {
        co_await QCoro::sleepFor(5ms);
        ++writes;
        values[key] = value;
    }

    std::map<QString, QString> values;
    int reads = 0;
    int writes = 0;
    int failReads = 0;
};

QCoro::Task<std::pair<QString, QString>> twoOverlappingCalls(SecureStorage &storage)
{
    auto first = storage.readOrCreateDeviceId();
    auto second = storage.readOrCreateDeviceId();
    QString a = co_await std::move(first);
    QString b = co_await std::move(second);
    co_return std::pair { a, b };
}

TEST(SecureStorageDeviceId, OverlappingCallsShareOneLoadAndOneWrite)
{
    auto memory = std::make_shared<MemoryCredentialStore>();
    SecureStorage storage(memory);
    const auto [a, b] = runTask(twoOverlappingCalls(storage));
    EXPECT_EQ(a, b);
    EXPECT_TRUE(isLowerCaseUuidV4(a));
    EXPECT_EQ(memory->reads, 1);
    EXPECT_EQ(memory->writes, 1);
    EXPECT_EQ(memory->values[u"device_id"_s], a);
}

TEST(SecureStorageDeviceId, StoredIdentityIsKept)
{
    auto memory = std::make_shared<MemoryCredentialStore>();
    memory->values[u"device_id"_s] = u"kept as stored"_s;
    SecureStorage storage(memory);
    EXPECT_EQ(runTask(storage.readOrCreateDeviceId()), u"kept as stored"_s);
    EXPECT_EQ(memory->writes, 0);
}

TEST(SecureStorageDeviceId, FailedLoadIsForgottenAndTheNextCallTriesAgain)
{
    auto memory = std::make_shared<MemoryCredentialStore>();
    memory->failReads = 1;
    SecureStorage storage(memory);
    EXPECT_THROW(runTask(storage.readOrCreateDeviceId()), CredentialStoreError);
    const QString created = runTask(storage.readOrCreateDeviceId());
    EXPECT_TRUE(isLowerCaseUuidV4(created));
    EXPECT_EQ(memory->reads, 2);
    EXPECT_EQ(runTask(storage.readOrCreateDeviceId()), created);
    EXPECT_EQ(memory->reads, 2);
}

} // namespace
} // namespace vesk
