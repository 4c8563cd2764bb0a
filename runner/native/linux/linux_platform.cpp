// The runner's operating-system services on Linux, each standing in for its Windows counterpart: real where this
// machine has the facility, recorded where it has none.
//   single instance      a lock file and a Unix socket of this user's (for the Windows mutex and window message)
//   kill-on-close job    the processes handed over are held (by pidfd) and killed when the job is closed
//   physical network     the kernel's routes and interfaces, read for real
//   sharing service      its record in the service-manager stand-in's folder (for the service control manager)
//   TUN UDP guard        the filter plan is made as on Windows and recorded; no filter goes into the kernel
//   power request        recorded only
//   console, COM, taskbar identity and window theme: nothing to do here
#include "runner/native/command_line.h"
#include "runner/native/linux/linux_network.h"
#include "runner/native/linux/linux_process_job.h"
#include "runner/native/linux/linux_service_query.h"
#include "runner/native/linux/linux_single_instance.h"
#include "runner/native/linux/linux_tun_guard.h"
#include "runner/native/platform.h"
#include "runner/native/runner_paths.h"
#include "runner/native/text_conversion.h"

#include <filesystem>
#include <system_error>

namespace vesk::runner::native {

std::vector<std::string> processArguments(const std::vector<std::string_view> &fallback)
{
    return argumentsFromUtf8(fallback);
}

std::unique_ptr<InstancePlatform> makeInstancePlatform()
{
    const auto folder = linux_impl::instanceFolder();
    if (!folder) {
        return std::make_unique<linux_impl::LinuxInstancePlatform>(std::filesystem::path(), std::filesystem::path());
    }
    return std::make_unique<linux_impl::LinuxInstancePlatform>(
        linux_impl::instanceLockPath(*folder), linux_impl::instanceSocketPath(*folder));
}

std::unique_ptr<GuardBackend> makeGuardBackend()
{
    return std::make_unique<linux_impl::RecordingGuardBackend>();
}

std::unique_ptr<PowerRequest> makePowerRequest()
{
    return std::make_unique<RecordedPowerRequest>();
}

std::unique_ptr<ProcessJob> makeProcessJob()
{
    return std::make_unique<linux_impl::LinuxProcessJob>();
}

ServiceState querySharingService()
{
    return linux_impl::queryServiceRecord(linux_impl::kServiceRecordsFolder, kSharingServiceName);
}

std::optional<PhysicalNetwork> readPhysicalNetwork()
{
    return linux_impl::readLinuxPhysicalNetwork();
}

std::u16string runnerExecutablePath()
{
    std::error_code error;
    const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return {};
    }
    return utf8ToUtf16(path.string()).value_or(std::u16string());
}

std::u16string sharingCorePath()
{
    const std::u16string runner = runnerExecutablePath();
    return runner.empty() ? std::u16string() : sharingCorePathFor(runner, u"/", u"vesk-share");
}

void attachParentConsole() { }

ComApartment::ComApartment() = default;
ComApartment::~ComApartment() = default;

void setProcessIdentity() { }

bool setWindowRelaunchProperties(std::uintptr_t)
{
    return false;
}

void clearWindowRelaunchProperties(std::uintptr_t) { }

void applySystemTheme(std::uintptr_t) { }

} // namespace vesk::runner::native
