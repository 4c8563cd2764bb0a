#pragma once

#include "client/ui/components/qr_code_view.h"

#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <vector>

namespace vesk::deployment {

class DeploymentService;

// A single-field dialog for a link's new name ("deployment-rename-dialog"): the trimmed text, or nothing.
QCoro::Task<std::optional<QString>> renameDialog(QWidget *context, QString current);

// The deployment log of one server ("deployment-log-dialog"), following the service while it is open.
QCoro::Task<> logDialog(QWidget *context, std::shared_ptr<DeploymentService> service, QString serverId);

// The QR modules of `text` (UTF-8 bytes, error correction level M), row by row; none when it does not fit.
std::optional<std::vector<std::vector<bool>>> deploymentQrModules(const QString &text);

// A share link as a 300 x 300 QR code with a 16-pixel quiet margin ("deployment-qr-code").
class DeploymentQrView : public QrCodeView {
    Q_OBJECT
public:
    explicit DeploymentQrView(const QString &text, QWidget *parent = nullptr);
};

// The QR dialog of one link ("deployment-qr-dialog"), titled with the link's name.
QCoro::Task<> qrDialog(QWidget *context, QString title, QString link);

} // namespace vesk::deployment
