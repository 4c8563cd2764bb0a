#pragma once

#include "client/core/async/shared_future.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/state/provider.h"
#include "client/core/storage/storage_error.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>

namespace vesk {

// The platform's credential store (or a failure of it) refused an operation; the message carries
// the store's own text.
class CredentialStoreError : public StorageError {
public:
    using StorageError::StorageError;
};

// What the pages that need the credential store say when the system has none the app can use, naming the
// system's own store: on Linux no Secret Service on the session bus, or no session bus at all; on Windows a sign-in
// without the Credential Manager (a network or service logon, or saving credentials forbidden by policy).
TextPair credentialStoreUnavailableText();

// The system has no credential store the app can use; the message is credentialStoreUnavailableText in the
// current language, shown as it stands by the pages that need the store.
class CredentialStoreUnavailableError : public CredentialStoreError {
public:
    CredentialStoreUnavailableError();
};

// Whether `error` is a CredentialStoreUnavailableError.
bool isCredentialStoreUnavailable(const std::exception_ptr &error);

// Text values by key in a credential store. Event-loop thread only.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // None when nothing is stored under `key`; CredentialStoreError when the store fails
    // (CredentialStoreUnavailableError when there is no store).
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    // Replaces the value of `key`; completes once stored. CredentialStoreError when the store fails
    // (CredentialStoreUnavailableError when there is no store).
    virtual QCoro::Task<> write(QString key, QString value) = 0;
};

// The system's credential store through QtKeychain with its default options: the Secret Service (e.g.
// gnome-keyring) on Linux. Values are kept under `service`. (On Windows QtKeychain keeps each value under its bare
// key, whatever the service, and at most 16,896 bytes of it: the app uses FileCredentialStore there.)
class KeychainCredentialStore final : public CredentialStore {
public:
    static constexpr const char *kDefaultService = "Vesk";

    explicit KeychainCredentialStore(QString service = QString::fromLatin1(kDefaultService));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;

private:
    QString m_service;
};

// The few values that must not sit in the plain settings box: the self-hosted server records, the
// network-sharing settings (both opaque JSON texts owned by their features) and the installation
// identity. Event-loop thread only; one per dependency scope.
class SecureStorage {
public:
    static constexpr const char *kDeploymentsKey = "vesk_self_hosted_deployments_v1";
    static constexpr const char *kNetworkSharingKey = "vesk_network_sharing_v1";
    static constexpr const char *kDeviceIdKey = "device_id";

    explicit SecureStorage(std::shared_ptr<CredentialStore> store);

    // Texts are passed to and from the store unchanged; none when nothing is stored.
    QCoro::Task<std::optional<QString>> readDeployments();
    QCoro::Task<> writeDeployments(QString text);
    QCoro::Task<std::optional<QString>> readNetworkSharing();
    QCoro::Task<> writeNetworkSharing(QString text);

    // The installation identity: a random UUID v4 in lower-case 36-character form, created and stored
    // the first time it is asked for (an empty stored value counts as none). Every caller during the
    // life of this object shares the first load; a failed load is forgotten so that the next call
    // tries again, and its callers get the store's error.
    QCoro::Task<QString> readOrCreateDeviceId();

private:
    static QCoro::Task<> loadDeviceId(std::shared_ptr<CredentialStore> store, std::shared_ptr<QString> result);

    std::shared_ptr<CredentialStore> m_store;
    // The memo: the first load in progress or done, and the identity it found.
    SharedFuture<> m_deviceId;
    std::shared_ptr<QString> m_deviceIdValue;
};

// The app's credential store on this system: on Windows a FileCredentialStore (file_credential_store.h) below the
// local application data folder with its key in the Credential Manager, moving what QtKeychain kept there under
// the bare keys; elsewhere KeychainCredentialStore (the Secret Service).
std::shared_ptr<CredentialStore> makeSystemCredentialStore();

inline const Provider<SecureStorage> secureStorageProvider { "secureStorage",
    [](ProviderContainer &) { return std::make_shared<SecureStorage>(makeSystemCredentialStore()); } };

} // namespace vesk
