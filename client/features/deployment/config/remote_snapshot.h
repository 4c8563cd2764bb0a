#pragma once

#include "client/features/deployment/models/deployment_records.h"

#include <QString>

// A server's state as the inspect script reports it, and the rebuild of a server record from it: the
// server, not this device, is the authority on which links exist. Immutable value; pure; any thread.
namespace vesk::deployment {

struct DeploymentRemoteSnapshot {
    QString state = QStringLiteral("missing"); // "missing", "active", "inactive" or "invalid"
    QString configText;
    QString configDigest = QStringLiteral("missing"); // what the apply script must expect
    QString certificateMode;
    QString certificateName;
    QString certificateFingerprint;

    bool exists() const { return state != QLatin1String("missing"); }

    // The inspect script's trimmed output. FormatError "Unable to read the remote deployment snapshot".
    static DeploymentRemoteSnapshot parse(const QString &output);
    // A snapshot of a configuration this device has just written (digest "missing", never read back).
    static DeploymentRemoteSnapshot written(
        const QString &configText, const QString &mode, const QString &name, const QString &fingerprint);

    // The record rebuilt from the server's configuration. A missing snapshot resets the record to
    // "pending" without links or keys. FormatError "Unable to restore the remote deployment configuration".
    DeploymentServer restore(const DeploymentServer &server) const;
};

} // namespace vesk::deployment
