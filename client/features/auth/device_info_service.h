#pragma once

#include "client/core/state/provider_container.h"
#include "client/shared/json.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

namespace vesk {

// The installation's identity as the device report carries it.
class DeviceInfoService {
public:
    // `installId` reads the installation id from the credential store, creating it on first use.
    explicit DeviceInfoService(std::function<QCoro::Task<QString>()> installId);

    // {"install_id": the installation id, "platform": "windows"}.
    QCoro::Task<Json> buildPayload();

private:
    std::function<QCoro::Task<QString>()> m_installId;
};

// The installation id comes from the credential store ("device_id"), created on first use.
extern const Provider<DeviceInfoService> deviceInfoServiceProvider;

} // namespace vesk
