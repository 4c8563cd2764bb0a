#pragma once

// A private installation folder for the sharing service's tests. The service installs itself only from a
// program (and a tunnel core) whose every parent folder belongs to root and is writable by nobody else, and the
// socket tests run a client as another user, who must reach the program too. A build folder meets neither
// wherever the repository happens to be cloned (below /tmp, below a 0700 home), so the tests copy the programs
// into a folder of their own below a root-owned, world-readable system folder and remove it afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace vesk::sharing::testing {

class PrivateInstall {
public:
    // Copies each program into the folder, root-owned and 0755. `valid()` tells whether it worked; `error()` why not.
    explicit PrivateInstall(const std::vector<std::string> &programs)
    {
        for (const char *base : { "/var/lib", "/run" }) {
            if (!onlyRootCanChange(base)) {
                continue;
            }
            std::string pattern = std::string(base) + "/vesk-test-install-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) {
                continue;
            }
            m_folder = pattern;
            break;
        }
        if (m_folder.empty()) {
            m_error = "no root-owned system folder to install into";
            return;
        }
        // mkdtemp makes it 0700: others must reach the programs, so it is opened up for reading only.
        if (::chmod(m_folder.c_str(), 0755) != 0) {
            m_error = "cannot open up " + m_folder.string();
            return;
        }
        for (const auto &program : programs) {
            const auto target = m_folder / std::filesystem::path(program).filename();
            std::error_code error;
            std::filesystem::copy_file(program, target, std::filesystem::copy_options::overwrite_existing, error);
            if (error || ::chmod(target.c_str(), 0755) != 0) {
                m_error = "cannot copy " + program + ": " + error.message();
                return;
            }
        }
    }

    ~PrivateInstall()
    {
        if (!m_folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

    PrivateInstall(const PrivateInstall &) = delete;
    PrivateInstall &operator=(const PrivateInstall &) = delete;

    bool valid() const { return !m_folder.empty() && m_error.empty(); }
    const std::string &error() const { return m_error; }
    const std::filesystem::path &folder() const { return m_folder; }
    // The installed copy of a program given to the constructor.
    std::string path(const std::string &program) const
    {
        return (m_folder / std::filesystem::path(program).filename()).string();
    }

private:
    // The folder and every parent: root's, no symbolic link, not writable by group or others, searchable by all.
    static bool onlyRootCanChange(std::filesystem::path item)
    {
        item = std::filesystem::weakly_canonical(item);
        for (;; item = item.parent_path()) {
            struct stat info { };
            if (::lstat(item.c_str(), &info) != 0 || S_ISLNK(info.st_mode) || info.st_uid != 0
                || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (info.st_mode & S_IXOTH) == 0) {
                return false;
            }
            if (item == item.root_path()) {
                return true;
            }
        }
    }

    std::filesystem::path m_folder;
    std::string m_error;
};

} // namespace vesk::sharing::testing
