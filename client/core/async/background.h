#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>

namespace vesk {

// Lowers the calling thread's scheduling priority for good (a thread that can never raise it again: only
// threads of their own call it). Any thread.
void lowerCurrentThreadPriority();
// The pool of runInBackground (two threads at most).
QThreadPool &backgroundThreadPool();
// The app's pool for pure work that should run at full speed (runOnThreadPool, freeing large values): one thread
// a processor. Never Qt's shared pool: the raster engine splits large fills over that one and waits for them, so a
// job of ours there holds up the window's painting.
QThreadPool &appThreadPool();
// Runs `job` on the app's pool. Any thread.
void startOnAppPool(std::function<void()> job);

// Completes once neither of the app's pools runs or holds a job. Work handed to a pool by objects that are now
// disposed (a walk over every node, say) must not still run when the process ends: its exit handlers tear down
// libraries such a job uses, OpenSSL's among them. Event-loop thread; waits without blocking it.
QCoro::Task<> appPoolsDrained();

// Runs `work` on `pool` (its threads below the normal priority when `lowered`) and resumes the awaiting coroutine
// on its own thread with the result, or with what `work` threw. `work` must touch no object of the caller's thread.
template<typename T> QCoro::Task<T> runOnPool(QThreadPool &pool, std::function<T()> work, bool lowered = false)
{
    auto promise = std::make_shared<QPromise<std::shared_ptr<T>>>();
    QFuture<std::shared_ptr<T>> future = promise->future();
    promise->start();
    pool.start([promise, work = std::move(work), lowered]() {
        if (lowered) {
            lowerCurrentThreadPriority();
        }
        try {
            promise->addResult(std::make_shared<T>(work()));
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    std::shared_ptr<T> result = co_await future;
    co_return std::move(*result);
}

// On the app's pool: for pure work whose cost grows with stored data (parsing thousands of nodes), so the event
// loop keeps drawing meanwhile.
template<typename T> QCoro::Task<T> runOnThreadPool(std::function<T()> work)
{
    return runOnPool<T>(appThreadPool(), std::move(work));
}

// On a pool of threads that run below the normal priority: for work that must not take a core from the event
// loop while it draws (reading the stored node list while the window shows its first frame). With cores to
// spare it runs as fast as the other.
template<typename T> QCoro::Task<T> runInBackground(std::function<T()> work)
{
    return runOnPool<T>(backgroundThreadPool(), std::move(work), true);
}

// Hands memory that was freed back to the system where the allocator would keep it (a large load's
// temporaries on a pool thread). Any thread; takes a few milliseconds, so not on the event loop.
void releaseFreedMemory();

} // namespace vesk
