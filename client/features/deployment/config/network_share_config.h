#pragma once

#include "client/features/deployment/models/deployment_records.h"
#include "client/shared/json.h"

#include <QString>

#include <utility>
#include <vector>

// What a server's core configuration holds for network sharing: one tunnel and one probe account per
// sharing device, the probe listener and its rules, and one routing rule per local-network link.
// Pure; any thread.
namespace vesk::deployment {

inline constexpr const char *kSharingBlockTag = "vesk-sharing-block";
inline constexpr const char *kSharingLinkRulePrefix = "vesk-sharing-link-";

// The configuration with this device's accounts, probe path and record added, and the device's record.
// An existing valid account of the device gives the input text unchanged and its stored record.
// FormatError "Invalid sharing device identity"; StateError "No free sharing port", "Remote sharing
// account was changed; reconnect this device"; the decoding and key errors of the configuration.
std::pair<QString, DeploymentNetworkShare> prepareNetworkShare(const QString &configText,
    const DeploymentServer &server, const QString &deviceId, const QString &deviceName, const QString &uuid);

// Rewrites the local-network link rules of a decoded configuration in place; a configuration without
// such links and without old link rules is left exactly as it was. StateError for a link whose
// listener is missing, ambiguous or shared with other accounts.
void synchronizeSharingRoutes(Json &config, const std::vector<DeploymentLink> &links);

// True from Xray 26.3.27 on.
bool supportsNetworkSharing(const QString &versionText);

} // namespace vesk::deployment
