#pragma once

#include "sharing-service/result.h"

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

// The service's own files on Linux. Its folder and everything in it are trusted only when no one but root (or the
// user running the program) could have written them: folders are opened without following a final symbolic link
// and checked for their owner and mode, files are opened without following links and checked before a byte is
// read, and every write goes through a fresh temporary file in the same folder that is renamed into place. A root
// process creates the folders with their modes whatever its umask and tightens a folder that it finds wider.
namespace vesk::sharing::linux_impl {

// An open folder; closed with the object.
class Folder {
public:
    Folder() = default;
    explicit Folder(int fd)
        : m_fd(fd)
    { }
    ~Folder();
    Folder(Folder &&other) noexcept;
    Folder &operator=(Folder &&other) noexcept;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// The folders' modes: the service folder is readable by all (the owner's client reads the record and reaches the
// socket in it), the state folder by root alone.
inline constexpr mode_t kServiceFolderMode = 0755;
inline constexpr mode_t kStateFolderMode = 0700;

// How a folder is opened. Check: it must already be what it should be. Tighten (root's runs): a wider mode is
// set back to the folder's mode. Create: also made when missing, with exactly its mode.
enum class FolderUse { Check, Tighten, Create };

// Opens a folder and checks it: a real folder (no link), owned by root or by this process's user, with no mode bit
// beyond `mode` (after tightening, when allowed). A folder of another owner, or a link, is refused ("unsafe
// service folder"); a missing one is the system's error unless it may be created.
// Whether a file or folder owned by `uid` may be trusted: root's, or this process's own user's.
bool trustedOwner(uid_t uid);

Result<Folder> openFolder(const std::filesystem::path &path, mode_t mode, FolderUse use);
// Opens `name` inside an opened folder, the same way.
Result<Folder> openFolderAt(const Folder &parent, const char *name, mode_t mode, FolderUse use);

// A read that found nothing, told apart from a file that is there but not trusted.
struct ReadOutcome {
    bool missing = false;
    std::string content;
};
// Reads a regular file inside `folder` that is not a link, has one name, belongs to root or this user, has none of
// the `forbidden` mode bits and holds at most `limit` bytes; a file that fails any of these is `damaged` (that text
// is returned); a missing one is reported as missing. Other failures carry the system's text.
Result<ReadOutcome> readTrusted(
    const Folder &folder, const char *name, mode_t forbidden, std::size_t limit, const std::string &damaged);

// Writes `content` to `name` inside `folder` with exactly `mode`: through "<name>.tmp", created anew (never
// through anything already there under that name) and renamed over `name` once it is on disk.
Status writeTrusted(const Folder &folder, const char *name, const std::string &content, mode_t mode);

// The service folder (root()), tightened by root's runs and checked by the others.
Result<Folder> serviceFolder();
// Removes `name` (a file or link; nothing followed) from `folder`; a missing name is no error.
Status removeAt(const Folder &folder, const char *name);

} // namespace vesk::sharing::linux_impl
