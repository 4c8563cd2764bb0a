#pragma once

#include "client/features/deployment/models/deployment_records.h"

#include <QMap>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

class QWidget;

namespace vesk {
class ProviderContainer;
}

namespace vesk::deployment {

// Where the server dialog's certificate files may be imported from, in bytes.
inline constexpr qint64 kPrivateKeyFileLimit = 65536;
inline constexpr qint64 kCertificateFileLimit = 262144;
// The paths an ACME server's certificate is renewed into; shown for it when its own paths are blank.
inline constexpr auto kAcmeCertificatePath = "/usr/local/etc/xray/vesk-tls/current/cert.pem";
inline constexpr auto kAcmeKeyPath = "/usr/local/etc/xray/vesk-tls/current/key.pem";

// What the server dialog holds when Save is pressed.
struct ServerDialogEntries {
    QMap<QString, QString> fields; // by field key ("name", "host", … "tlsKey"), as typed
    DeploymentAuthMethod authMethod = DeploymentAuthMethod::password;
    DeploymentTLSMode tlsMode = DeploymentTLSMode::selfsigned;
    bool tlsModeChosen = false; // the user picked a different certificate mode in this dialog
    QString tlsSource = QStringLiteral("local");
    QString tlsCertPem, tlsKeyPem, tlsCertFileName, tlsKeyFileName;
    bool clearPassphrase = false;
    bool tlsEdited = false;
};

// The record Save hands to the deployment service. Every stored field the dialog does not show is carried
// over; a blank password, key or passphrase keeps the stored one; an ACME record keeps "acme" unless the
// user chose another mode, and an ACME record whose TLS settings were not touched keeps all of them. A new
// address drops the pinned host key, so the new machine is confirmed again. Throws FormatError for a host
// that is neither an IP address nor a host name.
DeploymentServer serverFromDialog(const std::optional<DeploymentServer> &stored, const ServerDialogEntries &entries);

// Opens the server dialog ("deployment-server-dialog") to add a server (none) or edit one, and completes
// when it closes. Save awaits DeploymentService::save and closes only when it succeeds; answers the id of
// the saved record, or none when nothing was saved.
QCoro::Task<std::optional<QString>> showServerDialog(
    QWidget *context, ProviderContainer &container, std::optional<DeploymentServer> server);

} // namespace vesk::deployment
