#pragma once

#include "client/features/deployment/models/deployment_records.h"

namespace vesk::shots {

// The deployed server the deployment and sharing scenes both show ("fra", Frankfurt, ready, no links).
deployment::DeploymentServer fixtureFrankfurtServer();

} // namespace vesk::shots
