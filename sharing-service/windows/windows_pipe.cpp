/*
 * Serves and opens a local named pipe with overlapped I/O, so that a transfer can end at a
 * deadline and a waiting accept() can be stopped from another thread. On the server side
 * createNamedPipeListener claims the name, and accept() hands out a connection that owns its pipe
 * instance and then prepares the next one. On the client side dialService opens the pipe and keeps
 * the connection only if the process behind it is the one the service manager reports. Both sides
 * use NamedPipeConnection, told apart by its server flag.
 */
#include "sharing-service/windows/windows_pipe.h"

#include "sharing-service/platform.h"
#include "sharing-service/windows/windows_error.h"
#include "sharing-service/windows/windows_security.h"

#include <sddl.h>

#include <thread>

namespace vesk::sharing::windows_impl {

namespace {

constexpr DWORD kBufferSize = 4096;

// Rounds up, so that 0.3 ms left gives a wait of 1 ms and not 0, which would end it early. A
// deadline that has passed gives 0, and the wait only polls.
DWORD millisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// One end of a pipe, owning its handle. The one event serves the transfers in turn, so a
// connection must not run two of them at the same time.
class NamedPipeConnection final : public PipeConnection {
public:
    NamedPipeConnection(HANDLE pipe, bool server)
        : m_pipe(pipe)
        , m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
        , m_server(server)
    { }

    ~NamedPipeConnection() override
    {
        if (m_server) {
            // N.B. the client may still be reading the answer, and closing the server's end first could lose it:
            // wait (bounded) until the client has closed its end.
            char byte;
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            // Bytes the client still sends are dropped. The loop ends when read() returns 0 (the
            // client has closed) or fails, as it does at the deadline, so destroying a server
            // connection can block its thread for about 5 seconds.
            while (Clock::now() < deadline) {
                auto count = read(&byte, 1, deadline);
                if (!count || *count == 0) {
                    break;
                }
            }
        }
    }

    // Returns what one transfer brought, which may be less than size; 0 means that the other end
    // is gone.
    Result<std::size_t> read(char *buffer, std::size_t size, Clock::time_point deadline) override
    {
        DWORD count = 0;
        if (auto failed = complete(
                [&](OVERLAPPED *overlapped) {
                    return ::ReadFile(m_pipe.get(), buffer, static_cast<DWORD>(size), nullptr, overlapped);
                },
                deadline, count)) {
            if (failed->message == "EOF") {
                return std::size_t { 0 };
            }
            return *failed;
        }
        return static_cast<std::size_t>(count);
    }

    Status writeAll(std::string_view data, Clock::time_point deadline) override
    {
        // A transfer may take only part of the data: if 4 of 10 bytes are taken, the next round
        // starts at the fifth. Unlike in read(), a closed pipe is an error here.
        while (!data.empty()) {
            DWORD count = 0;
            if (auto failed = complete(
                    [&](OVERLAPPED *overlapped) {
                        return ::WriteFile(
                            m_pipe.get(), data.data(), static_cast<DWORD>(data.size()), nullptr, overlapped);
                    },
                    deadline, count)) {
                return failed;
            }
            data.remove_prefix(count);
        }
        return std::nullopt;
    }

    std::optional<std::string> clientUser() override
    {
        if (!m_server || !::ImpersonateNamedPipeClient(m_pipe.get())) {
            return std::nullopt;
        }
        HANDLE raw = nullptr;
        // TRUE has the token opened under the process's own identity, since a client that allows
        // identification only cannot be used for that access check. The thread reverts before the
        // result is tested, so that the failure path gives up the client's identity too.
        const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &raw);
        ::RevertToSelf();
        if (!opened) {
            return std::nullopt;
        }
        Handle token(raw);
        auto user = tokenUser(token.get());
        return user ? std::optional<std::string>(*user) : std::nullopt;
    }

private:
    // Runs one overlapped operation to its end or to the deadline; count receives the bytes moved.
    // A broken pipe becomes the message "EOF", which read() compares literally, so the two must
    // change together.
    template<typename Start> Status complete(Start start, Clock::time_point deadline, DWORD &count)
    {
        OVERLAPPED overlapped {};
        ::ResetEvent(m_event.get());
        overlapped.hEvent = m_event.get();
        if (!start(&overlapped)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
                return fail("EOF");
            }
            if (error != ERROR_IO_PENDING) {
                return win32Error(error);
            }
            // After a timeout the operation is cancelled and then waited for: the system may use
            // overlapped and the caller's buffer until it has ended, and both may be gone once
            // this returns.
            if (::WaitForSingleObject(m_event.get(), millisecondsUntil(deadline)) != WAIT_OBJECT_0) {
                ::CancelIoEx(m_pipe.get(), &overlapped);
                ::GetOverlappedResult(m_pipe.get(), &overlapped, &count, TRUE);
                return win32Error(ERROR_TIMEOUT);
            }
        }
        if (!::GetOverlappedResult(m_pipe.get(), &overlapped, &count, TRUE)) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) {
                return fail("EOF");
            }
            return win32Error(error);
        }
        return std::nullopt;
    }

    FileHandle m_pipe;
    Handle m_event;
    bool m_server;
};

class NamedPipeListener final : public PipeListener {
public:
    NamedPipeListener(std::wstring name, LocalMemory descriptor, HANDLE first)
        : m_name(std::move(name))
        , m_descriptor(std::move(descriptor))
        , m_instance(first)
        , m_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
        , m_connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
    { }

    // Blocks without a time limit until a client connects or close() is called. A null connection
    // without an error means that the listener was closed.
    Result<std::unique_ptr<PipeConnection>> accept() override
    {
        if (!m_instance) {
            auto created = createInstance(false);
            if (!created) {
                return created.error();
            }
            m_instance = FileHandle(*created);
        }
        OVERLAPPED overlapped {};
        ::ResetEvent(m_connected.get());
        overlapped.hEvent = m_connected.get();
        bool connected = ::ConnectNamedPipe(m_instance.get(), &overlapped) != 0;
        if (!connected) {
            const DWORD error = ::GetLastError();
            // A client that opened the pipe before this call makes ConnectNamedPipe fail with this
            // code although it is connected; nothing is pending then.
            if (error == ERROR_PIPE_CONNECTED) {
                connected = true;
            } else if (error != ERROR_IO_PENDING) {
                m_instance.reset();
                return win32Error(error);
            }
        }
        if (!connected) {
            // If both events are set, the lower index wins and the client is served. The stop
            // event stays set, so a later accept() that has to wait ends too.
            HANDLE events[] = { m_connected.get(), m_stop.get() };
            const DWORD which = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
            if (which != WAIT_OBJECT_0) {
                ::CancelIoEx(m_instance.get(), &overlapped);
                DWORD ignored = 0;
                ::GetOverlappedResult(m_instance.get(), &overlapped, &ignored, TRUE);
                m_instance.reset();
                return std::unique_ptr<PipeConnection>();
            }
            DWORD ignored = 0;
            if (!::GetOverlappedResult(m_instance.get(), &overlapped, &ignored, FALSE)) {
                const DWORD error = ::GetLastError();
                m_instance.reset();
                return win32Error(error);
            }
        }
        auto connection = std::unique_ptr<PipeConnection>(new NamedPipeConnection(m_instance.release(), true));
        // N.B. the next instance is made before this one is handed out, so that the name always has an instance
        // of this server and no other process can take it over between two clients.
        if (auto next = createInstance(false)) {
            m_instance = FileHandle(*next);
        }
        // A failure to make the next instance is not reported: this client is still served, and
        // the next accept() tries again.
        return connection;
    }

    void close() override { ::SetEvent(m_stop.get()); }

    void adoptInstance(HANDLE instance) { m_instance = FileHandle(instance); }

    // The caller owns the returned handle. Only the first instance may carry the first-instance
    // flag: with it, creation fails while any instance of the name exists, the listener's own
    // included.
    Result<HANDLE> createInstance(bool first)
    {
        SECURITY_ATTRIBUTES attributes { sizeof attributes, m_descriptor.get(), FALSE };
        const HANDLE pipe = ::CreateNamedPipeW(m_name.c_str(),
            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
            kBufferSize, kBufferSize, 0, &attributes);
        if (pipe == INVALID_HANDLE_VALUE) {
            return lastError();
        }
        return pipe;
    }

private:
    std::wstring m_name;
    LocalMemory m_descriptor;
    FileHandle m_instance;
    Handle m_stop;
    Handle m_connected;
};

} // namespace

Result<std::unique_ptr<PipeListener>> createNamedPipeListener(const std::wstring &name, const std::string &sddl)
{
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            widen(sddl).c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
        return lastError();
    }
    auto listener = std::make_unique<NamedPipeListener>(name, LocalMemory(descriptor), nullptr);
    auto first = listener->createInstance(true);
    if (!first) {
        return first.error();
    }
    listener->adoptInstance(*first);
    return std::unique_ptr<PipeListener>(std::move(listener));
}

Result<std::unique_ptr<PipeConnection>> openNamedPipe(const std::wstring &name, DWORD *serverProcessId)
{
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    for (;;) {
        const HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            auto connection = std::make_unique<NamedPipeConnection>(pipe, false);
            // The connection already owns the pipe, so returning here closes it, after the error
            // has been read.
            if (serverProcessId && !::GetNamedPipeServerProcessId(pipe, serverProcessId)) {
                return lastError();
            }
            return std::unique_ptr<PipeConnection>(std::move(connection));
        }
        const DWORD error = ::GetLastError();
        // Busy means that the name exists but has no free instance; another error, such as a
        // missing pipe, is returned at once. The deadline is tested after an attempt, so at least
        // one is made.
        if (error != ERROR_PIPE_BUSY || Clock::now() >= deadline) {
            return win32Error(error);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace vesk::sharing::windows_impl

namespace vesk::sharing {

Result<std::unique_ptr<PipeListener>> createPipeListener(const std::string &owner)
{
    auto service = windows_impl::serviceSid(L"VeskNetworkSharing");
    if (!service) {
        return service.error();
    }
    return windows_impl::createNamedPipeListener(windows_impl::kPipeName, windows_impl::pipeSddl(*service, owner));
}

Result<std::unique_ptr<PipeConnection>> dialService()
{
    using namespace windows_impl;
    DWORD serverPid = 0;
    auto connection = openNamedPipe(kPipeName, &serverPid);
    if (!connection) {
        return connection.error();
    }
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
        return lastError();
    }
    ServiceHandle service(::OpenServiceW(manager.get(), L"VeskNetworkSharing", SERVICE_QUERY_STATUS));
    if (!service) {
        return lastError();
    }
    SERVICE_STATUS_PROCESS status {};
    DWORD needed = 0;
    // The process id is 0 while the service is not running. On a mismatch the connection is closed
    // on return, before the caller can send anything over it.
    if (!::QueryServiceStatusEx(
            service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status), sizeof status, &needed)
        || status.dwProcessId == 0 || status.dwProcessId != serverPid) {
        return Error { "service identity mismatch" };
    }
    return connection;
}

} // namespace vesk::sharing
