/*
 * Tells whether a service exists by opening it, so a stopped service counts as installed too. Only
 * the explicit does-not-exist error means Absent; a refused or failed call gives Unknown.
 */
#include "runner/native/windows/windows_service_query.h"

#include "runner/native/windows/unique_handle.h"

namespace vesk::runner::native::windows_impl {

ServiceState queryService(const std::wstring &serviceName)
{
    UniqueServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return ServiceState::Unknown;
    }
    UniqueServiceHandle service(::OpenServiceW(manager.get(), serviceName.c_str(), SERVICE_QUERY_STATUS));
    if (service) {
        return ServiceState::Installed;
    }
    return ::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST ? ServiceState::Absent : ServiceState::Unknown;
}

} // namespace vesk::runner::native::windows_impl
