#pragma once

#include <QString>

#include <optional>

namespace vesk {

// The default URL of node connection tests and of new node groups' health checks: a public HTTPS
// endpoint that answers 204 No Content.
QString defaultNodeProbeUrl();

// The default of earlier versions (the same endpoint over plain HTTP), still found in stored groups.
QString previousDefaultNodeProbeUrl();

// Moves a stored probe URL to the current default: none, or exactly the previous default, gives
// defaultNodeProbeUrl(); any other text (the empty text included) is kept as it is.
QString migrateDefaultNodeProbeUrl(const std::optional<QString> &url);

} // namespace vesk
