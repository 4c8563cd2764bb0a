#pragma once

#include "client/features/deployment/models/deployment_records.h"

#include <QString>

#include <optional>

// The remote shell protocol: the fixed scripts the app sends as the command of one SSH exec each, and
// the builders that fill values in. Every value put on a command line goes through
// deploymentShellQuote. Pure; any thread.
namespace vesk::deployment {

// The text between single quotes, each single quote inside written as '"'"'.
QString deploymentShellQuote(const QString &text);

// Where the Xray installer comes from. The installer is run only from a pinned revision whose
// SHA-256 is known in advance; the Xray release it installs is pinned too.
struct XrayInstallerSource {
    QString url; // full URL of install-release.sh at a fixed revision
    QString sha256; // 64 lower-case hex digits
    QString version; // Xray release, e.g. "v26.3.27"

    // The values this build was configured with (CMake cache: VESK_XRAY_INSTALLER_URL,
    // VESK_XRAY_INSTALLER_SHA256, VESK_XRAY_VERSION); a pinned revision of the Xray project's installer
    // unless the build set others (empty ones make every installation refuse).
    static XrayInstallerSource fromBuild();
};

// Exit codes of the scripts, paired with the line each prints before it exits.
enum class DeploymentExit {
    notRoot = 10,
    notLinux = 11,
    noSystemctl = 12,
    systemdNotRunning = 13,
    noPackageManager = 20,
    installerNotPinned = 21,
    installerDigestMismatch = 22,
    applyRolledBack = 30,
    tlsFailed = 31,
    configurationTooLarge = 32,
    configurationChanged = 33,
};

class DeploymentCommands {
public:
    DeploymentCommands() = delete;

    static const QString &precheck();
    static const QString &dependencies();
    // Throws StateError "Xray installer is not pinned in this build" (in the active language) when `source`
    // lacks a URL, a well-formed digest or a version; nothing is sent then.
    static QString installXray(const XrayInstallerSource &source = XrayInstallerSource::fromBuild());
    static const QString &generateKeys();
    static QString xrayVersion() { return QStringLiteral("xray version"); }
    // Its output is the remote state block; the SSH run captures it whole (up to 4 MiB).
    static const QString &inspect();
    // The raw apply script; always sent through applyExpected.
    static const QString &apply();
    // `digest` is "missing" or 64 lower-case hex digits (the last inspect's); anything else throws
    // DeploymentArgumentError "Invalid configuration digest". The new configuration goes on stdin.
    static QString applyExpected(const QString &digest);
    // Put in front of applyExpected's text for a write that must not restart the core.
    static QString metadataOnly(const QString &applyCommand)
    {
        return QStringLiteral("VESK_METADATA_ONLY=1\n") + applyCommand;
    }
    // One line per protocol (tcp first); throws DeploymentArgumentError for a port outside 1–65535.
    static QString firewall(qint64 port, bool tcp = true, bool udp = false);
    // "bash -c <tls script> -- <mode> <name> <e-mail> <cert path> <key path> <pin>".
    static QString certificates(const DeploymentServer &server);
    // For a locally supplied certificate: base64 of the chain PEM and of the key PEM, one line each.
    static std::optional<QString> certificateInput(const DeploymentServer &server);
};

// The TLS script with the ACME directory filled in (VESK_ACME_DIRECTORY, Let's Encrypt's production v2
// directory unless configured otherwise).
const QString &deploymentTlsScript();

} // namespace vesk::deployment
