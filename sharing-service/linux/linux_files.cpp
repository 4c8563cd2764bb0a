/*
 * Opens folders as descriptors and reads, replaces or deletes files relative to them, so once a
 * folder has been opened and checked, later steps cannot be diverted by renaming its path. Callers
 * get a Folder from openFolder or openFolderAt first, then pass it to readTrusted, writeTrusted or
 * removeAt. Ownership and mode are judged with fstat on the opened descriptor, so what was checked
 * is also what is used.
 */
#include "sharing-service/linux/linux_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vesk::sharing::linux_impl {

// The effective id counts, so in a process running as root both comparisons accept root alone.
bool trustedOwner(uid_t uid)
{
    return uid == 0 || uid == ::geteuid();
}

namespace {

Result<Folder> openChecked(int parent, const char *path, mode_t mode, FolderUse use)
{
    // EEXIST falls through on purpose: whatever already holds the name must pass the same checks
    // as a new folder.
    if (use == FolderUse::Create && ::mkdirat(parent, path, mode) != 0 && errno != EEXIST) {
        return systemError(errno);
    }
    const int fd = ::openat(parent, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ELOOP || errno == ENOTDIR ? Error { "unsafe service folder" } : systemError(errno);
    }
    // Takes over the descriptor, so every return below closes it.
    Folder folder(fd);
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        return systemError(errno);
    }
    if (!S_ISDIR(info.st_mode) || !trustedOwner(info.st_uid)) {
        return Error { "unsafe service folder" };
    }
    // Root's runs put exactly the folder's mode on it: a wider one is tightened, and the umask of the creation
    // does not count.
    if (use != FolderUse::Check && (info.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) {
        return systemError(errno);
    }
    // Only extra bits matter: with mode 0755, a folder at 0775 leaves 0020 and is refused, while
    // 0700 leaves 0 and passes.
    if (use == FolderUse::Check && (info.st_mode & 07777 & ~mode) != 0) {
        return Error { "unsafe service folder" };
    }
    return folder;
}

} // namespace

Folder::~Folder()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// The source is left at -1, which its destructor skips, so the descriptor is closed once.
Folder::Folder(Folder &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
{ }

Folder &Folder::operator=(Folder &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Result<Folder> openFolder(const std::filesystem::path &path, mode_t mode, FolderUse use)
{
    return openChecked(AT_FDCWD, path.c_str(), mode, use);
}

Result<Folder> openFolderAt(const Folder &parent, const char *name, mode_t mode, FolderUse use)
{
    return openChecked(parent.fd(), name, mode, use);
}

Result<ReadOutcome> readTrusted(
    const Folder &folder, const char *name, mode_t forbidden, std::size_t limit, const std::string &damaged)
{
    // Non-blocking: a planted FIFO must not hold the reader.
    const int fd = ::openat(folder.fd(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return ReadOutcome { true, {} };
        }
        // ELOOP means the name is a symbolic link; ENXIO is what opening a socket gives.
        return errno == ELOOP || errno == ENXIO ? Error { damaged } : systemError(errno);
    }
    const Folder file(fd); // closes it
    struct stat info { };
    if (::fstat(fd, &info) != 0) {
        return systemError(errno);
    }
    // A link count above 1 means the same file is also reachable under another name, possibly
    // outside this folder.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1 || !trustedOwner(info.st_uid) || (info.st_mode & forbidden) != 0
        || static_cast<std::size_t>(info.st_size) > limit) {
        return Error { damaged };
    }
    ReadOutcome outcome;
    char buffer[4096];
    for (;;) {
        const auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return systemError(errno);
        }
        if (count == 0) {
            return outcome;
        }
        outcome.content.append(buffer, static_cast<std::size_t>(count));
        // Checked again while reading because the file may grow after fstat; content of exactly
        // `limit` bytes still passes.
        if (outcome.content.size() > limit) {
            return Error { damaged };
        }
    }
}

Status writeTrusted(const Folder &folder, const char *name, const std::string &content, mode_t mode)
{
    const std::string temporary = std::string(name) + ".tmp";
    const auto create = [&] {
        return ::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    };
    int fd = create();
    if (fd < 0 && errno == EEXIST) {
        // A leftover of a broken write, or something planted: the name goes, whatever it points at stays as it is.
        if (::unlinkat(folder.fd(), temporary.c_str(), 0) != 0 && errno != ENOENT) {
            return systemError(errno);
        }
        // Tried once more only; if the name is taken again by now, EEXIST goes back to the caller.
        fd = create();
    }
    if (fd < 0) {
        return systemError(errno);
    }
    // Callers pass errno by value, so the close and unlink here cannot overwrite the error
    // reported.
    const auto failed = [&](int error) -> Status {
        ::close(fd);
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        return systemError(error);
    };
    // The umask may have cut the mode at creation: 0644 under umask 077 gives 0600.
    if (::fchmod(fd, mode) != 0) {
        return failed(errno);
    }
    std::size_t written = 0;
    while (written < content.size()) {
        const auto count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A write that accepts nothing becomes EIO, otherwise this loop could spin forever.
        if (count <= 0) {
            return failed(count < 0 ? errno : EIO);
        }
        written += static_cast<std::size_t>(count);
    }
    // Must precede the rename, or a crash could leave `name` pointing at incomplete content.
    if (::fsync(fd) != 0) {
        return failed(errno);
    }
    // A failed close skips the rename, so the old file stays. `failed` is not used here because it
    // would close the descriptor twice.
    if (::close(fd) != 0 || ::renameat(folder.fd(), temporary.c_str(), folder.fd(), name) != 0) {
        const int error = errno;
        ::unlinkat(folder.fd(), temporary.c_str(), 0);
        return systemError(error);
    }
    ::fsync(folder.fd());
    return std::nullopt;
}

Status removeAt(const Folder &folder, const char *name)
{
    if (::unlinkat(folder.fd(), name, 0) != 0 && errno != ENOENT) {
        return systemError(errno);
    }
    return std::nullopt;
}

} // namespace vesk::sharing::linux_impl
