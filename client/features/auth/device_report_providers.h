#pragma once

#include "client/core/state/provider_container.h"
#include "client/packages/device_reporting/device_report_scheduler.h"

#include <QUrl>

namespace vesk {

// The settings key of the report schedule.
inline const QString kDeviceActivityScheduleKey = QStringLiteral("device_activity_schedule_v1");

// The report's address: "/api/client/devices/report" on the makers' API host. The host is a deployment
// setting that the API client brings; until it is set the address is empty and a report fails before any
// request is made.
struct DeviceReportAddress {
    QUrl url;
};

extern const Provider<DeviceReportAddress> deviceReportAddressProvider;

// The app's scheduler: loads and saves its schedule in the box "settings" while that box is open (nothing
// is loaded or saved once it is closed), sends the installation's payload to the report address, starts at
// once and stops when the container is disposed. Start-up reads it once as its last step.
extern const Provider<DeviceReportScheduler> deviceReportSchedulerProvider;

} // namespace vesk
