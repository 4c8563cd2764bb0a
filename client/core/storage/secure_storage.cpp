#include "client/core/storage/secure_storage.h"

#include <QUuid>

#include <QCoro/QCoroSignal>

#include <qt6keychain/keychain.h>

namespace vesk {

namespace {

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
    const QString detail
        = job.errorString().isEmpty() ? QStringLiteral("error %1").arg(int(job.error())) : job.errorString();
    return QStringLiteral("Credential store failed for \"%1\": %2").arg(job.key(), detail);
}

} // namespace

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : m_service(std::move(service))
{ }

QCoro::Task<std::optional<QString>> KeychainCredentialStore::read(QString key)
{
    JobPointer<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_service));
    job->setAutoDelete(false);
    job->setKey(key);
    auto finished = finishedOf(job.get());
    job->start();
    co_await std::move(finished);
    switch (job->error()) {
    case QKeychain::NoError:
        co_return job->textData();
    case QKeychain::EntryNotFound:
        co_return std::nullopt;
    default:
        throw CredentialStoreError(describe(*job));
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
        throw CredentialStoreError(describe(*job));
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

QCoro::Task<QString> SecureStorage::readOrCreateDeviceId()
{
    // A failed load is not kept: the next caller starts a new one.
    if (!m_deviceId.isValid() || (m_deviceId.isDone() && m_deviceId.hasError())) {
        m_deviceIdValue = std::make_shared<QString>();
        m_deviceId = SharedFuture<>(loadDeviceId(m_store, m_deviceIdValue));
    }
    const SharedFuture<> load = m_deviceId;
    const std::shared_ptr<const QString> value = m_deviceIdValue;
    co_await load.wait();
    // N.B. copied into a local: every waiter must get the value, none may move it out of the shared one.
    QString identity = *value;
    co_return identity;
}

QCoro::Task<> SecureStorage::loadDeviceId(std::shared_ptr<CredentialStore> store, std::shared_ptr<QString> result)
{
    QString readKey = QString::fromLatin1(kDeviceIdKey);
    const std::optional<QString> stored = co_await store->read(std::move(readKey));
    if (stored && !stored->isEmpty()) {
        *result = *stored;
        co_return;
    }
    const QString created = QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
    QString writeKey = QString::fromLatin1(kDeviceIdKey);
    QString value = created;
    co_await store->write(std::move(writeKey), std::move(value));
    *result = created;
}

} // namespace vesk
