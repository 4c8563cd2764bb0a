#pragma once

#include "client/core/storage/secure_storage.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace vesk {

namespace detail {
class StoreWorker;
}

// Holds the one secret key of a FileCredentialStore in the system's credential store. Called on the store's
// worker thread only.
class CredentialKeyHolder {
public:
    virtual ~CredentialKeyHolder() = default;
    // The stored key; none when no key is stored. CredentialStoreError when the holder cannot be asked (then the
    // store must not make a new key: the values under the old one would be lost).
    virtual std::optional<QByteArray> readKey() = 0;
    // Stores `key`, replacing any other. CredentialStoreError on failure.
    virtual void writeKey(const QByteArray &key) = 0;
};

// Values an earlier form of the store kept, each read once and moved. Event-loop thread.
class LegacyCredentials {
public:
    virtual ~LegacyCredentials() = default;
    // None when nothing is kept under `key`; CredentialStoreError when it cannot be read.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Deletes what is kept under `key`, as far as it can; a failure is not reported.
    virtual void remove(const QString &key) = 0;
};

// Each value in a file of its own below one folder, encrypted (AES-256-GCM, bound to the service and the key)
// with a random key that only the system's credential store holds; a value therefore has no size limit of the
// credential store's. A write replaces the file whole or not at all. A file written under a key that is gone
// counts as absent; a damaged file fails to read until it is written again. File work runs on a thread of the
// store's own, in the order asked; the calls are for the event-loop thread. With `legacy`, a value absent here
// is looked for there once, copied here and removed there, unless its key is in `sharedLegacyKeys` (an entry
// that other programs may use too: copied, never removed).
class FileCredentialStore final : public CredentialStore {
public:
    // The largest value, in UTF-8 bytes, that is written (and so read back).
    static constexpr qint64 kMaxValueBytes = 64 * 1024 * 1024;

    FileCredentialStore(QString service, QString folder, std::unique_ptr<CredentialKeyHolder> keys,
        std::shared_ptr<LegacyCredentials> legacy = nullptr, QSet<QString> sharedLegacyKeys = {});
    ~FileCredentialStore() override; // finishes the file work asked for before

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;

    // The file that holds the value of `key` (it may not exist).
    QString filePath(const QString &key) const;

    struct Files;

private:
    std::shared_ptr<Files> m_files;
    std::shared_ptr<LegacyCredentials> m_legacy;
    QSet<QString> m_sharedLegacyKeys;
    std::unique_ptr<QObject> m_context; // where the worker's results are handed over
    std::unique_ptr<detail::StoreWorker> m_worker; // N.B. after m_context: stopped and joined before it dies
};

// The target name of the Credential Manager entry that holds the key of `service`'s files: the service's own name
// before it, so that the entry is the service's alone.
QString credentialKeyTarget(const QString &service);

// The credentials QtKeychain kept on Windows under the bare key (it ignores the service there), read through
// QtKeychain itself; `targetPrefix` goes before each key (empty for the app's own entries).
class KeychainLegacyCredentials final : public LegacyCredentials {
public:
    explicit KeychainLegacyCredentials(QString targetPrefix = {});
    QCoro::Task<std::optional<QString>> read(QString key) override;
    void remove(const QString &key) override;

private:
    QString m_prefix;
};

#if defined(Q_OS_WIN)
// The key in the Windows Credential Manager, as the generic credential credentialKeyTarget(service).
class CredentialManagerKeyHolder final : public CredentialKeyHolder {
public:
    explicit CredentialManagerKeyHolder(QString service);
    std::optional<QByteArray> readKey() override;
    void writeKey(const QByteArray &key) override;

private:
    QString m_service;
};
#endif

} // namespace vesk
