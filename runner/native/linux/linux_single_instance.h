#pragma once

#include "runner/native/linux/unique_fd.h"
#include "runner/native/single_instance.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::runner::native::linux_impl {

// Commands a second start sends to the running instance over its socket, one line each; the answer is one line,
// "1" when the request was taken and "0" when it was dropped.
inline constexpr std::string_view kActivateCommand = "activate";
inline constexpr std::string_view kShutdownForUpdateCommand = "shutdownForUpdate";

// The folder of the instance lock and socket: $XDG_RUNTIME_DIR when it is set, else /tmp/vesk-<uid> (made with
// mode 0700). nullopt when that folder is not a directory of this user that only this user can write to.
std::optional<std::filesystem::path> instanceFolder();
// "vesk-desktop-<uid>.lock" and "vesk-desktop-<uid>.sock" in `folder`.
std::filesystem::path instanceLockPath(const std::filesystem::path &folder);
std::filesystem::path instanceSocketPath(const std::filesystem::path &folder);

// Sends `command` to the instance listening on `socketPath` and returns its one-line answer (without the line
// break); nullopt when nothing listens there, the listener is another user, or no answer came within `timeout`.
std::optional<std::string> sendInstanceCommand(
    const std::filesystem::path &socketPath, std::string_view command, std::chrono::milliseconds timeout);

// The instance lock as an exclusive flock on a user-only lock file: the system drops it when the holder ends in any
// way, which is the "abandoned" case of a mutex. The running instance listens on the socket beside it.
class LinuxInstancePlatform : public InstancePlatform {
public:
    // Empty paths make createLock fail.
    LinuxInstancePlatform(std::filesystem::path lockPath, std::filesystem::path socketPath);
    ~LinuxInstancePlatform() override;

    LockState createLock() override;
    bool tryTakeLock() override;
    bool activateRunningInstance() override;
    void pause(std::chrono::milliseconds duration) override;
    std::uint64_t nowMs() override;
    void release() override;

private:
    std::filesystem::path m_lockPath;
    std::filesystem::path m_socketPath;
    UniqueFd m_lock;
    bool m_owned = false;
};

} // namespace vesk::runner::native::linux_impl
