#pragma once

#include "client/features/nodes/models/node.h"

#include <QString>

namespace vesk {

// Names the way a node connects, independent of its name and place: 64 lower-case hexadecimal
// digits, the SHA-256 of the canonical JSON (keys sorted, compact) of the node's core proxy entry
// without its name, or of the quoted link before its "#" when the link cannot be translated.
// Never fails; not cached (parses the link on every call). Any thread.
QString nodeConnectionKey(const Node &node);

} // namespace vesk
