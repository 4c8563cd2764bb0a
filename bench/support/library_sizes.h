#pragma once

// The node counts of the large-library benchmarks: 1,000 and 10,000 always, 100,000 only when the
// environment variable VESK_BENCH_LARGE is set (to anything), so that the one brief pass over every
// benchmark that the test script makes stays brief.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <initializer_list>

namespace vesk::bench {

inline bool largeLibraries()
{
    return std::getenv("VESK_BENCH_LARGE") != nullptr;
}

// `extra`: further counts measured always (such as the 20,000 of a stated goal).
inline void libraryNodeCounts(benchmark::internal::Benchmark *benchmark, std::initializer_list<int> extra = {})
{
    benchmark->Arg(1'000)->Arg(10'000);
    for (const int count : extra) {
        benchmark->Arg(count);
    }
    if (largeLibraries()) {
        benchmark->Arg(100'000);
    }
}

} // namespace vesk::bench
