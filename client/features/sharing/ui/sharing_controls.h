#pragma once

#include "client/features/deployment/models/deployment_records.h"
#include "client/features/sharing/services/network_sharing_service.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

class QWidget;

// The routines every sharing control shares. GUI thread; `context` is the view that asks: its language decides the
// texts, and nothing is shown once it is gone.
namespace vesk::network_sharing {

QString sharingStateLabel(const QWidget *context, SharingChannelState state);

// Runs the action; a failure shows one snack bar with its message (state and format errors) or "Network sharing
// failed. Please retry." while the view still exists. Never throws.
QCoro::Task<> sharingAction(QWidget *context, std::function<QCoro::Task<>()> action);

// Turning sharing on without a usable local-network link asks first (guidance dialog); then sets it.
QCoro::Task<> setSharingEnabledWithGuidance(
    QWidget *context, std::shared_ptr<NetworkSharingService> sharing, bool value);

// Connects or disconnects this device for one server: a server that is not ready is refused with a snack bar, and
// sharing is turned on first (with its guidance) when it is off.
QCoro::Task<> setNodeSharingWithGuidance(
    QWidget *context, std::shared_ptr<NetworkSharingService> sharing, deployment::DeploymentServer server, bool value);

} // namespace vesk::network_sharing
