#include "client/features/auth/device_info_service.h"

#include "client/core/errors/app_exception.h"

namespace vesk {

namespace {

QCoro::Task<QString> noInstallId()
{
    throw StateError(QStringLiteral("The credential store is not available"));
    co_return QString();
}

} // namespace

DeviceInfoService::DeviceInfoService(std::function<QCoro::Task<QString>()> installId)
    : m_installId(std::move(installId))
{ }

QCoro::Task<Json> DeviceInfoService::buildPayload()
{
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
    [](ProviderContainer &) { return std::make_shared<DeviceInfoService>([] { return noInstallId(); }); } };

} // namespace vesk
