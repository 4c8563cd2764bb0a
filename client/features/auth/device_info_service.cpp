/*
 * Builds the JSON object that identifies this installation in a device report. The id comes from a
 * function handed in at construction, which the provider binds to the secure storage.
 */
#include "client/features/auth/device_info_service.h"

#include "client/core/errors/app_exception.h"
#include "client/core/storage/secure_storage.h"

namespace vesk {

DeviceInfoService::DeviceInfoService(std::function<QCoro::Task<QString>()> installId)
    : m_installId(std::move(installId))
{ }

QCoro::Task<Json> DeviceInfoService::buildPayload()
{
    // Calling an empty std::function would throw std::bad_function_call, so a missing source is
    // reported as a StateError instead.
    if (!m_installId) {
        throw StateError(QStringLiteral("The credential store is not available"));
    }
    const QString id = co_await m_installId();
    Json payload = Json::object();
    payload["install_id"] = toUtf8(id);
    payload["platform"] = "windows";
    co_return payload;
}

const Provider<DeviceInfoService> deviceInfoServiceProvider { "deviceInfoService",
    [](ProviderContainer &container) {
        // The lambda shares ownership of the storage, which therefore lives at least as long as
        // the service.
        std::shared_ptr<SecureStorage> storage = container.read(secureStorageProvider);
        return std::make_shared<DeviceInfoService>([storage] { return storage->readOrCreateDeviceId(); });
    } };

} // namespace vesk
