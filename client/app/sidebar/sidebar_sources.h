#pragma once

#include "client/core/state/notifier.h"
#include "client/core/state/provider_container.h"

#include <QString>

#include <chrono>
#include <optional>

namespace vesk {

// The connection status values the status card tells apart, in the proxy core's order.
enum class SidebarConnectionStatus { disconnected, connecting, connected, recovering, disconnecting, error };

// What the sidebar's status card shows, as the dashboard view model computes it.
struct SidebarStatus {
    SidebarConnectionStatus status = SidebarConnectionStatus::disconnected;
    // Connected-since to now, as of the last update (zero without a connected-since time).
    std::chrono::milliseconds connectedDuration { 0 };
    // The current node group's name, else the current node's name, else empty.
    QString sourceName;
    // The current node's country code; empty without a current node.
    QString country;
    // Whether a node group (not a single node) is the current exit.
    bool nodeGroupCurrent = false;

    bool operator==(const SidebarStatus &) const = default;
};

// The status card's source. The connection engine feeds it (status, duration, source); until it exists
// the card shows the disconnected state. Emits changed() on every update.
using SidebarStatusNotifier = ValueNotifier<SidebarStatus>;

inline const Provider<SidebarStatusNotifier> sidebarStatusProvider { "sidebarStatus",
    [](ProviderContainer &) { return std::make_shared<SidebarStatusNotifier>(); } };

// How many nodes and subscriptions exist, for the free-import entry: `nodes` is none while the node list is
// loading or failed to load.
struct SidebarLibrary {
    std::optional<int> nodes;
    int subscriptions = 0;

    bool operator==(const SidebarLibrary &) const = default;
};

// Fed by the node and subscription lists; until they exist the node list counts as not loaded, which keeps
// the free-import entry hidden.
using SidebarLibraryNotifier = ValueNotifier<SidebarLibrary>;

inline const Provider<SidebarLibraryNotifier> sidebarLibraryProvider { "sidebarLibrary",
    [](ProviderContainer &) { return std::make_shared<SidebarLibraryNotifier>(); } };

// "HH:MM:SS": whole hours (at least two digits, not wrapped at 24), minutes and seconds; negative counts as 0.
QString formatElapsed(std::chrono::milliseconds duration);

} // namespace vesk
