#include "client/core/async/background.h"

#include <QThread>

#include <QCoro/QCoroTimer>

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(Q_OS_WIN)
#include <windows.h>
#elif defined(Q_OS_LINUX)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace vesk {

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    // glibc keeps what a worker thread freed in that thread's arena for good; give whole free pages back.
    malloc_trim(0);
#endif
}

void lowerCurrentThreadPriority()
{
#if defined(Q_OS_WIN)
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(Q_OS_LINUX)
    // On Linux a thread has a nice value of its own. Ten gives it about a tenth of a core that the event loop
    // also wants, and the whole of an idle one. (Qt's thread priorities do not change normal threads here.)
    constexpr int kBackgroundNice = 10;
    const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    if (current < kBackgroundNice) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
    }
#endif
}

QThreadPool &backgroundThreadPool()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool; // lives as long as the process: its threads may still be finishing at exit
        made->setMaxThreadCount(2);
        return made;
    }();
    return *pool;
}

QThreadPool &appThreadPool()
{
    static QThreadPool *pool = [] {
        auto *made = new QThreadPool; // lives as long as the process, as the other: a job may still run at exit
        made->setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
        return made;
    }();
    return *pool;
}

void startOnAppPool(std::function<void()> job)
{
    appThreadPool().start(std::move(job));
}

QCoro::Task<> appPoolsDrained()
{
    // A pool queues a job only while all its threads are busy, so a pool without a busy thread holds none.
    while (appThreadPool().activeThreadCount() > 0 || backgroundThreadPool().activeThreadCount() > 0) {
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    }
}

} // namespace vesk
