#pragma once

#include "client/features/deployment/models/deployment_records.h"

#include <QString>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

class QWidget;

namespace vesk::deployment {

// What the link dialog answers.
struct LinkRequest {
    QString name;
    DeploymentProtocol protocol = DeploymentProtocol::vless;
    qint64 port = 0;
    bool usesLocalNetwork = false;
};

// The port the dialog suggests for a protocol; throws when none is free.
using NextPort = std::function<qint64(DeploymentProtocol, bool)>;

// The server dialog ("deployment-server-dialog"): fields for a new server, or the record's with its secrets
// left blank (a blank secret keeps the stored one). Answers the record to save, or nothing on Cancel.
QCoro::Task<std::optional<DeploymentServer>> editServerDialog(QWidget *context, std::optional<DeploymentServer> server);

// Builds the record to save from the dialog's entries: blank secrets of an edit keep the stored ones, and an
// unchanged TLS mode stays as stored (an "acme" server keeps renewing).
DeploymentServer mergeServerEdit(const std::optional<DeploymentServer> &stored, DeploymentServer entered);

// The link dialog ("deployment-link-dialog").
QCoro::Task<std::optional<LinkRequest>> generateLinkDialog(QWidget *context, NextPort nextPort);

// A single-field dialog for a link's new name; the trimmed text or nothing.
QCoro::Task<std::optional<QString>> renameDialog(QWidget *context, QString current);

// A dialog with a title, a body (selectable) and one Close button.
QCoro::Task<> textDialog(QWidget *context, QString key, QString title, QString body, bool monospace);

} // namespace vesk::deployment
