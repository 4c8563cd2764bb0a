#pragma once

#include "client/features/policy/models/policy.h"

#include <QString>

#include <vector>

namespace vesk {

// The four built-in policies (ids 1 to 4: Smart Routing, Global Proxy, Blocked Sites, Direct) with
// names and descriptions in `language`. Made afresh at every call: their rules get new ids each time.
std::vector<Policy> builtinPoliciesForLanguage(const QString &language);

} // namespace vesk
