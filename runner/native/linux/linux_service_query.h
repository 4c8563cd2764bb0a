#pragma once

#include "runner/native/background_service.h"

#include <filesystem>
#include <string_view>

namespace vesk::runner::native::linux_impl {

// Where the Linux stand-in of the service control manager keeps its service records: one file
// "<service name>.json" per installed service.
inline constexpr const char *kServiceRecordsFolder = "/var/lib/vesk/services";

// Installed when the service's record file exists in `folder`; Absent when it (or the folder) does not; Unknown
// when the folder cannot be searched.
ServiceState queryServiceRecord(const std::filesystem::path &folder, std::string_view serviceName);

} // namespace vesk::runner::native::linux_impl
