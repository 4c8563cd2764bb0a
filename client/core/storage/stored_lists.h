#pragma once

#include "client/shared/json.h"

#include <optional>
#include <vector>

namespace vesk {

// The maps of a stored list (other elements skipped); empty when the value is absent or no list.
std::vector<Json> storedMaps(const std::optional<Json> &value);

// The items as one JSON list, in order.
Json jsonList(std::vector<Json> items);

} // namespace vesk
