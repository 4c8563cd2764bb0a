#pragma once

#include "client/core/async/background.h"

#include <cstddef>
#include <memory>
#include <utility>

namespace vesk {

// From this many elements on, a value is let go on the app's pool rather than where its last holder drops it:
// freeing a hundred thousand nodes or map entries on the event loop took milliseconds to tens of them. Such a
// value must share no state with the thread it leaves that is not counted atomically (Qt's implicitly shared
// texts are).
inline constexpr std::size_t kFreedElsewhereFrom = 2000;

// `value` shared, and unchanged from now on; once its last holder lets go, a value of `count` elements or more is
// freed on a pool thread. Any thread.
template<typename T> std::shared_ptr<const T> sharedFreedElsewhere(T value, std::size_t count)
{
    if (count < kFreedElsewhereFrom) {
        return std::make_shared<const T>(std::move(value));
    }
    return std::shared_ptr<const T>(new T(std::move(value)),
        [](const T *freed) { startOnAppPool([freed] { delete freed; }); });
}

// Lets go of `value`: here, or on a pool thread when it has `count` elements or more. Any thread.
template<typename T> void freeElsewhere(T value, std::size_t count)
{
    if (count >= kFreedElsewhereFrom) {
        sharedFreedElsewhere(std::move(value), count); // held by none: sent to the pool at once
    }
}

} // namespace vesk
