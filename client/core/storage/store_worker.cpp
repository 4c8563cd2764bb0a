/*
 * Callers on any thread append jobs to one mutex-guarded queue, and a single thread takes them
 * from the front. Stopping only raises a flag under the same mutex; the loop ends once the queue
 * is empty too, so jobs accepted earlier still run.
 */
#include "client/core/storage/store_worker.h"

#include "client/core/async/background.h"

namespace vesk::detail {

StoreWorker::StoreWorker(bool background)
    : m_background(background)
    , m_thread([this] { run(); })
{ }

StoreWorker::~StoreWorker()
{
    stop();
    join();
}

bool StoreWorker::post(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping) {
            return false;
        }
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
    return true;
}

void StoreWorker::stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
}

void StoreWorker::join()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

void StoreWorker::run()
{
    if (m_background) {
        lowerCurrentThreadPriority();
    }
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_jobs.empty()) {
                return; // stopping and drained
            }
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs with the mutex released, so post() never waits for file work and a job may itself
        // post.
        job();
    }
}

} // namespace vesk::detail
