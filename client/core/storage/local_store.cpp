#include "client/core/storage/local_store.h"

#include "client/core/errors/app_exception.h"

namespace vesk {

namespace {

// N.B. not an owner: a static that held the store would hold its threads until the process's static
// destructors, which on Windows run after those threads were ended, and wait for them for good.
std::weak_ptr<BoxStore> &current()
{
    static std::weak_ptr<BoxStore> store;
    return store;
}

} // namespace

void setLocalStore(std::shared_ptr<BoxStore> store)
{
    current() = std::move(store);
}

BoxStore &localStore()
{
    const std::shared_ptr<BoxStore> store = current().lock();
    if (!store) {
        throw StateError(QStringLiteral("Local store is not initialized"));
    }
    return *store;
}

} // namespace vesk
