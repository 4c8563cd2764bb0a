#pragma once

#include "client/core/storage/box_store.h"

#include <memory>

namespace vesk {

// The process's local store, set by start-up once it is created, so that providers reach the boxes
// that start-up opened. Event-loop thread only. Setting none clears it. Not kept alive here: whoever sets it
// owns it (start-up hands the app's store to the application object), and a store that is gone counts as none.
void setLocalStore(std::shared_ptr<BoxStore> store);
// The store set last; StateError "Local store is not initialized" when none is set.
BoxStore &localStore();

} // namespace vesk
