#pragma once

#include "client/features/policy/models/policy.h"
#include "client/shared/json.h"

namespace vesk::core_config {

// True when the policy's first match rule proxies, or when it has no match rule.
bool dnsUsesProxyByDefault(const Policy &policy);

// Asked only of a policy that proxies by default (false otherwise): every direct rule before the
// first match rule is a geosite or geoip rule whose values are all exactly "private". Such a policy
// gets leak protection: no name but private ones is resolved by a domestic resolver.
bool dnsHasOnlyPrivateBypasses(const Policy &policy);

// The "dns" section for the policy.
Json buildDnsSection(const Policy &policy);

} // namespace vesk::core_config
