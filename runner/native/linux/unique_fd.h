/*
 * Wraps a descriptor in a move-only holder whose destructor, move assignment and reset share one
 * closing path.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace vesk::runner::native::linux_impl {

// Owns one file descriptor and closes it when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd)
        : m_fd(fd)
    { }
    ~UniqueFd() { reset(); }
    // Leaves -1 in the source, so its destructor closes nothing.
    UniqueFd(UniqueFd &&other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    { }
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other) {
            // Holding 3 and taking 5 closes 3, keeps 5 and leaves the source at -1.
            reset(std::exchange(other.m_fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        // 0 is a real descriptor, so just negative values skip the close.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

} // namespace vesk::runner::native::linux_impl
