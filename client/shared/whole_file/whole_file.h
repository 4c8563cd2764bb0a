#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vesk {

// A whole-file write that did not happen: the file at `path` is as it was before the call (byte for byte, or
// still absent), and no temporary file is left beside it.
class WholeFileError : public std::runtime_error {
public:
    WholeFileError(std::filesystem::path path, int code, std::string reason);
    const std::filesystem::path &path() const noexcept { return m_path; }
    // The system's error number (errno; Windows errors are mapped to the errno of the same meaning where one
    // exists, else kept as they are) and its own text of it.
    int code() const noexcept { return m_code; }
    const std::string &reason() const noexcept { return m_reason; }
    // The disk or the user's quota has no room left (ENOSPC, EDQUOT).
    bool diskFull() const noexcept;

private:
    std::filesystem::path m_path;
    int m_code;
    std::string m_reason;
};

enum class FileAccess {
    ownerOnly, // readable and writable by the user alone (0600), from the first byte on
    standard, // the system's default mode for a new file (the umask's say)
};

// Writes `bytes` as the whole content of `path`: to a new temporary file in the same folder, every write, the
// flush to the device and the file's size checked, then renamed over the old file and the folder synced. A
// reader sees the old file or the new one, never a part; a failure at any step removes the temporary file,
// leaves the old one untouched and throws WholeFileError with the system's reason. The folder must exist.
// Windows: a file that another program holds open (an indexer, a virus scanner) is tried again for a short
// while (under half a second) before the write fails. Blocks on the disk: any thread, never the UI's for large
// files.
void writeWholeFile(const std::filesystem::path &path, std::string_view bytes, FileAccess access);

} // namespace vesk
