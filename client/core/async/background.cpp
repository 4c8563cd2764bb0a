#include "client/core/async/background.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vesk {

void releaseFreedMemory()
{
#if defined(__GLIBC__)
    // glibc keeps what a worker thread freed in that thread's arena for good; give whole free pages back.
    malloc_trim(0);
#endif
}

} // namespace vesk
