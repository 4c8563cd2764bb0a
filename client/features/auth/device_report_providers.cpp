/*
 * Connects the device report scheduler to the app: the schedule lives in the settings box, the
 * payload comes from DeviceInfoService and the address from the configured API base. The box is
 * looked up again for each load and save instead of being kept, because it can close while the
 * scheduler lives.
 */
#include "client/features/auth/device_report_providers.h"

#include "client/core/api/api_host.h"
#include "client/core/api/api_providers.h"
#include "client/core/errors/app_exception.h"
#include "client/core/storage/box.h"
#include "client/core/storage/local_store.h"
#include "client/features/auth/device_info_service.h"
#include "client/packages/device_reporting/device_report_client.h"

#include <memory>

namespace vesk {

namespace {

const QString kSettingsBox = QStringLiteral("settings");

// The box "settings" while it is open, else null.
Box *openSettings()
{
    // A StateError from the store counts as a closed box, so callers have a single null case to
    // handle.
    try {
        BoxStore &store = localStore();
        if (store.isClosed() || !store.isBoxOpen(kSettingsBox)) {
            return nullptr;
        }
        Box *box = store.box(kSettingsBox);
        return box && box->isOpen() ? box : nullptr;
    } catch (const StateError &) {
        return nullptr;
    }
}

QCoro::Task<> saveSchedule(Json schedule)
{
    // With the box closed the schedule is dropped without an error.
    if (Box *box = openSettings()) {
        co_await box->put(kDeviceActivityScheduleKey, std::move(schedule));
    }
}

QCoro::Task<> sendReport(std::shared_ptr<DeviceInfoService> info, QUrl address)
{
    // Checked before the payload is built, so a report without an address neither reads nor
    // creates an installation id.
    if (!address.isValid() || address.isEmpty()) {
        throw StateError(QStringLiteral("The device report address is not set"));
    }
    Json payload = co_await info->buildPayload();
    co_await postDeviceReport(std::move(address), std::move(payload));
}

} // namespace

// The makers' API base address is a setting (no host is built in); without it no report is sent.
const Provider<DeviceReportAddress> deviceReportAddressProvider { "deviceReportAddress",
    [](ProviderContainer &) {
        auto address = std::make_shared<DeviceReportAddress>();
        const QString base = makersApiBaseUrl(openSettings());
        if (!base.isEmpty()) {
            address->url = QUrl(base + QStringLiteral("/client/devices/report"));
        }
        return address;
    } };

const Provider<DeviceReportScheduler> deviceReportSchedulerProvider { "deviceReportScheduler",
    [](ProviderContainer &container) {
        const auto info = container.read(deviceInfoServiceProvider);
        // The address is copied here; the scheduler's later reports keep using this copy.
        const QUrl address = container.read(deviceReportAddressProvider)->url;
        auto scheduler = std::make_shared<DeviceReportScheduler>(
            []() -> std::optional<Json> {
                if (Box *box = openSettings()) {
                    return box->get(kDeviceActivityScheduleKey);
                }
                return std::nullopt;
            },
            [](Json schedule) { return saveSchedule(std::move(schedule)); },
            [info, address]() { return sendReport(info, address); });
        // Started after the load, save and send functions are in place, since starting may call
        // them.
        scheduler->start();
        return scheduler;
    } };

} // namespace vesk
