/*
 * Checks the device report scheduler and the payload service as the providers build them. The
 * scheduler takes its schedule from the settings box of the registered local store and saves it
 * back there, so the store has to be registered, and a schedule stored, before the provider is
 * first read. Saves finish later than the read, which is why the tests wait for savesDone before
 * looking at the box.
 */
#include "client/core/storage/box.h"
#include "client/core/storage/box_store.h"
#include "client/core/storage/local_store.h"
#include "client/core/storage/secure_storage.h"
#include "client/features/auth/device_info_service.h"
#include "client/features/auth/device_report_providers.h"
#include "tests/support/run_task.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace vesk {
namespace {

class DeviceReportWiring : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_store = std::make_shared<BoxStore>(m_dir.path());
        m_settings = test::runTask(m_store->openBox(QStringLiteral("settings")));
        setLocalStore(m_store);
    }
    // The container goes first, so its scheduler is stopped before the store closes. One test
    // closes the store itself, hence the check. Clearing the local store keeps it from reaching
    // the next test.
    void TearDown() override
    {
        m_container.dispose();
        if (!m_store->isClosed()) {
            test::runTask(m_store->close());
        }
        setLocalStore(nullptr);
    }

    // Declared first, so destroyed last: the folder outlives the members that use it.
    QTemporaryDir m_dir;
    std::shared_ptr<BoxStore> m_store;
    Box *m_settings = nullptr;
    ProviderContainer m_container;
};

TEST_F(DeviceReportWiring, TheScheduleComesFromAndGoesToTheSettingsBox)
{
    const qint64 due = QDateTime::currentMSecsSinceEpoch() + 2 * 3600 * 1000;
    Json stored = { { "next_at_ms", due }, { "failures", 3 } };
    test::runTask(m_settings->put(kDeviceActivityScheduleKey, std::move(stored)));

    const auto scheduler = m_container.read(deviceReportSchedulerProvider);
    EXPECT_TRUE(scheduler->isStarted());
    EXPECT_EQ(scheduler->dueTime()->toMSecsSinceEpoch(), due);
    EXPECT_EQ(scheduler->failures(), 3);

    // A schedule that cannot be trusted is replaced, and the new one is written back.
    test::runTask(m_settings->put(kDeviceActivityScheduleKey, Json { { "next_at_ms", 1 }, { "failures", 1 } }));
    // A second container builds its own scheduler from the box as it is now. A due time of 1 ms
    // after the epoch is long past, so a new one within a minute from now replaces it, while the
    // failure count of 1 is kept.
    ProviderContainer fresh;
    const auto replaced = fresh.read(deviceReportSchedulerProvider);
    test::runTask(replaced->savesDone());
    const Json written = m_settings->get(kDeviceActivityScheduleKey).value();
    EXPECT_EQ(written["next_at_ms"].get<qint64>(), replaced->dueTime()->toMSecsSinceEpoch());
    EXPECT_EQ(written["failures"].get<int>(), 1);
    EXPECT_LE(written["next_at_ms"].get<qint64>(), QDateTime::currentMSecsSinceEpoch() + 60'000);

    // Disposing the container stops the scheduler.
    fresh.dispose();
    EXPECT_FALSE(replaced->isStarted());
}

TEST_F(DeviceReportWiring, AClosedSettingsBoxIsNeitherReadNorWritten)
{
    // The 5 is a marker: had the closed box been read, failures() would not be 0.
    test::runTask(m_settings->put(kDeviceActivityScheduleKey, Json { { "failures", 5 } }));
    test::runTask(m_store->close());
    const auto scheduler = m_container.read(deviceReportSchedulerProvider);
    test::runTask(scheduler->savesDone());
    EXPECT_EQ(scheduler->failures(), 0);
    EXPECT_TRUE(scheduler->dueTime().has_value());
}

TEST(DeviceInfo, ThePayloadCarriesTheInstallationIdAndThePlatform)
{
    DeviceInfoService service([]() -> QCoro::Task<QString> { co_return QStringLiteral("id-1"); });
    const Json payload = test::runTask(service.buildPayload());
    EXPECT_EQ(payload.dump(), R"({"install_id":"id-1","platform":"windows"})");

    // The app's service takes the installation id from the credential store, creating it once.
    struct MemoryStore : CredentialStore {
        std::map<QString, QString> values;
        // A missing key gives nullopt, not an empty string. The key is taken by value so that it
        // lives in the coroutine's own frame.
        QCoro::Task<std::optional<QString>> read(QString key) override
        {
            const auto it = values.find(key);
            co_return it == values.end() ? std::nullopt : std::optional<QString>(it->second);
        }
        QCoro::Task<> write(QString key, QString value) override
        {
            values[key] = value;
            co_return;
        }
    };
    auto store = std::make_shared<MemoryStore>();
    ProviderContainer container;
    // The override has to come before the first read of the service.
    container.overrideWith(secureStorageProvider, std::make_shared<SecureStorage>(store));
    const Json first = test::runTask(container.read(deviceInfoServiceProvider)->buildPayload());
    ASSERT_TRUE(first["install_id"].is_string());
    EXPECT_FALSE(first["install_id"].get<std::string>().empty());
    // operator[] would insert an empty string for a missing key; the check above that the id is
    // not empty keeps that from passing as a match.
    EXPECT_EQ(fromUtf8(first["install_id"].get<std::string>()), store->values[QStringLiteral("device_id")]);
}

} // namespace
} // namespace vesk
