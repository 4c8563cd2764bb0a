#pragma once

#include "client/core/async/background.h"
#include "tests/support/run_task.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>

namespace vesk::test {

// Lets the work that disposed services left behind end while the boxes it reads still exist, as the app's own
// shutdown does before its store closes. A pool job's result resumes its coroutine through an event posted to this
// thread, and that coroutine may read a box or hand the pools another job: the pools are drained and their results
// delivered until both stay quiet. A fixture that skips this lets such a coroutine resume in the next test, after
// the store and its boxes are gone.
inline void settleAppWork()
{
    QElapsedTimer timer;
    timer.start();
    int quietRounds = 0;
    while (quietRounds < 2 && timer.elapsed() < 60000) {
        runTask(appPoolsDrained());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        const bool idle
            = appThreadPool().activeThreadCount() == 0 && backgroundThreadPool().activeThreadCount() == 0;
        quietRounds = idle ? quietRounds + 1 : 0;
    }
}

} // namespace vesk::test
