#pragma once

#include "sharing-service/pipe_protocol.h"
#include "sharing-service/records.h"
#include "sharing-service/result.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// What the sharing service needs of the operating system. Windows: the service control manager, the registry with
// the data protection API, named pipes, IP Helper and job objects. Linux (development and tests): a service record
// and a root-only 0600 state file under one folder, the service's lock in that folder for what the service manager
// knows of its one process, a Unix socket with peer credentials, procfs/netlink, and a reaper per core. Short-lived command-line runs and the service process call these; see each for threads.
namespace vesk::sharing {

inline constexpr const char *kServiceName = "VeskNetworkSharing";

// Owner of the service: the SID string of the installing user (Windows) or the user id in decimal (Linux).
Result<std::string> ownerSid();
Result<std::string> currentOwner();
// Whether the service exists; false without an error when it does not.
Result<bool> serviceInstalled();

// The protected settings (the engine's save hook) and their reading at service start (nullopt: nothing stored).
Status saveSettings(const Settings &settings);
Result<std::optional<Settings>> loadSettings();

// "ADMIN_INSTALL_REQUIRED" unless the program and the core beside it lie in folders only trusted accounts change.
Status secureInstallPath(const std::string &program);
Status installService(const std::string &owner);
// "start", "stop", "remove", each optionally followed by "-owned".
Status controlService(const std::string &action);
// "install" or "remove" with administrator rights, asking for them when the process lacks them.
Status elevate(const std::string &command);

Result<std::string> ownExecutablePath();
// The tunnel core beside the program.
std::string corePath();
// The engine's network hook.
Result<Network> physicalNetwork();
// The engine cycle's interval (8 seconds; a development override on Linux).
std::chrono::milliseconds engineInterval();

// The pipe server with the owner's access list, and the verified client connection to the running service.
Result<std::unique_ptr<PipeListener>> createPipeListener(const std::string &owner);
Result<std::unique_ptr<PipeConnection>> dialService();

// "run-service": connects to the service manager (Windows) or runs in the foreground until SIGTERM/SIGINT (Linux);
// the process exit code. Linux only: 4 with {"error":"service is already running"} when another service holds the
// lock, 5 with the reason when the lock cannot be taken, the process cannot be recorded or the limit on open files
// leaves the service no room, 6 with {"error":"service is not installed"} when there is no service record.
int runService();

} // namespace vesk::sharing
