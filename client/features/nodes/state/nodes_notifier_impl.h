#pragma once

// The notifier's inner state, shared by the files that make up NodesNotifier (not for other callers).

#include "client/core/async/clock.h"
#include "client/core/async/generation.h"
#include "client/core/async/serial_queue.h"
#include "client/core/async/shared_future.h"
#include "client/features/nodes/state/nodes_providers.h"

#include <QDateTime>
#include <QHash>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace vesk {

class NodesNotifier::Impl {
public:
    // Advanced by every refresh, every enrichment schedule and by dispose; an enrichment run publishes
    // only while it still holds the value it started with.
    Generation generation;
    // Reads of the store in the order they happened, and the latest of them that was published.
    quint64 reads = 0;
    quint64 published = 0;
    bool disposed = false;
    SharedFuture<> firstLoad;
    std::shared_ptr<NodeIdNotifier> selected;
    std::shared_ptr<AppStorage> storage;

    std::shared_ptr<NodeTestProgressNotifier> progress;
    Clock *clock = &systemClock();
    // Share link → the earliest time of its next IP lookup. Kept for the notifier's life only, so a
    // new run of the app may look a link up again.
    QHash<QString, QDateTime> nextLookup;
    // IP lookups run one after another, in the order they were scheduled.
    SerialQueue lookups;

    // The stored list as nodes, while the cache's nodes revision is still `revision`: reading it again would
    // parse thousands of maps. Shared with the state when the state shows exactly the stored list.
    struct StoredList {
        quint64 revision = 0;
        std::shared_ptr<const AsyncValue<std::vector<Node>>> nodes;
    };
    std::optional<StoredList> stored;
    // The nodes revision whose stored list the state shows, while that is known (see markStateStored).
    std::optional<quint64> shownRevision;
};

} // namespace vesk
