#pragma once

#include <cstddef>
#include <thread>
#include <vector>

namespace vesk {

// Runs `work` (k) for every k below `count` at once, each on a thread of its own and the caller running the
// first, and returns once all have ended. `work` must not throw (a thread's exception would end the process):
// callers catch inside it.
template<typename Work> void onThreads(std::size_t count, const Work &work)
{
    std::vector<std::jthread> others;
    others.reserve(count > 0 ? count - 1 : 0);
    for (std::size_t k = 1; k < count; ++k) {
        others.emplace_back([&work, k] { work(k); });
    }
    if (count > 0) {
        work(0);
    }
}

} // namespace vesk
