/*
 * Decides which start of the program owns the instance and lets another start talk to the owner.
 * createLock() opens the lock file and tries the flock once; after Held the descriptor stays open
 * so that tryTakeLock() can try again. A start without the lock can send a one-line command over
 * the Unix socket and read a one-line answer, with one steady-clock deadline for all the waiting
 * in that exchange. The folder for both files must belong to the effective user.
 */
#include "runner/native/linux/linux_single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vesk::runner::native::linux_impl {

namespace {

// A folder that only this user can write to: a directory owned by the effective user, without write access for
// the group or others. `followLinks` false refuses a symbolic link in its place.
bool isPrivateFolder(const std::filesystem::path &folder, bool followLinks)
{
    // The mask 022 picks the write bits of group and others: mode 0755 gives 0 and passes, 0775
    // leaves 020 and is refused.
    struct stat info { };
    const int result = followLinks ? ::stat(folder.c_str(), &info) : ::lstat(folder.c_str(), &info);
    return result == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 022) == 0;
}

std::string userTag()
{
    return std::to_string(static_cast<unsigned long>(::geteuid()));
}

std::uint64_t steadyMs()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, std::uint64_t deadline)
{
    for (;;) {
        const std::uint64_t now = steadyMs();
        if (now >= deadline) {
            return false;
        }
        pollfd entry { fd, events, 0 };
        // poll is given only the time left, so an interrupted wait does not start the timeout
        // over. A result above 0 may also mean an error or hang-up, which the caller's next socket
        // call finds out.
        const int ready = ::poll(&entry, 1, static_cast<int>(deadline - now));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

} // namespace

std::optional<std::filesystem::path> instanceFolder()
{
    if (const char *runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::filesystem::path folder(runtime);
        // A runtime folder that is set but unsuitable ends the search; /tmp is not tried instead.
        if (!folder.is_absolute() || !isPrivateFolder(folder, true)) {
            return std::nullopt;
        }
        return folder;
    }
    std::filesystem::path folder = std::filesystem::path("/tmp") / ("vesk-" + userTag());
    // The folder may be left from an earlier start, so EEXIST goes on to the ownership check.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::nullopt;
    }
    // N.B. /tmp is shared: a folder of this name made by someone else, or a link, is refused.
    if (!isPrivateFolder(folder, false)) {
        return std::nullopt;
    }
    return folder;
}

std::filesystem::path instanceLockPath(const std::filesystem::path &folder)
{
    return folder / ("vesk-desktop-" + userTag() + ".lock");
}

std::filesystem::path instanceSocketPath(const std::filesystem::path &folder)
{
    return folder / ("vesk-desktop-" + userTag() + ".sock");
}

std::optional<std::string> sendInstanceCommand(
    const std::filesystem::path &socketPath, std::string_view command, std::chrono::milliseconds timeout)
{
    const std::string path = socketPath.string();
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero, which the zeroed address supplies after
    // the copy.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    // Non-blocking, so that the waiting happens in waitFor, under the deadline, and not inside
    // send or recv.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) {
        return std::nullopt;
    }
    const std::uint64_t deadline = steadyMs() + static_cast<std::uint64_t>(timeout.count());
    if (::connect(socket.get(), reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
            return std::nullopt;
        }
        if (!waitFor(socket.get(), POLLOUT, deadline)) {
            return std::nullopt;
        }
        // Writable only means that the connection attempt is over; SO_ERROR tells whether it
        // succeeded.
        int error = 0;
        socklen_t length = sizeof(error);
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            return std::nullopt;
        }
    }
    // Only an instance of this same user may be asked.
    ucred peer {};
    socklen_t peerLength = sizeof(peer);
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 || peer.uid != ::geteuid()) {
        return std::nullopt;
    }
    std::string message(command);
    message += '\n';
    std::size_t sent = 0;
    while (sent < message.size()) {
        // send may take only part of the message, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a closed peer into an error return instead of a SIGPIPE, which by default would
        // end the process.
        const ssize_t written = ::send(socket.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return std::nullopt;
        }
        if (!waitFor(socket.get(), POLLOUT, deadline)) {
            return std::nullopt;
        }
    }
    std::string answer;
    char buffer[64];
    for (;;) {
        const ssize_t received = ::recv(socket.get(), buffer, sizeof(buffer), 0);
        if (received > 0) {
            answer.append(buffer, static_cast<std::size_t>(received));
            // The answer may come in pieces; it is complete at the first line break, and what
            // follows is dropped.
            if (const auto end = answer.find('\n'); end != std::string::npos) {
                answer.resize(end);
                return answer;
            }
            // An answer without a line break is given up once it passes 256 bytes: four full
            // buffers make exactly 256 and go on, a fifth does not.
            if (answer.size() > 256) {
                return std::nullopt;
            }
            continue;
        }
        if (received == 0 || (errno != EAGAIN && errno != EINTR)) {
            return std::nullopt;
        }
        if (!waitFor(socket.get(), POLLIN, deadline)) {
            return std::nullopt;
        }
    }
}

LinuxInstancePlatform::LinuxInstancePlatform(std::filesystem::path lockPath, std::filesystem::path socketPath)
    : m_lockPath(std::move(lockPath))
    , m_socketPath(std::move(socketPath))
{ }

LinuxInstancePlatform::~LinuxInstancePlatform()
{
    release();
}

InstancePlatform::LockState LinuxInstancePlatform::createLock()
{
    release();
    if (m_lockPath.empty()) {
        return LockState::Failed;
    }
    // O_CLOEXEC keeps the descriptor from programs this one executes: an flock belongs to the open
    // file, so an inherited copy could hold the lock after this process ended. O_NOFOLLOW refuses
    // a symbolic link at the lock path.
    m_lock.reset(::open(m_lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_lock.valid()) {
        return LockState::Failed;
    }
    if (::flock(m_lock.get(), LOCK_EX | LOCK_NB) == 0) {
        m_owned = true;
        return LockState::Created;
    }
    if (errno == EWOULDBLOCK) {
        return LockState::Held;
    }
    m_lock.reset();
    return LockState::Failed;
}

bool LinuxInstancePlatform::tryTakeLock()
{
    if (!m_lock.valid()) {
        return false;
    }
    if (!m_owned && ::flock(m_lock.get(), LOCK_EX | LOCK_NB) == 0) {
        m_owned = true;
    }
    return m_owned;
}

bool LinuxInstancePlatform::activateRunningInstance()
{
    // No answer and an answer other than "1" both count as not activated.
    const auto answer = sendInstanceCommand(m_socketPath, kActivateCommand, kActivationSendTimeout);
    return answer && *answer == "1";
}

void LinuxInstancePlatform::pause(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

std::uint64_t LinuxInstancePlatform::nowMs()
{
    return steadyMs();
}

void LinuxInstancePlatform::release()
{
    if (m_owned && m_lock.valid()) {
        ::flock(m_lock.get(), LOCK_UN);
    }
    // The lock file stays on disk; a second call finds nothing left to do.
    m_owned = false;
    m_lock.reset();
}

} // namespace vesk::runner::native::linux_impl
