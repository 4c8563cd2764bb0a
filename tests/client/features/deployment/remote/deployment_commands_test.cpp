/*
 * Checks the shell commands built for a deployment and the parsing of what the xray program
 * prints. Commands are compared as text and nothing is run: the tests fix the variable lines put
 * in front of a script, the order of quoted arguments and the inputs that must be refused.
 * Certificate tests also check what travels as separate input and not on the command line. The
 * final test covers version lines and both layouts of the key pair output.
 */
#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/remote/deployment_commands.h"
#include "client/features/deployment/remote/xray_program.h"

#include <gtest/gtest.h>

using namespace vesk;
using namespace vesk::deployment;

namespace {

// The fingerprint is always filled in, which lets the certificate test see in which modes it is
// passed on.
DeploymentServer tlsServer()
{
    DeploymentServer server;
    server.host = QStringLiteral("203.0.113.9");
    server.tlsEmail = QStringLiteral("ops@example.com");
    server.tlsFingerprint = QString(64, QLatin1Char('a'));
    return server;
}

} // namespace

TEST(DeploymentCommands, ApplyTakesOnlyADigestOrMissing)
{
    // An accepted digest is 64 lower-case hex digits. It is written unquoted into a shell
    // assignment, so upper-case, shortened, empty or longer text must be refused before a script
    // is built.
    const QString digest(64, QLatin1Char('0'));
    EXPECT_TRUE(DeploymentCommands::applyExpected(digest).startsWith(
        QStringLiteral("VESK_EXPECTED_SHA256=") + digest + QLatin1Char('\n')));
    EXPECT_TRUE(DeploymentCommands::applyExpected(QStringLiteral("missing")).endsWith(DeploymentCommands::apply()));
    for (const QString &bad : { QString(), QString(64, QLatin1Char('A')), QString(63, QLatin1Char('0')),
             QStringLiteral("missing; rm -rf /") }) {
        EXPECT_THROW(DeploymentCommands::applyExpected(bad), DeploymentArgumentError) << bad.toStdString();
    }
    // The metadata line goes in front of the expected digest, so the two wrappers can be combined
    // in this order.
    EXPECT_TRUE(DeploymentCommands::metadataOnly(DeploymentCommands::applyExpected(digest))
                    .startsWith(QStringLiteral("VESK_METADATA_ONLY=1\nVESK_EXPECTED_SHA256=")));
}

TEST(DeploymentCommands, FirewallLines)
{
    // The two flags select TCP and UDP in that order; here just the UDP rule is wanted.
    EXPECT_EQ(DeploymentCommands::firewall(8443, false, true),
        QStringLiteral(
            "set -eu; if command -v firewall-cmd >/dev/null 2>&1 && firewall-cmd --state >/dev/null 2>&1; then "
            "firewall-cmd --permanent --add-port=8443/udp && firewall-cmd --reload; elif command -v ufw "
            ">/dev/null 2>&1; then ufw allow 8443/udp; fi"));
    // With both transports there is one line for each, TCP first.
    const QStringList both = DeploymentCommands::firewall(443, true, true).split(QLatin1Char('\n'));
    ASSERT_EQ(both.size(), 2);
    EXPECT_TRUE(both[0].contains(QStringLiteral("443/tcp")));
    EXPECT_TRUE(both[1].contains(QStringLiteral("443/udp")));
    EXPECT_THROW(DeploymentCommands::firewall(0), DeploymentArgumentError);
    EXPECT_THROW(DeploymentCommands::firewall(65536), DeploymentArgumentError);
}

TEST(DeploymentCommands, CertificateArgumentsFollowTheRecord)
{
    auto server = tlsServer();
    // After bash -c, the "--" takes the place of $0, so the quoted values that follow become $1 to
    // $6. The mode comes first, then the name and the e-mail, and the fingerprint is last.
    const QString script = deploymentShellQuote(deploymentTlsScript());
    EXPECT_EQ(DeploymentCommands::certificates(server),
        QStringLiteral("bash -c ") + script + QStringLiteral(" -- 'selfsigned' '203.0.113.9' 'ops@example.com' '' '' '")
            + server.tlsFingerprint + QLatin1Char('\''));
    EXPECT_FALSE(DeploymentCommands::certificateInput(server));

    server.tlsMode = QStringLiteral("acme");
    server.tlsName = QStringLiteral("vpn.example.com");
    // The record still has its fingerprint, but it is passed empty because only the self-signed
    // call above hands it on.
    EXPECT_TRUE(DeploymentCommands::certificates(server).endsWith(
        QStringLiteral(" -- 'acme' 'vpn.example.com' 'ops@example.com' '' '' ''")));

    // The same record is reused, so the name set for acme is still in effect. Mode "existing" with
    // a local source becomes "upload" in the command.
    server.tlsMode = QStringLiteral("existing");
    server.tlsSource = QStringLiteral("local");
    server.tlsCertPem = QStringLiteral("CERT PEM");
    server.tlsKeyPem = QStringLiteral("KEY PEM");
    const QString command = DeploymentCommands::certificates(server);
    EXPECT_TRUE(command.endsWith(QStringLiteral(" -- 'upload' 'vpn.example.com' 'ops@example.com' '' '' ''")));
    EXPECT_FALSE(command.contains(QStringLiteral("KEY PEM")));
    // Certificate and key are sent as two base64 lines, certificate first, which keeps the key
    // text out of the command.
    EXPECT_EQ(DeploymentCommands::certificateInput(server), QStringLiteral("Q0VSVCBQRU0=\nS0VZIFBFTQ==\n"));
    EXPECT_TRUE(
        deploymentTlsScript().contains(QStringLiteral("acme_server='https://acme-v02.api.letsencrypt.org/directory'")));
}

TEST(DeploymentCommands, InstallerMustBePinned)
{
    const XrayInstallerSource pinned { QStringLiteral("https://example.invalid/install-release.sh"),
        QString(64, QLatin1Char('b')), QStringLiteral("v26.3.27") };
    EXPECT_TRUE(DeploymentCommands::installXray(pinned).startsWith(QStringLiteral(
        "VESK_XRAY_INSTALLER_URL='https://example.invalid/install-release.sh'\nVESK_XRAY_INSTALLER_SHA256='")));
    // The unary plus turns each lambda into a plain function pointer; without it the list would
    // mix closure types and auto could not deduce one.
    for (auto change : { +[](XrayInstallerSource &s) { s.sha256.clear(); },
             +[](XrayInstallerSource &s) { s.sha256 = QStringLiteral("main"); },
             +[](XrayInstallerSource &s) { s.url.clear(); }, +[](XrayInstallerSource &s) { s.version.clear(); } }) {
        auto source = pinned;
        change(source);
        EXPECT_THROW(DeploymentCommands::installXray(source), StateError);
    }
}

TEST(DeploymentCommands, TheDefaultBuildPinsTheInstallerAndTheRelease)
{
    // The command a deployment sends, as this build makes it: the installer at a fixed revision of the Xray
    // project's repository, its digest and the release it installs.
    const QString command = DeploymentCommands::installXray();
    // The installer address, digest and release are compared literally, so moving to another
    // release means updating them here together.
    EXPECT_TRUE(command.startsWith(
        QStringLiteral("VESK_XRAY_INSTALLER_URL='https://github.com/XTLS/Xray-install/raw/"
                       "e741a4f56d368afbb9e5be3361b40c4552d3710d/install-release.sh'\n"
                       "VESK_XRAY_INSTALLER_SHA256='7f70c95f6b418da8b4f4883343d602964915e28748993870fd554383afdbe555'\n"
                       "VESK_XRAY_VERSION='v26.7.28'\n")))
        << command.left(300).toStdString();
    EXPECT_TRUE(command.contains(QStringLiteral("bash \"$installer\" install --version \"$VESK_XRAY_VERSION\"")));

    // The refusal reaches the user in the active language.
    const QString before = AppI18n::activeLanguage();
    AppI18n::setActiveLanguage(QStringLiteral("zh"));
    try {
        // The empty braces pass a source with no values, in place of the pinned default used
        // above.
        DeploymentCommands::installXray({});
        ADD_FAILURE() << "an unpinned installer is refused";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("此版本未固定 Xray 安装脚本"));
    }
    AppI18n::setActiveLanguage(before);
}

TEST(XrayProgram, VersionAndKeyLines)
{
    // The extra parentheses keep the macro from splitting the braced value at its commas.
    EXPECT_EQ(xray::parseXrayVersion(QStringLiteral("Xray 26.3.27 (Xray, Penetrates Everything.) 3c7a (go1.24)")),
        (xray::XrayVersion { 26, 3, 27 }));
    EXPECT_LT(*xray::parseXrayVersion(QStringLiteral("Xray 25.12.8 (...)")), xray::kReverseSharingVersion);
    EXPECT_FALSE(xray::parseXrayVersion(QStringLiteral("bash: xray: command not found")));

    // The same labels the fake xray program prints for "x25519".
    const auto classic = xray::parseX25519Output(QStringLiteral("Private key: AAA\nPublic key: BBB\n"));
    ASSERT_TRUE(classic);
    EXPECT_EQ(classic->privateKey, QStringLiteral("AAA"));
    EXPECT_EQ(classic->publicKey, QStringLiteral("BBB"));
    // In this layout the public key is on the "Password" line, and the additional hash line must
    // not disturb the result.
    const auto current = xray::parseX25519Output(QStringLiteral("PrivateKey: CCC\nPassword: DDD\nHash32: EEE\n"));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->publicKey, QStringLiteral("DDD"));
    // Half a pair is no result: both keys have to be found.
    EXPECT_FALSE(xray::parseX25519Output(QStringLiteral("Private key: only")));
}
