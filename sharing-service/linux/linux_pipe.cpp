// The pipe of the Linux stand-in: a Unix-domain socket that only the owner may open (mode 0600, owned by the
// owner), whose server checks each client's user id (SO_PEERCRED) and whose client checks that the server is the
// process the service record names.
#include "sharing-service/linux/linux_files.h"
#include "sharing-service/linux/linux_paths.h"
#include "sharing-service/platform.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace vesk::sharing {

namespace {

sockaddr_un socketAddress()
{
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto path = linux_impl::socketPath().string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// Waits until the descriptor is ready or the deadline passes.
Status waitReady(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto now = Clock::now();
        if (now >= deadline) {
            return fail("i/o timeout");
        }
        pollfd entry { fd, events, 0 };
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready > 0) {
            return std::nullopt;
        }
        if (ready < 0 && errno != EINTR) {
            return Error { std::strerror(errno) };
        }
    }
}

class UnixConnection final : public PipeConnection {
public:
    explicit UnixConnection(int fd)
        : m_fd(fd)
    { }
    ~UnixConnection() override { ::close(m_fd); }

    Result<std::size_t> read(char *buffer, std::size_t size, Clock::time_point deadline) override
    {
        for (;;) {
            if (auto failed = waitReady(m_fd, POLLIN, deadline)) {
                return *failed;
            }
            const auto count = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
            if (count >= 0) {
                return static_cast<std::size_t>(count);
            }
            if (errno != EAGAIN && errno != EINTR) {
                return systemError(errno);
            }
        }
    }

    Status writeAll(std::string_view data, Clock::time_point deadline) override
    {
        while (!data.empty()) {
            if (auto failed = waitReady(m_fd, POLLOUT, deadline)) {
                return failed;
            }
            const auto count = ::send(m_fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (count < 0) {
                if (errno == EAGAIN || errno == EINTR) {
                    continue;
                }
                return systemError(errno);
            }
            data.remove_prefix(static_cast<std::size_t>(count));
        }
        return std::nullopt;
    }

    std::optional<std::string> clientUser() override
    {
        const auto credentials = peer();
        if (!credentials) {
            return std::nullopt;
        }
        return std::to_string(credentials->uid);
    }

    std::optional<ucred> peer() const
    {
        ucred credentials {};
        socklen_t size = sizeof credentials;
        if (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            return std::nullopt;
        }
        return credentials;
    }

private:
    int m_fd;
};

class UnixListener final : public PipeListener {
public:
    explicit UnixListener(int fd)
        : m_fd(fd)
    { }
    ~UnixListener() override
    {
        close();
        ::close(m_fd);
    }

    Result<std::unique_ptr<PipeConnection>> accept() override
    {
        while (!m_closed) {
            pollfd entry { m_fd, POLLIN, 0 };
            const int ready = ::poll(&entry, 1, 100);
            if (ready <= 0) {
                continue;
            }
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                return std::unique_ptr<PipeConnection>(new UnixConnection(client));
            }
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                return systemError(errno);
            }
        }
        return std::unique_ptr<PipeConnection>();
    }

    void close() override
    {
        if (!m_closed.exchange(true)) {
            std::error_code ignored;
            std::filesystem::remove(linux_impl::socketPath(), ignored);
        }
    }

private:
    int m_fd;
    std::atomic<bool> m_closed { false };
};

Result<int> connectSocket()
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return systemError(errno);
    }
    const auto address = socketAddress();
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        ::close(fd);
        return systemError(error);
    }
    return fd;
}

} // namespace

Result<std::unique_ptr<PipeListener>> createPipeListener(const std::string &owner)
{
    // The owner as ownerSid gives it: a user id in plain decimal.
    std::uint32_t ownerId = 0;
    if (owner.empty() || owner.size() > 10 || owner.find_first_not_of("0123456789") != std::string::npos
        || std::stoull(owner) >= 0xFFFFFFFFull) {
        return Error { "invalid owner" };
    }
    ownerId = static_cast<std::uint32_t>(std::stoull(owner));
    // Like the first instance of a named pipe: refused while another process serves the name.
    if (auto existing = connectSocket()) {
        ::close(*existing);
        return Error { "the service's socket is already served" };
    }
    // The socket is made in the service's own folder, which no one else can change: what is bound there stays
    // what the chown and chmod below reach.
    auto folder = linux_impl::serviceFolder();
    if (!folder) {
        return folder.error();
    }
    if (::unlinkat(folder->fd(), linux_impl::socketPath().filename().c_str(), 0) != 0 && errno != ENOENT) {
        return systemError(errno);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return systemError(errno);
    }
    const auto address = socketAddress();
    // Created without any access, then opened to the owner alone, so no other user can slip in between.
    const mode_t previous = ::umask(0777);
    const int bound = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
    ::umask(previous);
    const auto path = linux_impl::socketPath().string();
    if (bound != 0 || ::lchown(path.c_str(), ownerId, static_cast<gid_t>(-1)) != 0 || ::chmod(path.c_str(), 0600) != 0
        || ::listen(fd, 64) != 0) {
        const int error = errno;
        ::close(fd);
        return systemError(error);
    }
    return std::unique_ptr<PipeListener>(new UnixListener(fd));
}

Result<std::unique_ptr<PipeConnection>> dialService()
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int fd = -1;
    for (;;) {
        auto connected = connectSocket();
        if (connected) {
            fd = *connected;
            break;
        }
        // A full backlog is the socket's "all instances busy": try again shortly; anything else ends at once.
        if (connected.error().message != std::strerror(EAGAIN) || Clock::now() >= deadline) {
            return connected.error();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto connection = std::make_unique<UnixConnection>(fd);
    const auto server = connection->peer();
    if (!server) {
        return systemError(errno);
    }
    // Only a record that root (or this user) wrote names the service's process.
    auto pid = linux_impl::recordedServicePid();
    if (!pid) {
        return pid.error();
    }
    if (!*pid || **pid == 0 || **pid != server->pid) {
        return Error { "service identity mismatch" };
    }
    return std::unique_ptr<PipeConnection>(std::move(connection));
}

} // namespace vesk::sharing
