#pragma once

#include <QTest>

namespace vesk::test {

// Runs the event loop (deferred deletions included, so closed dialogs go) until `done` holds or `ms`
// milliseconds pass; true when it held. Widget tests wait generously: CI machines are small and busy.
template<typename Done> bool waitUntil(Done done, int ms = 30000)
{
    return QTest::qWaitFor(done, ms);
}

} // namespace vesk::test
