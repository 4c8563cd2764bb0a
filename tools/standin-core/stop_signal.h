#pragma once

// A one-shot stop flag: sleeping threads wait on it, and the socket waits watch it through a handle that becomes
// readable once it is set (a pipe; on Windows, where only sockets can be waited on together, a loopback UDP
// socket that receives one datagram). Owned by whoever starts the threads that watch it; safe from any thread.

#include "tools/standin-core/socket_util.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vesk::standin {

class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    void trigger();
    bool isSet() const { return m_set.load(); }
    // Sleeps at most `duration`; true when the stop came first (or had already come).
    bool waitFor(std::chrono::milliseconds duration);
    // Readable once triggered; never read from.
    Socket pollFd() const { return m_pipe[0]; }

private:
    std::atomic<bool> m_set { false };
    std::mutex m_mutex;
    std::condition_variable m_condition;
    Socket m_pipe[2] = { kNoSocket, kNoSocket };
};

} // namespace vesk::standin
