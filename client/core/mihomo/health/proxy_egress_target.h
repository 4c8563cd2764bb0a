#pragma once

#include "client/shared/json.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace vesk {

// The egress path of one health check: from the first selector group through each group's current member to
// the outbound that finally carries the traffic. Immutable value.
struct ProxyEgressTarget {
    // The first selected group ("Proxy"); the delay probe runs through it.
    QString probeGroup;
    // The automatic group's "url", else the default connectivity-check URL.
    QString url;
    // The names along the path joined by "|".
    QString pathKey;
    // The first group on the path of type url-test, fallback or load-balance.
    std::optional<QString> autoGroup;
    // That group's members as the configuration lists them (empty without one).
    QStringList autoMembers;
    // The last name on the path.
    QString leaf;

    // `selections` (group, member) must not be empty; `proxies` is the controller's "proxies" map;
    // `defaultUrl` is used when the path has no automatic group or it names no "url". A loop of groups ends
    // the path at the repeated name.
    static ProxyEgressTarget resolve(const Json &config, const std::vector<std::pair<QString, QString>> &selections,
        const Json &proxies, const QString &defaultUrl);
};

// Whether the configuration sends anything through a proxy: some rule's target (its last comma-separated
// part, a trailing "no-resolve" dropped) is none of DIRECT, REJECT and REJECT-DROP.
bool configSendsThroughProxy(const Json &config);

} // namespace vesk
