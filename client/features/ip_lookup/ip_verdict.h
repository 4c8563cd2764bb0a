#pragma once

#include "client/features/nodes/testing/node_ip_browser.h"
#include "client/shared/json.h"

#include <QHostAddress>
#include <QString>

#include <optional>

namespace vesk::ip_lookup {

// The verdict a site's page gave, read from the page script's value: none unless the value is an object
// with a public address (IPv4 only for "ippure"), a known type and a score of 0 to 100 in the site's form.
std::optional<NodeIPBrowserResult> resultFromPage(const Json &value, const QString &source);

// Whether an address can be a node's exit address on the internet: not loopback, link-local, multicast,
// private, shared, documentation, benchmarking or IETF special-use; IPv6 only within 2000::/3.
bool isPublicAddress(const QHostAddress &address);

} // namespace vesk::ip_lookup
