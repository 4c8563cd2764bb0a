#pragma once

#include "runner/native/background_service.h"

#include <string>

namespace vesk::runner::native::windows_impl {

// Asks the local service control manager whether the service exists (connect and query-status rights only).
ServiceState queryService(const std::wstring &serviceName);

} // namespace vesk::runner::native::windows_impl
