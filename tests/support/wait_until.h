#pragma once

#include <QTest>

namespace vesk::test {

// Runs the event loop (deferred deletions included, so closed dialogs go) until `done` holds or `ms`
// milliseconds pass; true when it held. Widget tests wait generously: CI machines are small and busy.
template<typename Done> bool waitUntil(Done done, int ms = 30000)
{
    return QTest::qWaitFor(done, ms);
}

// Runs what is queued now, deferred deletions included, without waiting for anything more.
inline void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

} // namespace vesk::test
