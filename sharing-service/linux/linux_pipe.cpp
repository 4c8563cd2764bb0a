// The pipe of the Linux stand-in: a Unix-domain socket that only the owner may open (mode 0600, owned by the
// owner), whose server checks each client's user id (SO_PEERCRED) and whose client checks that the server is the
// process that holds the service's lock. The server takes a bounded number of connections per client user, closes
// connections that send nothing for a while, and answers a client it cannot take (also when it has run out of file
// descriptors) with an error instead of leaving it waiting.
#include "sharing-service/linux/linux_files.h"
#include "sharing-service/linux/linux_paths.h"
#include "sharing-service/linux/linux_service_lock.h"
#include "sharing-service/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace vesk::sharing {

namespace {

// Connections of one client user at a time, and how long one may send nothing before it is closed.
constexpr int kMaxConnectionsPerUser = 8;
constexpr auto kIdleLimit = std::chrono::seconds(5);

// The server's open connections per client user; shared by the listener and its connections.
struct ConnectionCounts {
    std::mutex mutex;
    std::map<uid_t, int> open;
};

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
    // A server side connection: counted for its client user, and closed when it stays silent.
    UnixConnection(int fd, std::shared_ptr<ConnectionCounts> counts, uid_t user)
        : m_fd(fd)
        , m_counts(std::move(counts))
        , m_user(user)
        , m_lastActivity(Clock::now())
    { }
    ~UnixConnection() override
    {
        ::close(m_fd);
        if (m_counts) {
            std::lock_guard lock(m_counts->mutex);
            if (--m_counts->open[m_user] <= 0) {
                m_counts->open.erase(m_user);
            }
        }
    }

    Result<std::size_t> read(char *buffer, std::size_t size, Clock::time_point deadline) override
    {
        for (;;) {
            const auto until = m_counts ? std::min(deadline, m_lastActivity + kIdleLimit) : deadline;
            if (auto failed = waitReady(m_fd, POLLIN, until)) {
                return *failed;
            }
            const auto count = ::recv(m_fd, buffer, size, MSG_DONTWAIT);
            if (count >= 0) {
                m_lastActivity = Clock::now();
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
    std::shared_ptr<ConnectionCounts> m_counts;
    uid_t m_user = 0;
    Clock::time_point m_lastActivity;
};

// Answers a client that is not taken with the protocol's error response and closes it.
void refuse(int fd, const char *text)
{
    const std::string answer = std::string("{\"error\":\"") + text + "\"}\n";
    ::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
}

class UnixListener final : public PipeListener {
public:
    UnixListener(int fd, int wakeRead, int wakeWrite)
        : m_fd(fd)
        , m_wakeRead(wakeRead)
        , m_wakeWrite(wakeWrite)
        , m_reserve(::open("/dev/null", O_RDONLY | O_CLOEXEC))
    { }
    ~UnixListener() override
    {
        close();
        for (int fd : { m_fd, m_wakeRead, m_wakeWrite, m_reserve }) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    Result<std::unique_ptr<PipeConnection>> accept() override
    {
        while (!m_closed) {
            pollfd entries[2] = { { m_fd, POLLIN, 0 }, { m_wakeRead, POLLIN, 0 } };
            if (::poll(entries, 2, 1000) <= 0 || entries[1].revents != 0) {
                continue;
            }
            // Out of descriptors, no client is taken without the reserve: one taken with the descriptor that came
            // free would leave none to tell the next ones, which would then wait in the backlog for as long as the
            // service stays out of descriptors. The first descriptor freed goes to the reserve.
            if (m_reserve < 0) {
                m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (m_reserve < 0 && (errno == EMFILE || errno == ENFILE)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    continue;
                }
            }
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (errno == EMFILE || errno == ENFILE) {
                    refuseWithoutDescriptors();
                } else if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                    return systemError(errno);
                }
                continue;
            }
            ucred peer {};
            socklen_t size = sizeof peer;
            if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                ::close(client);
                continue;
            }
            {
                std::lock_guard lock(m_counts->mutex);
                int &open = m_counts->open[peer.uid];
                if (open >= kMaxConnectionsPerUser) {
                    refuse(client, "too many connections");
                    continue;
                }
                ++open;
            }
            return std::unique_ptr<PipeConnection>(new UnixConnection(client, m_counts, peer.uid));
        }
        return std::unique_ptr<PipeConnection>();
    }

    void close() override
    {
        if (!m_closed.exchange(true)) {
            const char byte = 0;
            [[maybe_unused]] const auto woken = ::write(m_wakeWrite, &byte, 1);
            // Only the lock's holder made the path, so only it removes it.
            std::error_code ignored;
            std::filesystem::remove(linux_impl::socketPath(), ignored);
        }
    }

private:
    // Out of descriptors: the reserved one is given up for a moment to take the waiting client and tell it so,
    // instead of leaving it in the backlog (and this loop spinning on a ready socket).
    void refuseWithoutDescriptors()
    {
        if (m_reserve >= 0) {
            ::close(m_reserve);
            m_reserve = -1;
            const int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                refuse(client, "service is out of file descriptors");
            }
            m_reserve = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (client >= 0) {
                return;
            }
        }
        // Not even the freed descriptor could take the client (another thread took it, or the limit lies below
        // the descriptors that are open): the client waits in the backlog until the reserve is back (above), and
        // this loop does not spin.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    int m_fd;
    int m_wakeRead;
    int m_wakeWrite;
    int m_reserve;
    std::shared_ptr<ConnectionCounts> m_counts = std::make_shared<ConnectionCounts>();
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
    int wake[2] = { -1, -1 };
    if (bound != 0 || ::lchown(path.c_str(), ownerId, static_cast<gid_t>(-1)) != 0 || ::chmod(path.c_str(), 0600) != 0
        || ::listen(fd, 64) != 0 || ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return systemError(error);
    }
    return std::unique_ptr<PipeListener>(new UnixListener(fd, wake[0], wake[1]));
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
    // The server must be the process that holds the service's lock: the one its published identity names, with the
    // start time written there (a reused id fails), of the account that owns the service's folder.
    auto folder = linux_impl::serviceFolder();
    if (!folder) {
        return folder.error();
    }
    auto identity = linux_impl::readIdentity(*folder);
    if (!identity) {
        return identity.error();
    }
    struct stat folderInfo { };
    if (::fstat(folder->fd(), &folderInfo) != 0) {
        return systemError(errno);
    }
    if (!*identity || (*identity)->pid != server->pid || server->uid != folderInfo.st_uid
        || linux_impl::processStartTime(server->pid) != (*identity)->startTime) {
        return Error { "service identity mismatch" };
    }
    return std::unique_ptr<PipeConnection>(std::move(connection));
}

} // namespace vesk::sharing
