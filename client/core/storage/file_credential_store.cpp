#include "client/core/storage/file_credential_store.h"

#include "client/core/storage/store_worker.h"
#include "client/shared/whole_file_qt.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <qt6keychain/keychain.h>

#if defined(Q_OS_WIN)
#include "client/core/storage/windows_credentials.h"
#endif

namespace vesk {

namespace {

// File form: magic, key id, nonce, ciphertext, tag. The header, the service and the key are authenticated with
// the value, so a file copied under another key's name, or another service's, fails to read.
constexpr char kMagic[4] = { 'V', 'K', 'C', '1' };
constexpr int kKeyBytes = 32;
constexpr int kKeyIdBytes = 8;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
constexpr int kHeaderBytes = int(sizeof kMagic) + kKeyIdBytes + kNonceBytes;

[[noreturn]] void failFor(const QString &key, const QString &detail)
{
    throw CredentialStoreError(QStringLiteral("Credential store failed for \"%1\": %2").arg(key, detail));
}

QByteArray keyIdOf(const QByteArray &key)
{
    return QCryptographicHash::hash(QByteArrayLiteral("vesk credential key id\n") + key, QCryptographicHash::Sha256)
        .left(kKeyIdBytes);
}

QByteArray associatedData(const QByteArray &header, const QString &service, const QString &key)
{
    return header + service.toUtf8() + '\0' + key.toUtf8();
}

QByteArray randomBytes(int count)
{
    QByteArray bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1) {
        throw CredentialStoreError(QStringLiteral("Credential store failed: no random bytes"));
    }
    return bytes;
}

struct CipherContext {
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    ~CipherContext() { EVP_CIPHER_CTX_free(context); }
};

// The sealed value, or none when the cipher failed.
std::optional<QByteArray> seal(
    const QByteArray &key, const QByteArray &nonce, const QByteArray &aad, const QByteArray &plain)
{
    CipherContext cipher;
    QByteArray out(plain.size() + kTagBytes, '\0');
    auto *outBytes = reinterpret_cast<unsigned char *>(out.data());
    int length = 0;
    int total = 0;
    const bool ok = cipher.context
        && EVP_EncryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_EncryptInit_ex(cipher.context, nullptr, nullptr,
               reinterpret_cast<const unsigned char *>(key.constData()),
               reinterpret_cast<const unsigned char *>(nonce.constData()))
            == 1
        && EVP_EncryptUpdate(cipher.context, nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()),
               int(aad.size()))
            == 1
        && EVP_EncryptUpdate(cipher.context, outBytes, &length,
               reinterpret_cast<const unsigned char *>(plain.constData()), int(plain.size()))
            == 1
        && (total = length, EVP_EncryptFinal_ex(cipher.context, outBytes + total, &length) == 1)
        && EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_GET_TAG, kTagBytes, outBytes + total + length) == 1;
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

// The opened value, or none when the file does not authenticate.
std::optional<QByteArray> open(
    const QByteArray &key, const QByteArray &nonce, const QByteArray &aad, const QByteArray &sealed)
{
    if (sealed.size() < kTagBytes) {
        return std::nullopt;
    }
    CipherContext cipher;
    const qsizetype cipherBytes = sealed.size() - kTagBytes;
    QByteArray plain(cipherBytes, '\0');
    auto *plainBytes = reinterpret_cast<unsigned char *>(plain.data());
    QByteArray tag = sealed.right(kTagBytes);
    int length = 0;
    const bool ok = cipher.context
        && EVP_DecryptInit_ex(cipher.context, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1
        && EVP_DecryptInit_ex(cipher.context, nullptr, nullptr,
               reinterpret_cast<const unsigned char *>(key.constData()),
               reinterpret_cast<const unsigned char *>(nonce.constData()))
            == 1
        && EVP_DecryptUpdate(cipher.context, nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()),
               int(aad.size()))
            == 1
        && EVP_DecryptUpdate(cipher.context, plainBytes, &length,
               reinterpret_cast<const unsigned char *>(sealed.constData()), int(cipherBytes))
            == 1
        && EVP_CIPHER_CTX_ctrl(cipher.context, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1
        && EVP_DecryptFinal_ex(cipher.context, plainBytes + length, &length) == 1;
    if (!ok) {
        return std::nullopt;
    }
    return plain;
}

template<typename T> QCoro::Task<T> awaitJob(std::shared_ptr<detail::JobState<T>> state)
{
    if (!state) {
        throw CredentialStoreError(QStringLiteral("Credential store failed: it is closed"));
    }
    detail::JobAwaiter<T> outcome(std::move(state));
    co_return co_await outcome;
}

QCoro::Task<> awaitJob(std::shared_ptr<detail::JobState<void>> state)
{
    if (!state) {
        throw CredentialStoreError(QStringLiteral("Credential store failed: it is closed"));
    }
    detail::JobAwaiter<void> outcome(std::move(state));
    co_await outcome;
}

} // namespace

// The state the worker thread works on; only that thread touches it once the store is made.
struct FileCredentialStore::Files {
    QString service;
    QString folder;
    std::unique_ptr<CredentialKeyHolder> keys;
    std::optional<QByteArray> key; // once read or made

    QString pathOf(const QString &name) const
    {
        const QByteArray hash
            = QCryptographicHash::hash(service.toUtf8() + '\0' + name.toUtf8(), QCryptographicHash::Sha256);
        return QDir(folder).filePath(QString::fromLatin1(hash.left(16).toHex()) + QStringLiteral(".cred"));
    }

    // The key, read from the holder the first time; none when there is none and `create` is false.
    std::optional<QByteArray> currentKey(bool create)
    {
        if (key) {
            return key;
        }
        std::optional<QByteArray> stored = keys->readKey();
        if (stored && stored->size() != kKeyBytes) {
            throw CredentialStoreError(QStringLiteral("Credential store failed: its key is damaged"));
        }
        if (!stored && create) {
            // N.B. only when the holder said that it holds no key: files under an unreadable one stay readable.
            QByteArray made = randomBytes(kKeyBytes);
            keys->writeKey(made);
            stored = std::move(made);
        }
        key = stored;
        return key;
    }

    std::optional<QByteArray> load(const QString &name)
    {
        QFile file(pathOf(name));
        if (!file.exists()) {
            return std::nullopt;
        }
        const std::optional<QByteArray> secret = currentKey(false);
        if (!secret) {
            return std::nullopt; // written under a key that is gone: nothing can read it
        }
        if (!file.open(QIODevice::ReadOnly)) {
            failFor(name, file.errorString());
        }
        const qint64 size = file.size();
        if (size > kMaxValueBytes + kHeaderBytes + kTagBytes) {
            failFor(name, QStringLiteral("the stored value is larger than any the app writes"));
        }
        // At most the size checked above, even if the file grows meanwhile.
        const QByteArray bytes = file.read(size);
        if (bytes.size() < kHeaderBytes + kTagBytes || !bytes.startsWith(QByteArray(kMagic, sizeof kMagic))) {
            failFor(name, QStringLiteral("the stored value is damaged"));
        }
        if (bytes.mid(sizeof kMagic, kKeyIdBytes) != keyIdOf(*secret)) {
            return std::nullopt; // the same: a file of an earlier key
        }
        const QByteArray header = bytes.left(kHeaderBytes);
        const std::optional<QByteArray> plain
            = open(*secret, header.right(kNonceBytes), associatedData(header, service, name), bytes.mid(kHeaderBytes));
        if (!plain) {
            failFor(name, QStringLiteral("the stored value is damaged"));
        }
        return plain;
    }

    void store(const QString &name, const QByteArray &plain)
    {
        if (plain.size() > kMaxValueBytes) {
            failFor(name, QStringLiteral("the value is larger than %1 bytes").arg(kMaxValueBytes));
        }
        const QByteArray secret = *currentKey(true);
        const QByteArray header = QByteArray(kMagic, sizeof kMagic) + keyIdOf(secret) + randomBytes(kNonceBytes);
        const std::optional<QByteArray> sealed
            = seal(secret, header.right(kNonceBytes), associatedData(header, service, name), plain);
        if (!sealed) {
            failFor(name, QStringLiteral("the value could not be encrypted"));
        }
        if (!QDir().mkpath(folder)) {
            failFor(name, QStringLiteral("cannot make the folder %1").arg(QDir::toNativeSeparators(folder)));
        }
        // Written beside the old file and put in its place only when whole: a failure leaves the old value.
        try {
            writeWholeFile(pathOf(name), header + *sealed, FileAccess::ownerOnly);
        } catch (const WholeFileError &error) {
            failFor(name, wholeFileReason(error));
        }
    }

    // The value now kept under `name`: `plain` stored when there was none, else what is there.
    QByteArray storeIfAbsent(const QString &name, const QByteArray &plain)
    {
        if (std::optional<QByteArray> present = load(name)) {
            return *present;
        }
        store(name, plain);
        return plain;
    }
};

FileCredentialStore::FileCredentialStore(QString service, QString folder, std::unique_ptr<CredentialKeyHolder> keys,
    std::shared_ptr<LegacyCredentials> legacy, QSet<QString> sharedLegacyKeys)
    : m_files(std::make_shared<Files>(Files { std::move(service), std::move(folder), std::move(keys), {} }))
    , m_legacy(std::move(legacy))
    , m_sharedLegacyKeys(std::move(sharedLegacyKeys))
    , m_context(std::make_unique<QObject>())
    , m_worker(std::make_unique<detail::StoreWorker>())
{ }

FileCredentialStore::~FileCredentialStore()
{
    m_worker.reset(); // runs what was asked for; its hand-overs go to m_context, still alive here
}

QString FileCredentialStore::filePath(const QString &key) const
{
    return m_files->pathOf(key);
}

// N.B. every job and task is a named local: GCC 12 mishandles temporaries built inside a co_await expression.
QCoro::Task<std::optional<QString>> FileCredentialStore::read(QString key)
{
    const std::shared_ptr<Files> files = m_files;
    std::function<std::optional<QByteArray>()> loading = [files, key] { return files->load(key); };
    auto loaded = awaitJob(detail::postJob<std::optional<QByteArray>>(*m_worker, m_context.get(), std::move(loading)));
    const std::optional<QByteArray> found = co_await std::move(loaded);
    if (found) {
        co_return QString::fromUtf8(*found);
    }
    if (!m_legacy) {
        co_return std::nullopt;
    }
    auto asked = m_legacy->read(key);
    const std::optional<QString> old = co_await std::move(asked);
    if (!old) {
        co_return std::nullopt;
    }
    // A write of the same key that came meanwhile wins over the old value.
    const QByteArray plain = old->toUtf8();
    std::function<QByteArray()> moving = [files, key, plain] { return files->storeIfAbsent(key, plain); };
    auto moved = awaitJob(detail::postJob<QByteArray>(*m_worker, m_context.get(), std::move(moving)));
    const QByteArray kept = co_await std::move(moved);
    if (!m_sharedLegacyKeys.contains(key)) {
        m_legacy->remove(key);
    }
    co_return QString::fromUtf8(kept);
}

QCoro::Task<> FileCredentialStore::write(QString key, QString value)
{
    const std::shared_ptr<Files> files = m_files;
    const QByteArray plain = value.toUtf8();
    std::function<void()> storing = [files, key, plain] { files->store(key, plain); };
    auto stored = awaitJob(detail::postJob<void>(*m_worker, m_context.get(), std::move(storing)));
    co_await std::move(stored);
    // The value written supersedes an old copy; one that other programs may use stays theirs.
    if (m_legacy && !m_sharedLegacyKeys.contains(key)) {
        m_legacy->remove(key);
    }
}

QString credentialKeyTarget(const QString &service)
{
    return service + QStringLiteral("/credential-store-key");
}

KeychainLegacyCredentials::KeychainLegacyCredentials(QString targetPrefix)
    : m_prefix(std::move(targetPrefix))
{ }

QCoro::Task<std::optional<QString>> KeychainLegacyCredentials::read(QString key)
{
    // The service name plays no part where these entries were written (Windows).
    KeychainCredentialStore keychain(QString::fromLatin1(KeychainCredentialStore::kDefaultService));
    const QString target = m_prefix + key;
    try {
        auto reading = keychain.read(target);
        co_return co_await std::move(reading);
    } catch (const CredentialStoreUnavailableError &) {
        throw;
    } catch (const CredentialStoreError &) {
#if defined(Q_OS_WIN)
        // QtKeychain tells no reason but the system's text in the user's language: the system itself says whether
        // this sign-in has no Credential Manager at all.
        if (storage::windows::readGenericCredential(target.toStdString()).unavailable) {
            throw CredentialStoreUnavailableError();
        }
#endif
        throw;
    }
}

void KeychainLegacyCredentials::remove(const QString &key)
{
    auto *job = new QKeychain::DeletePasswordJob(QString::fromLatin1(KeychainCredentialStore::kDefaultService));
    job->setKey(m_prefix + key);
    job->start(); // deletes itself when done
}

#if defined(Q_OS_WIN)
CredentialManagerKeyHolder::CredentialManagerKeyHolder(QString service)
    : m_service(std::move(service))
{ }

std::optional<QByteArray> CredentialManagerKeyHolder::readKey()
{
    const auto read = storage::windows::readGenericCredential(credentialKeyTarget(m_service).toStdString());
    if (read.unavailable) {
        throw CredentialStoreUnavailableError();
    }
    if (!read.error.empty()) {
        throw CredentialStoreError(
            QStringLiteral("Credential Manager failed: %1").arg(QString::fromStdString(read.error)));
    }
    if (!read.blob) {
        return std::nullopt;
    }
    return QByteArray::fromStdString(*read.blob);
}

void CredentialManagerKeyHolder::writeKey(const QByteArray &key)
{
    const auto failed = storage::windows::writeGenericCredential(credentialKeyTarget(m_service).toStdString(),
        m_service.toStdString(), "Key of Vesk's encrypted credential files", key.toStdString());
    if (failed.unavailable) {
        throw CredentialStoreUnavailableError();
    }
    if (!failed.error.empty()) {
        throw CredentialStoreError(
            QStringLiteral("Credential Manager failed: %1").arg(QString::fromStdString(failed.error)));
    }
}
#endif

std::shared_ptr<CredentialStore> makeSystemCredentialStore()
{
#if defined(Q_OS_WIN)
    const QString folder
        = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) + QStringLiteral("/credentials");
    if (QStandardPaths::isTestModeEnabled()) {
        // Programs in Qt's test mode keep their files apart from the user's: their key too, and they leave the
        // user's old entries alone.
        const QString service = QStringLiteral("Vesk-test");
        return std::make_shared<FileCredentialStore>(
            service, folder, std::make_unique<CredentialManagerKeyHolder>(service));
    }
    const QString service = QString::fromLatin1(KeychainCredentialStore::kDefaultService);
    // The installation identity under its bare key may be another program's too (QtKeychain named it so).
    return std::make_shared<FileCredentialStore>(service, folder, std::make_unique<CredentialManagerKeyHolder>(service),
        std::make_shared<KeychainLegacyCredentials>(),
        QSet<QString> { QString::fromLatin1(SecureStorage::kDeviceIdKey) });
#else
    return std::make_shared<KeychainCredentialStore>();
#endif
}

} // namespace vesk
