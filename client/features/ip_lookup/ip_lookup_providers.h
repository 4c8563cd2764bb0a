#pragma once

#include "client/core/state/provider.h"
#include "client/features/nodes/testing/node_ip_browser.h"

namespace vesk {

// The app's one headless IP-information lookup (the system's Chromium); its queue keeps lookups apart.
extern const Provider<NodeIPBrowserService> nodeIPBrowserProvider;

} // namespace vesk
