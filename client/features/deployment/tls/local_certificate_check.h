#pragma once

#include <QDateTime>
#include <QString>

#include <QCoro/QCoroTask>

// Proves on this computer, before anything is uploaded, that a certificate chain and key supplied from
// files are usable for TLS links: a real handshake on loopback between a server that presents the pair
// and a client that trusts only the chain and expects the TLS host name. Event-loop thread.
namespace vesk::deployment {

struct DeploymentCertificateInfo {
    QDateTime expiresAt; // local time: the end of the presented certificate's validity
};

// Fails with FormatError carrying the text of the active UI language: the shape and size check, the
// unencrypted-key check, the missing host name, or the one check-failed text for every handshake
// problem (parse, key mismatch, name, validity, time-out). Takes at most 5 s to connect and 5 s for
// the handshake; every socket is closed on every way out.
QCoro::Task<DeploymentCertificateInfo> validateLocalDeploymentCertificate(
    QString certificatePem, QString tlsName, QString keyPem);

} // namespace vesk::deployment
