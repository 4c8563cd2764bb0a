#pragma once

#include "client/core/state/provider.h"
#include "client/features/connections/connection.h"

#include <QString>

namespace vesk {

// Where the connections table finds the icon file of a connection's process. The default takes the icon
// the connections service filled in; the process scanner's installed-applications lookup replaces it
// through the provider when it arrives. An empty path draws the neutral application glyph.
class ProcessIconSource {
public:
    virtual ~ProcessIconSource() = default;
    virtual QString iconFileFor(const Connection &connection) const;
};

extern const Provider<ProcessIconSource> processIconSourceProvider;

} // namespace vesk
