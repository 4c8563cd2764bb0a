#include "tools/standin-core/stop_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace vesk::standin {

StopSignal::StopSignal()
{
    if (::pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::runtime_error("cannot create a pipe");
    }
}

StopSignal::~StopSignal()
{
    ::close(m_pipe[0]);
    ::close(m_pipe[1]);
}

void StopSignal::trigger()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_set.exchange(true)) {
            return;
        }
    }
    m_condition.notify_all();
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(m_pipe[1], &byte, 1);
}

bool StopSignal::waitFor(std::chrono::milliseconds duration)
{
    std::unique_lock lock(m_mutex);
    return m_condition.wait_for(lock, duration, [this] { return m_set.load(); });
}

} // namespace vesk::standin
