#pragma once

#include "runner/native/error_code.h"

#include <cstdint>

namespace vesk::runner::native {

// The processes the app hands to the runner (the proxy core, the in-app sharing cores) so that they end with it.
// Windows: one kill-on-close job object made by the first watch; Linux: the runner ends each watched process that
// still runs when the job is closed. Main thread only.
class ProcessJob {
public:
    virtual ~ProcessJob() = default;
    // Adds a running process (id at least 1). Watching the same process again succeeds.
    virtual NativeError watch(std::uint32_t processId) = 0;
    // Ends every watched process that still runs and forgets them. Idempotent.
    virtual void close() = 0;
};

} // namespace vesk::runner::native
