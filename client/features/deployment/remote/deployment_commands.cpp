/*
 * Builds the shell text that is run on a server. Script bodies come from Qt resources, and values
 * join them as assignments in front, as arguments behind or in place of a placeholder. Bodies that
 * stay the same are read once into function-local statics, so later calls cost no file access.
 * Values are checked or quoted on the way in, and a refused value throws before any text is
 * returned.
 */
#include "client/features/deployment/remote/deployment_commands.h"

#include "client/core/i18n/app_i18n.h"

#include <QFile>
#include <QRegularExpression>

namespace vesk::deployment {

namespace {

// A failed open throws instead of giving an empty string, which a shell would run successfully
// without doing anything. When this happens while a caller's static is being initialised, the
// static stays unset and the next call tries again.
QString resource(const char *name)
{
    QFile file(QStringLiteral(":/vesk/deployment/scripts/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) {
        // Compiled in; missing only when the library was linked without its resources.
        throw StateError(QStringLiteral("Deployment script %1 is missing from this build").arg(QLatin1String(name)));
    }
    return QString::fromUtf8(file.readAll());
}

QString withPrelude(const char *name)
{
    return resource("prelude.sh") + resource(name);
}

bool isDigest(const QString &text)
{
    // The class has no upper-case letters, so a digest written as "AB..." is refused and has to be
    // lowered first.
    static const QRegularExpression kDigest(QStringLiteral("^[0-9a-f]{64}$"));
    return kDigest.match(text).hasMatch();
}

} // namespace

QString deploymentShellQuote(const QString &text)
{
    QString quoted = text;
    // A POSIX shell has no escapes inside single quotes, so each quote closes the string, adds a
    // double-quoted quote and opens it again: it's becomes 'it'"'"'s'. Empty text becomes '',
    // which still counts as one argument.
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\"'\"'"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

XrayInstallerSource XrayInstallerSource::fromBuild()
{
    return { QStringLiteral(VESK_XRAY_INSTALLER_URL), QStringLiteral(VESK_XRAY_INSTALLER_SHA256),
        QStringLiteral(VESK_XRAY_VERSION) };
}

const QString &DeploymentCommands::precheck()
{
    static const QString script = resource("precheck.sh");
    return script;
}

const QString &DeploymentCommands::dependencies()
{
    static const QString script = resource("dependencies.sh");
    return script;
}

QString DeploymentCommands::installXray(const XrayInstallerSource &source)
{
    if (source.url.isEmpty() || !isDigest(source.sha256) || source.version.isEmpty()) {
        throw StateError(
            AppI18n::pickCurrent("Xray installer is not pinned in this build", "此版本未固定 Xray 安装脚本"));
    }
    // Only the script body is cached. The assignments are built on each call, because another
    // source may be passed next time, and they precede the body so that it finds them set.
    static const QString script = withPrelude("install_xray.sh");
    return QStringLiteral("VESK_XRAY_INSTALLER_URL=") + deploymentShellQuote(source.url)
        + QStringLiteral("\nVESK_XRAY_INSTALLER_SHA256=") + deploymentShellQuote(source.sha256)
        + QStringLiteral("\nVESK_XRAY_VERSION=") + deploymentShellQuote(source.version) + QLatin1Char('\n') + script;
}

const QString &DeploymentCommands::generateKeys()
{
    static const QString script = withPrelude("generate_keys.sh");
    return script;
}

const QString &DeploymentCommands::inspect()
{
    static const QString script = withPrelude("inspect.sh");
    return script;
}

const QString &DeploymentCommands::apply()
{
    static const QString script = withPrelude("apply.sh");
    return script;
}

QString DeploymentCommands::applyExpected(const QString &digest)
{
    if (digest != QLatin1String("missing") && !isDigest(digest)) {
        throw DeploymentArgumentError(QStringLiteral("Invalid configuration digest"));
    }
    return QStringLiteral("VESK_EXPECTED_SHA256=") + digest + QLatin1Char('\n') + apply();
}

QString DeploymentCommands::firewall(qint64 port, bool tcp, bool udp)
{
    if (port < 1 || port > 65535) {
        throw DeploymentArgumentError(QStringLiteral("Invalid value for port: %1").arg(port));
    }
    QStringList lines;
    auto line = [port](const char *proto) {
        const QString rule = QString::number(port) + QLatin1Char('/') + QLatin1String(proto);
        // firewalld is chosen only when it is installed and its daemon answers; otherwise ufw is
        // tried. With neither, the if statement ends with status 0, so a server without a firewall
        // tool is not an error. A permanent rule changes only firewalld's stored settings, hence
        // the reload.
        return QStringLiteral(
                   "set -eu; if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; "
                   "then firewall-cmd --permanent --add-port=")
            + rule + QStringLiteral(" && firewall-cmd --reload; elif command -v ufw >/dev/null 2>&1; then ufw allow ")
            + rule + QStringLiteral("; fi");
    };
    if (tcp) {
        lines.append(line("tcp"));
    }
    if (udp) {
        lines.append(line("udp"));
    }
    return lines.join(QLatin1Char('\n'));
}

const QString &deploymentTlsScript()
{
    static const QString script = [] {
        QString text = resource("tls.sh");
        text.replace(
            QStringLiteral("@VESK_ACME_DIRECTORY@"), deploymentShellQuote(QStringLiteral(VESK_ACME_DIRECTORY)));
        return text;
    }();
    return script;
}

QString DeploymentCommands::certificates(const DeploymentServer &server)
{
    const DeploymentTLSMode mode = server.certificateMode();
    const QString word = server.usesLocalCertificate() ? QStringLiteral("upload") : tlsModeName(mode);
    const QString pin = mode == DeploymentTLSMode::selfsigned ? server.tlsFingerprint : QString();
    const QStringList arguments { word, server.certificateName(), server.tlsEmail, server.tlsCert, server.tlsKey, pin };
    // The whole script travels as one quoted word. After it, bash takes "--" as $0, so the first
    // argument in the list arrives as $1.
    QString command = QStringLiteral("bash -c ") + deploymentShellQuote(deploymentTlsScript()) + QStringLiteral(" --");
    // Empty arguments are written as '' and not left out, since the script reads them by position
    // and a gap would shift those that follow.
    for (const auto &argument : arguments) {
        command += QLatin1Char(' ') + deploymentShellQuote(argument);
    }
    return command;
}

std::optional<QString> DeploymentCommands::certificateInput(const DeploymentServer &server)
{
    if (!server.usesLocalCertificate()) {
        return std::nullopt;
    }
    // toBase64 puts no line breaks in its output, so a PEM text of many lines fits on one line and
    // the newline marks where it ends.
    return QString::fromLatin1(server.tlsCertPem.toUtf8().toBase64()) + QLatin1Char('\n')
        + QString::fromLatin1(server.tlsKeyPem.toUtf8().toBase64()) + QLatin1Char('\n');
}

} // namespace vesk::deployment
