#pragma once

#include "client/features/deployment/models/deployment_records.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QWidget;

namespace vesk::deployment {

class DeploymentSharingView;

// What the link dialog answers.
struct LinkRequest {
    QString name;
    DeploymentProtocol protocol = DeploymentProtocol::vless;
    qint64 port = 0;
    bool usesLocalNetwork = false;
};

// The port the dialog proposes for a kind and an exit; throws when none is free.
using NextPort = std::function<qint64(DeploymentProtocol, bool)>;

// The link generation dialog ("deployment-link-dialog") for `server`: name, network exit, kind and port,
// checked before it answers. It changes nothing itself; closing without Generate answers nothing. The local
// exit follows `sharing` while the dialog is open.
QCoro::Task<std::optional<LinkRequest>> showLinkDialog(
    QWidget *context, DeploymentServer server, NextPort nextPort, std::shared_ptr<DeploymentSharingView> sharing);

} // namespace vesk::deployment
