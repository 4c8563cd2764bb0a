#include "client/core/storage/local_store.h"

#include "client/core/errors/app_exception.h"

namespace vesk {

namespace {

std::shared_ptr<BoxStore> &current()
{
    static std::shared_ptr<BoxStore> store;
    return store;
}

} // namespace

void setLocalStore(std::shared_ptr<BoxStore> store)
{
    current() = std::move(store);
}

BoxStore &localStore()
{
    if (!current()) {
        throw StateError(QStringLiteral("Local store is not initialized"));
    }
    return *current();
}

} // namespace vesk
