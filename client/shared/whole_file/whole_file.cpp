#include "client/shared/whole_file/whole_file.h"

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>

namespace vesk {

namespace {

std::string describe(const std::filesystem::path &path, const std::string &reason)
{
    return "Cannot write " + path.string() + ": " + reason;
}

// A name no other writer of the same file picks at the same time (two threads may replace one file).
std::filesystem::path temporaryBeside(const std::filesystem::path &path)
{
    static std::atomic<unsigned> counter { 0 };
    const auto ticks = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const unsigned long process = static_cast<unsigned long>(::getpid());
#endif
    std::string suffix = "." + std::to_string(process) + "-" + std::to_string(counter.fetch_add(1)) + "-"
        + std::to_string(ticks % 1000000007ull) + ".tmp";
    std::filesystem::path temporary = path;
    temporary += suffix;
    return temporary;
}

#ifdef _WIN32

std::string utf8(const std::wstring &text)
{
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(std::size_t(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
    }
    return out;
}

std::string systemText(DWORD error)
{
    wchar_t *buffer = nullptr;
    const DWORD length
        = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, error, 0, reinterpret_cast<wchar_t *>(&buffer), 0, nullptr);
    std::wstring text = length > 0 && buffer ? std::wstring(buffer, length) : std::wstring();
    if (buffer) {
        LocalFree(buffer);
    }
    while (
        !text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ' || text.back() == L'.')) {
        text.pop_back();
    }
    return text.empty() ? "error " + std::to_string(error) : utf8(text);
}

int errnoOf(DWORD error)
{
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return EACCES;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return ENOENT;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    default:
        return int(error);
    }
}

[[noreturn]] void fail(const std::filesystem::path &path, DWORD error)
{
    throw WholeFileError(path, errnoOf(error), systemText(error));
}

class Handle {
public:
    explicit Handle(HANDLE handle)
        : m_handle(handle)
    { }
    ~Handle() { close(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;
    HANDLE get() const { return m_handle; }
    bool valid() const { return m_handle != INVALID_HANDLE_VALUE; }
    bool close()
    {
        const bool closed = !valid() || CloseHandle(m_handle);
        m_handle = INVALID_HANDLE_VALUE;
        return closed;
    }

private:
    HANDLE m_handle;
};

void writeTemporary(const std::filesystem::path &temporary, std::string_view bytes)
{
    // N.B. a new file in the user's profile inherits the folder's access list, which is the user's own.
    Handle file(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        fail(temporary, GetLastError());
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const DWORD chunk = DWORD(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        DWORD step = 0;
        if (!WriteFile(file.get(), bytes.data() + written, chunk, &step, nullptr)) {
            fail(temporary, GetLastError());
        }
        if (step == 0) {
            fail(temporary, ERROR_DISK_FULL);
        }
        written += step;
    }
    if (!FlushFileBuffers(file.get())) {
        fail(temporary, GetLastError());
    }
    LARGE_INTEGER size {};
    if (!GetFileSizeEx(file.get(), &size)) {
        fail(temporary, GetLastError());
    }
    if (static_cast<unsigned long long>(size.QuadPart) != bytes.size()) {
        fail(temporary, ERROR_DISK_FULL);
    }
    if (!file.close()) {
        fail(temporary, GetLastError());
    }
}

// Pauses before each further attempt to replace a file that another program holds open (455 ms in all).
constexpr DWORD kReplacePauses[] = { 5, 10, 20, 40, 80, 100, 100, 100 };

void replaceWith(const std::filesystem::path &temporary, const std::filesystem::path &path)
{
    // N.B. an indexer, a virus scanner or the core reading its configuration holds the file for a moment
    // without delete sharing, and a replace meanwhile fails with one of these two: tried again briefly.
    for (std::size_t attempt = 0;; ++attempt) {
        if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return;
        }
        const DWORD error = GetLastError();
        const bool held = error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION;
        if (!held || attempt == std::size(kReplacePauses)) {
            fail(path, error);
        }
        Sleep(kReplacePauses[attempt]);
    }
}

void removeTemporary(const std::filesystem::path &temporary)
{
    DeleteFileW(temporary.c_str());
}

#else

[[noreturn]] void fail(const std::filesystem::path &path, int code)
{
    throw WholeFileError(path, code, std::strerror(code));
}

class Descriptor {
public:
    explicit Descriptor(int fd)
        : m_fd(fd)
    { }
    ~Descriptor() { close(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    // The result of close() counts: some file systems report a failed write only here.
    int close()
    {
        if (m_fd < 0) {
            return 0;
        }
        const int result = ::close(m_fd);
        m_fd = -1;
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int m_fd;
};

void writeTemporary(const std::filesystem::path &temporary, std::string_view bytes, FileAccess access)
{
    // O_EXCL: the file written is one this call made, with its mode from the start (a private file is never
    // readable by others, not even empty).
    const mode_t mode = access == FileAccess::ownerOnly ? 0600 : 0666;
    Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (file.get() < 0) {
        fail(temporary, errno);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t step = ::write(file.get(), bytes.data() + written, bytes.size() - written);
        if (step < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(temporary, errno);
        }
        if (step == 0) {
            fail(temporary, ENOSPC);
        }
        written += std::size_t(step);
    }
    if (::fsync(file.get()) != 0) {
        fail(temporary, errno);
    }
    // What reached the file, not what the calls said: the size the file system holds.
    struct stat info { };
    if (::fstat(file.get(), &info) != 0) {
        fail(temporary, errno);
    }
    if (static_cast<unsigned long long>(info.st_size) != bytes.size()) {
        fail(temporary, EIO);
    }
    if (const int code = file.close(); code != 0) {
        fail(temporary, code);
    }
}

void replaceWith(const std::filesystem::path &temporary, const std::filesystem::path &path)
{
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail(path, errno);
    }
}

void syncFolder(const std::filesystem::path &path)
{
    std::filesystem::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.get() < 0) {
        fail(path, errno);
    }
    // Some file systems cannot sync a folder; the rename is as durable there as it gets.
    if (::fsync(directory.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
        fail(path, errno);
    }
}

void removeTemporary(const std::filesystem::path &temporary)
{
    ::unlink(temporary.c_str());
}

#endif

} // namespace

WholeFileError::WholeFileError(std::filesystem::path path, int code, std::string reason)
    : std::runtime_error(describe(path, reason))
    , m_path(std::move(path))
    , m_code(code)
    , m_reason(std::move(reason))
{ }

bool WholeFileError::diskFull() const noexcept
{
#ifdef EDQUOT
    if (m_code == EDQUOT) {
        return true;
    }
#endif
    return m_code == ENOSPC;
}

void writeWholeFile(const std::filesystem::path &path, std::string_view bytes, FileAccess access)
{
    const std::filesystem::path temporary = temporaryBeside(path);
    try {
#ifdef _WIN32
        (void)access; // a new file takes the access list of the user's folder
        writeTemporary(temporary, bytes);
#else
        writeTemporary(temporary, bytes, access);
#endif
        replaceWith(temporary, path);
    } catch (const WholeFileError &error) {
        removeTemporary(temporary);
        // The temporary's name means nothing to the user: the error names the file asked for.
        throw WholeFileError(path, error.code(), error.reason());
    }
#ifndef _WIN32
    // After the rename the new file is in place; a folder that cannot be synced is still reported.
    syncFolder(path);
#endif
}

} // namespace vesk
