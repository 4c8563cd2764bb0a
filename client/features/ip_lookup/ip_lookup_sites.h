#pragma once

#include <QString>
#include <QStringList>

#include <array>

namespace vesk::ip_lookup {

// One IP-information site: its host (the page is "https://<host>/") and the source label its verdicts carry.
struct IPInfoSite {
    QString host;
    QString source;
};

// The two sites in the order they are read: the first verdict wins.
const std::array<IPInfoSite, 2> &ipInfoSites();

// The only hosts (lower case, port 443) the loopback relay lets the browser reach: the two sites and the
// IP-echo endpoints their pages call.
const QStringList &allowedTunnelHosts();

// The script evaluated in a site's page. Its value is a JSON text: null while the page is not the site's
// (or shows no complete verdict), {"challenge": true} on a bot check, else {"ip", "type", "score"}.
QString pageScript(const IPInfoSite &site);

} // namespace vesk::ip_lookup
