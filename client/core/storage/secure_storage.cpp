/*
 * Wraps the keychain library's signal-based jobs in coroutines and keeps a few texts under fixed
 * keys on top of them. Each read or write runs one job, waits for its finished signal and turns
 * its error code into a result or an exception. SecureStorage passes texts through to its
 * CredentialStore unchanged. Only the device id has state here: one load is shared by its callers,
 * and it creates the id when none is stored.
 */
#include "client/core/storage/secure_storage.h"

#include <QUuid>

#include <QCoro/QCoroSignal>

#include <qt6keychain/keychain.h>

namespace vesk {

namespace {

// The waiting coroutine can resume from inside the job's own finished signal. Deferring the
// deletion to the event loop keeps the job alive until that emission has returned.
struct DeleteLater {
    void operator()(QObject *object) const { object->deleteLater(); }
};

template<typename JobType> using JobPointer = std::unique_ptr<JobType, DeleteLater>;

// Eager: connected to `finished` before the job starts, so a job that finishes at once is not missed.
QCoro::Task<> finishedOf(QKeychain::Job *job)
{
    co_await qCoro(job, &QKeychain::Job::finished);
}

QString describe(const QKeychain::Job &job)
{
    // A job without an error text is reported by its numeric code. The message names the key but
    // leaves the value out.
    const QString detail
        = job.errorString().isEmpty() ? QStringLiteral("error %1").arg(int(job.error())) : job.errorString();
    return QStringLiteral("Credential store failed for \"%1\": %2").arg(job.key(), detail);
}

// The job failed because the system offers no credential store at all, rather than refusing this one value:
// no backend, or (on Linux) no Secret Service on the session bus or no session bus to ask.
bool noStore(const QKeychain::Job &job)
{
    if (job.error() == QKeychain::NoBackendAvailable) {
        return true;
    }
    // Past this point only OtherError is left, a catch-all code, so the error text has to tell a
    // missing service from other failures.
    if (job.error() != QKeychain::OtherError) {
        return false;
    }
    const QString text = job.errorString();
    return text.contains(QStringLiteral("org.freedesktop.DBus.Error.ServiceUnknown"))
        || (text.contains(QStringLiteral("org.freedesktop.secrets")) && text.contains(QStringLiteral("not provided")))
        || text.contains(QStringLiteral("Cannot autolaunch D-Bus"))
        || text.contains(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
}

// Being noreturn, it can end the default branch of read(), which has no value to return there.
[[noreturn]] void fail(const QKeychain::Job &job)
{
    // The unavailable error derives from CredentialStoreError, so a handler for the general type
    // catches both.
    if (noStore(job)) {
        throw CredentialStoreUnavailableError();
    }
    throw CredentialStoreError(describe(job));
}

} // namespace

TextPair credentialStoreUnavailableText()
{
#if defined(Q_OS_WIN)
    return { QStringLiteral("The system's credential store (Windows Credential Manager) is not available, so saved "
                            "servers and network sharing settings cannot be read or saved. Run Vesk in your own "
                            "Windows sign-in, where saving credentials is allowed (a policy can forbid it), and try "
                            "again."),
        QStringLiteral("系统凭据存储（Windows 凭据管理器）不可用，已保存的服务器和网络共享设置无法读取或保存。请在允许"
                       "保存凭据的 Windows 登录会话中运行 Vesk（策略可能禁止保存凭据）后重试。") };
#else
    return { QStringLiteral("The system's credential store is not available, so saved servers and network sharing "
                            "settings cannot be read or saved. Start the desktop's secret service (for example "
                            "GNOME Keyring) and try again."),
        QStringLiteral("系统凭据存储不可用，已保存的服务器和网络共享设置无法读取或保存。请启动桌面的密钥服务（例如 "
                       "GNOME 密钥环）后重试。") };
#endif
}

CredentialStoreUnavailableError::CredentialStoreUnavailableError()
    : CredentialStoreError(AppI18n::pickCurrent(credentialStoreUnavailableText()))
{ }

bool isCredentialStoreUnavailable(const std::exception_ptr &error)
{
    // Rethrowing a null exception_ptr is not allowed, so "no error" is answered first.
    if (!error) {
        return false;
    }
    try {
        std::rethrow_exception(error);
    } catch (const CredentialStoreUnavailableError &) {
        return true;
    } catch (...) {
        return false;
    }
}

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : m_service(std::move(service))
{ }

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(QString key)
{
    JobPointer<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    // A keychain job deletes itself after finishing by default. Here its error and text are read
    // after that, and JobPointer already owns the deletion.
    job->setAutoDelete(false);
    job->setKey(key);
    auto finished = finishedOf(job.get());
    job->start();
    co_await std::move(finished);
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->textData();
    // A key that was never written is an ordinary outcome, told apart from a failure by the empty
    // optional.
    case QKeychain::EntryNotFound:
        co_return std::nullopt;
    default:
        fail(*job);
    }
}

QCoro::Task<> KeychainCredentialStore::write(QString key, QString value)
{
    JobPointer<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_service));
    job->setAutoDelete(false);
    job->setKey(key);
    job->setTextData(value);
    auto finished = finishedOf(job.get());
    job->start();
    co_await std::move(finished);
    if (job->error() != QKeychain::NoError) {
        fail(*job);
    }
}

SecureStorage::SecureStorage(std::shared_ptr<CredentialStore> store)
    : m_store(std::move(store))
{ }

// N.B. keys are named locals: GCC 12 mishandles temporaries built inside a co_await expression.
QCoro::Task<std::optional<QString>> SecureStorage::readDeployments()
{
    QString key = QString::fromLatin1(kDeploymentsKey);
    co_return co_await m_store->read(std::move(key));
}

QCoro::Task<> SecureStorage::writeDeployments(QString text)
{
    QString key = QString::fromLatin1(kDeploymentsKey);
    co_await m_store->write(std::move(key), std::move(text));
}

QCoro::Task<std::optional<QString>> SecureStorage::readNetworkSharing()
{
    QString key = QString::fromLatin1(kNetworkSharingKey);
    co_return co_await m_store->read(std::move(key));
}

QCoro::Task<> SecureStorage::writeNetworkSharing(QString text)
{
    QString key = QString::fromLatin1(kNetworkSharingKey);
    co_await m_store->write(std::move(key), std::move(text));
}

// The first call starts the load; a call arriving while it runs waits on the same one, and later
// calls get the finished value. With separate loads, two early callers could both find nothing
// stored and each create a different id.
QCoro::Task<QString> SecureStorage::readOrCreateDeviceId()
{
    // A failed load is not kept: the next caller starts a new one.
    if (!m_deviceId.isValid() || (m_deviceId.isDone() && m_deviceId.hasError())) {
        // Each load gets its own string, so a retry shares nothing with the failed load before it.
        m_deviceIdValue = std::make_shared<QString>();
        m_deviceId = SharedFuture<>(loadDeviceId(m_store, m_deviceIdValue));
    }
    // Local copies keep this caller on the load it joined, even if another call replaces the
    // members during the wait.
    const SharedFuture<> load = m_deviceId;
    const std::shared_ptr<const QString> value = m_deviceIdValue;
    co_await load.wait();
    // N.B. copied into a local: every waiter must get the value, none may move it out of the shared one.
    QString identity = *value;
    co_return identity;
}

// Works only on its arguments, whose shared ownership keeps the store and the result alive for as
// long as the load runs.
QCoro::Task<> SecureStorage::loadDeviceId(std::shared_ptr<CredentialStore> store, std::shared_ptr<QString> result)
{
    QString readKey = QString::fromLatin1(kDeviceIdKey);
    const std::optional<QString> stored = co_await store->read(std::move(readKey));
    // An empty stored text counts as no id and is replaced by a new one.
    if (stored && !stored->isEmpty()) {
        *result = *stored;
        co_return;
    }
    const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    QString writeKey = QString::fromLatin1(kDeviceIdKey);
    QString value = created;
    // The result is set only after the write has succeeded. If the write throws, the waiters get
    // the error, and no id is handed out that would be different after the next start.
    co_await store->write(std::move(writeKey), std::move(value));
    *result = created;
}

} // namespace vesk
