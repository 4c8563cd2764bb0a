#pragma once

#include "runner/native/background_service.h"
#include "runner/native/physical_network.h"
#include "runner/native/power_request.h"
#include "runner/native/process_job.h"
#include "runner/native/single_instance.h"
#include "runner/native/tun_udp_guard.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vesk::runner::native {

// The operating-system services of the runner, one implementation per platform (runner/native/windows and
// runner/native/linux). Everything here runs on the main thread.

// The per-user instance lock of this platform.
std::unique_ptr<InstancePlatform> makeInstancePlatform();
// The filtering half of the TUN UDP guard (Linux: records the planned filters; no kernel filters).
std::unique_ptr<GuardBackend> makeGuardBackend();
// The power request (Linux: recorded only; the Qt side adds the logind inhibitor).
std::unique_ptr<PowerRequest> makePowerRequest();
// The job that ends watched processes with the runner.
std::unique_ptr<ProcessJob> makeProcessJob();
// Whether the network-sharing background service is installed.
ServiceState querySharingService();
// The physical adapter that carries the default route; nullopt when none qualifies or the tables are unreadable.
std::optional<PhysicalNetwork> readPhysicalNetwork();

// The running executable's full path; empty when it cannot be read.
std::u16string runnerExecutablePath();
// The sharing core that sits beside the runner ("vesk-share.exe" on Windows, "vesk-share" elsewhere); empty
// when the runner's path cannot be read.
std::u16string sharingCorePath();

// Windows: a GUI program has no console of its own; when the process that started it has one (a terminal), the
// standard output and error streams are written there from now on. Nothing when there is none, and elsewhere.
void attachParentConsole();

// Windows: COM for the calling thread as a single-threaded apartment, from construction to destruction (only when
// the initialisation succeeded). Nothing elsewhere.
class ComApartment {
public:
    ComApartment();
    ~ComApartment();
    ComApartment(const ComApartment &) = delete;
    ComApartment &operator=(const ComApartment &) = delete;

private:
    bool m_initialised = false;
};

// Windows: sets the explicit AppUserModelID and repairs pinned taskbar shortcuts; needs COM on this thread.
// Nothing elsewhere.
void setProcessIdentity();
// Windows (the argument is an HWND): the taskbar relaunch properties of a top-level window; true when all four were
// set. False elsewhere.
bool setWindowRelaunchProperties(std::uintptr_t window);
void clearWindowRelaunchProperties(std::uintptr_t window);
// Windows: dark title bar when apps use the dark theme; nothing when the setting cannot be read, and elsewhere.
void applySystemTheme(std::uintptr_t window);

} // namespace vesk::runner::native
