/*
 * Tells whether a service is installed from a single stat of its record file, without reading the
 * content.
 */
#include "runner/native/linux/linux_service_query.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace vesk::runner::native::linux_impl {

ServiceState queryServiceRecord(const std::filesystem::path &folder, std::string_view serviceName)
{
    const std::filesystem::path record = folder / (std::string(serviceName) + ".json");
    struct stat info { };
    if (::stat(record.c_str(), &info) == 0) {
        // Something other than a regular file, such as a directory of that name, does not count as
        // a record.
        return S_ISREG(info.st_mode) ? ServiceState::Installed : ServiceState::Absent;
    }
    return errno == ENOENT || errno == ENOTDIR ? ServiceState::Absent : ServiceState::Unknown;
}

} // namespace vesk::runner::native::linux_impl
