#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

// The service as the child subreaper of everything it starts. Each tunnel core runs under a reaper of its own
// (linux_child_process.cpp) that ends the core's whole tree; when a reaper itself is killed, its core ends by its
// parent-death signal and whatever that core had started is handed to the service instead of to init. The sweeper
// ends those at once: every child of the service that is not one of its reapers. At the service's stop it ends
// whatever is left, so that nothing of a tunnel outlives the service.
namespace vesk::sharing::linux_impl {

class OrphanSweeper {
public:
    // Makes this process a child subreaper and starts sweeping.
    OrphanSweeper();
    // Stops sweeping (endAll is the last word).
    ~OrphanSweeper();
    OrphanSweeper(const OrphanSweeper &) = delete;
    OrphanSweeper &operator=(const OrphanSweeper &) = delete;

    // Kills and reaps every child that is left, reapers included, until none is; for the end of the service, once
    // its workers have been stopped. Bounded: gives up after a few seconds of children that do not end.
    void endAll();

private:
    void run(std::stop_token stop);

    std::jthread m_thread;
};

} // namespace vesk::sharing::linux_impl
