// Deploying the core with its REALITY listener, and adding one link of any kind to a deployed server.

#include "client/core/i18n/app_i18n.h"
#include "client/features/deployment/config/deployment_config.h"
#include "client/features/deployment/remote/deployment_commands.h"
#include "client/features/deployment/remote/xray_program.h"
#include "client/features/deployment/services/deployment_errors.h"
#include "client/features/deployment/services/deployment_service.h"
#include "client/features/deployment/tls/local_certificate_check.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSet>
#include <QUuid>

#include <openssl/rand.h>

#include <chrono>

namespace vesk::deployment {

using namespace std::chrono_literals;

namespace {

// A link port of 0 stands for the server's own port: with server.port 443, a link with port 0
// gives 443 and one with port 8443 gives 8443.
qint64 effectivePort(const DeploymentServer &server, const DeploymentLink &link)
{
    return link.port == 0 ? server.port : link.port;
}

// Four random bytes become eight lower-case hex digits. RAND_bytes reports success only with 1;
// after any other result the buffer cannot be used as random data, so this throws.
QString newShortId()
{
    unsigned char bytes[4];
    if (RAND_bytes(bytes, sizeof bytes) != 1) {
        throw StateError(QStringLiteral("No secure random source"));
    }
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(bytes), 4).toHex());
}

QString newUuid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower();
}

} // namespace

// Turns a failed parse into an error in the active language. The private key comes first in the
// pair; both halves are plain strings, so a swap by a caller would go unnoticed by the compiler.
std::pair<QString, QString> parseDeploymentKeys(const QString &output)
{
    const auto pair = xray::parseX25519Output(output);
    if (!pair) {
        throw stateError("Cannot parse Xray keys", "无法解析 Xray 密钥");
    }
    return { pair->privateKey, pair->publicKey };
}

QString nextWireGuardAddress(const DeploymentServer &server)
{
    QSet<QString> used;
    for (const auto &link : server.configurationLinks()) {
        if (link.protocol == DeploymentProtocol::wireguard) {
            used.insert(link.clientAddress);
        }
    }
    for (int k = 2; k <= 65534; ++k) {
        const QString candidate = QStringLiteral("10.66.%1.%2").arg(k / 256).arg(k % 256);
        if (!used.contains(candidate)) {
            return candidate;
        }
    }
    throw stateError("No unused WireGuard client address", "没有可用的 WireGuard 客户端地址");
}

// Checks the mode first and then the fields that this mode needs, throwing at the first failure.
// Self-signed returns before the certificate source is looked at, ACME needs a domain, an e-mail
// address and port 80, and what remains is a supplied certificate, given either as local PEM text
// or as two paths on the server. Only the record is examined; the certificate itself is not parsed
// here.
void validateDeploymentTLS(const DeploymentServer &server, bool allowIncomplete)
{
    DeploymentTLSMode mode;
    try {
        // An unknown mode arrives as an argument error and is rethrown as a state error in the
        // active language, like the other failures here.
        mode = server.certificateMode();
    } catch (const DeploymentArgumentError &) {
        throw stateError("Unsupported certificate mode", "不支持的证书方式");
    }
    if (mode == DeploymentTLSMode::selfsigned) {
        normalizeDeploymentHost(server.certificateName());
        return;
    }
    if (server.tlsSource != QLatin1String("local") && server.tlsSource != QLatin1String("remote")) {
        throw stateError("Unsupported certificate source", "不支持的证书来源");
    }
    // Settings that nobody has begun to fill in pass when the caller allows it. As soon as one of
    // these fields has text, the full checks below apply.
    if (allowIncomplete && !server.usesLocalCertificate() && server.tlsName.isEmpty() && server.tlsCert.isEmpty()
        && server.tlsKey.isEmpty() && server.tlsEmail.isEmpty()) {
        return;
    }
    // The second test refuses IP literals: QHostAddress is null for a host name and not null for
    // an address it can parse.
    if (!isDeploymentDomain(server.tlsName) || !QHostAddress(server.tlsName).isNull()) {
        throw stateError("Enter a valid TLS hostname", "请填写有效的 TLS 域名");
    }
    if (mode == DeploymentTLSMode::acme) {
        // The pattern asks only for text, "@", text, a dot and text, without white space. \s does
        // not cover the null character, so that is tested separately below; a command-line
        // argument cannot carry it.
        static const QRegularExpression kEmail(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"));
        if (!server.tlsName.contains(QLatin1Char('.')) || !kEmail.match(server.tlsEmail).hasMatch()
            || server.tlsEmail.contains(QChar(0))) {
            throw stateError("ACME requires a domain and a valid email address", "自动申请需要域名和有效邮箱");
        }
        // Port 80 counts as taken by SSH, by the server's own port or by a link that uses TCP. A
        // link with port 0 needs no extra case, because it uses server.port, which is tested here.
        // A link that uses only UDP does not conflict.
        bool port80 = server.sshPort == 80 || server.port == 80;
        for (const auto &link : server.configurationLinks()) {
            port80 = port80 || (usesTcp(link.protocol) && link.port == 80);
        }
        if (port80) {
            throw stateError(
                "ACME issuance and renewal require free TCP port 80", "自动申请及续期需要空闲的 TCP 80 端口");
        }
        return;
    }
    if (server.usesLocalCertificate()) {
        if (server.tlsCertPem.isEmpty() || server.tlsKeyPem.isEmpty()) {
            throw stateError("Select a local certificate and private key", "请选择本地证书及私钥");
        }
        return;
    }
    // One scan of the joined text finds a null character or line break in either path. The leading
    // slash is tested on each path separately, since the joined text would show only the first.
    const QString both = server.tlsCert + server.tlsKey;
    if (!server.tlsCert.startsWith(QLatin1Char('/')) || !server.tlsKey.startsWith(QLatin1Char('/'))
        || both.contains(QChar(0)) || both.contains(QLatin1Char('\r')) || both.contains(QLatin1Char('\n'))) {
        throw stateError("Configure remote certificate/key paths", "请填写远端证书和私钥的绝对路径");
    }
}

// An empty device id means that the link does not use a local network, so there is nothing to
// check. When no check function has been set, the device counts as offline and the call throws.
void DeploymentService::requireNetworkShare(const QString &serverId, const QString &deviceId) const
{
    if (deviceId.isEmpty()) {
        return;
    }
    if (!m_networkShareCheck || !m_networkShareCheck(serverId, deviceId)) {
        throw stateError("Enable local network sharing and wait for this tunnel to be online",
            "请先开启共享本机网络，并等待该节点通道在线");
    }
}

// The record is taken by value, so the coroutine frame keeps its own copy and does not depend on
// the caller's object while it is suspended.
QCoro::Task<> DeploymentService::validateCertificate(DeploymentServer record)
{
    auto checking = validateLocalDeploymentCertificate(record.tlsCertPem, record.certificateName(), record.tlsKeyPem);
    co_await std::move(checking);
}

// VLESS gets the server's port without a search. Another protocol first tries the ports of its
// existing links, so that links of one kind can share a port where canUsePort allows it, and only
// then looks for a new one. The result is not reserved, which is why generate tests the port
// again.
qint64 DeploymentService::nextPort(const QString &serverId, DeploymentProtocol protocol, bool usesLocalNetwork) const
{
    const DeploymentServer record = server(serverId);
    if (protocol == DeploymentProtocol::vless) {
        return record.port;
    }
    for (const auto &link : record.configurationLinks()) {
        if (link.protocol == protocol && record.canUsePort(protocol, effectivePort(record, link), usesLocalNetwork)) {
            return effectivePort(record, link);
        }
    }
    // The search starts at the server's own port, which may still be usable for this protocol.
    for (qint64 port = record.port; port <= 65535; ++port) {
        if (record.canUsePort(protocol, port, usesLocalNetwork)) {
            return port;
        }
    }
    // Wraps round to the ports below the start but leaves out those under 1024. With server.port
    // 30000 this covers 1024 to 29999; with 443 the loop does not run.
    for (qint64 port = 1024; port < record.port; ++port) {
        if (record.canUsePort(protocol, port, usesLocalNetwork)) {
            return port;
        }
    }
    throw stateError("No unused node port", "没有可用的节点端口");
}

QCoro::Task<> DeploymentService::deploy(QString serverId)
{
    // The scope object stays in the coroutine frame until the awaited work has ended. configure
    // and configureSteps do not call exclusive themselves, so each entry point has to do it before
    // calling them.
    auto scope = exclusive(serverId);
    auto running = configure(serverId, true);
    co_await std::move(running);
}

// Checks everything that can be checked locally, stores the new link as pending and then runs the
// remote steps. The record is not changed until the checks have passed, so a refused request
// leaves nothing behind.
QCoro::Task<> DeploymentService::generate(
    QString serverId, QString name, DeploymentProtocol protocol, qint64 port, QString deviceId, QString deviceName)
{
    auto scope = exclusive(serverId);
    const DeploymentServer record = server(serverId);
    requireNoPendingDeletion(record);
    // The record has room for one pending link, and a second would overwrite the unfinished one
    // together with its identity and keys.
    if (record.pendingLink) {
        throw stateError("Retry the unfinished link first", "请先重试未完成的链接");
    }
    const QString trimmed = name.trimmed();
    if (!record.isReady() || trimmed.isEmpty()) {
        throw stateError("Deploy first and enter a node name", "请先部署并填写节点名称");
    }
    if (!record.canUsePort(protocol, port, !deviceId.isEmpty())) {
        throw stateError("Invalid or occupied node port", "节点端口无效或已被使用");
    }
    // Checked here to refuse early; configureSteps repeats it just before the certificate is
    // prepared, when the record may have changed.
    if (protocolInfo(protocol).tls) {
        validateDeploymentTLS(record);
    }
    requireNetworkShare(serverId, deviceId);

    DeploymentLink link;
    link.name = trimmed;
    link.uuid = newUuid();
    link.protocol = protocol;
    link.port = port;
    link.username = QStringLiteral("vesk-") + link.uuid;
    // Other protocols get a fixed address. It takes none from the WireGuard range, because
    // nextWireGuardAddress counts only WireGuard links as users.
    link.clientAddress
        = protocol == DeploymentProtocol::wireguard ? nextWireGuardAddress(record) : QStringLiteral("10.66.0.2");
    link.egressDeviceId = deviceId;
    link.egressDeviceName = deviceName;
    DeploymentServer pending = record;
    pending.pendingLink = link;
    pending.generationStatus = QStringLiteral("generating");
    // Stored before any remote work, so that a retry continues with the same UUID, port and
    // address instead of making a second link.
    auto replacing = replace(pending);
    co_await std::move(replacing);

    auto running = configure(serverId, false);
    co_await std::move(running);
}

// Takes no link details, because the pending link in the record already holds them. Network
// sharing is checked again, since the tunnel may have gone offline since the first attempt.
// Reading pendingLink relies on canRetryGeneration being true only when there is one.
QCoro::Task<> DeploymentService::retryGeneration(QString serverId)
{
    auto scope = exclusive(serverId);
    const DeploymentServer record = server(serverId);
    if (!record.canRetryGeneration()) {
        throw stateError("No link is waiting for retry", "没有待重试的链接");
    }
    requireNetworkShare(serverId, record.pendingLink->egressDeviceId);
    auto running = configure(serverId, false);
    co_await std::move(running);
}

// Marks the work as begun, clears the old error and log, and runs the steps under guarded with a
// function that records a failure. Deploying changes the server's status, while adding a link
// changes only generationStatus, so a failed link does not mark a deployed server as failed.
QCoro::Task<> DeploymentService::configure(QString serverId, bool deployMode)
{
    DeploymentServer record = server(serverId);
    requireNoPendingDeletion(record);
    if (deployMode) {
        record.status = QStringLiteral("deploying");
        record.generationStatus.clear();
    } else {
        record.generationStatus = QStringLiteral("generating");
    }
    record.lastError.clear();
    record.log.clear();
    auto starting = replace(record);
    co_await std::move(starting);

    // The captures are copies apart from this, so the function does not refer to the parameters of
    // configure.
    Body body = [this, serverId, deployMode]() { return configureSteps(serverId, deployMode); };
    // Works on the record it is handed, not on the copy loaded above: storing that one would undo
    // the keys and fingerprint that the steps have saved meanwhile.
    FailureRecord failed = [deployMode](DeploymentServer current, QString masked) {
        if (deployMode) {
            current.status = QStringLiteral("failed");
            current.generationStatus.clear();
        } else {
            current.generationStatus = QStringLiteral("failed");
        }
        current.lastError = masked;
        return current;
    };
    auto running = guarded(serverId, body, failed, true);
    co_await std::move(running);
}

// Runs the remote work in order: inspect, install when deploying, make missing keys, prepare the
// certificate, write the configuration, open ports, mark as ready. Results that must survive a
// failure are stored as soon as they exist. A record that will be written back is fetched after
// the await before it, because an older copy could overwrite changes made during the wait. A step
// that throws ends the run.
QCoro::Task<> DeploymentService::configureSteps(QString serverId, bool deployMode)
{
    // A local certificate can be checked without the server, so a bad one fails before a
    // connection is opened.
    if (server(serverId).usesLocalCertificate()) {
        auto checking = validateCertificate(server(serverId));
        co_await std::move(checking);
    }
    {
        auto logging = log(serverId, AppI18n::pickCurrent("Connecting SSH", "连接 SSH"));
        co_await std::move(logging);
    }
    auto opening = open(serverId);
    DeploymentConnection *connection = co_await std::move(opening);
    {
        auto prechecking = connection->run(DeploymentCommands::precheck());
        co_await std::move(prechecking);
    }
    auto inspecting = inspect(connection);
    DeploymentRemoteSnapshot snapshot = co_await std::move(inspecting);
    // Kept apart from snapshot, which may be replaced after the installation; the tests below need
    // the state found before anything was changed.
    const QString firstState = snapshot.state;
    if (snapshot.exists()) {
        auto syncing = synchronize(serverId, snapshot);
        co_await std::move(syncing);
    }

    // Adding a link needs a server that is already running, so "missing" and any other state
    // except "active" end here. Deploying accepts every state, because it installs what is
    // lacking.
    if (!deployMode) {
        if (firstState == QLatin1String("missing")) {
            throw StateError(QStringLiteral("Remote deployment was not found"));
        }
        if (firstState != QLatin1String("active")) {
            throw StateError(QStringLiteral("The remote Xray service is not active or its configuration is invalid"));
        }
    } else {
        {
            auto logging = log(serverId, AppI18n::pickCurrent("[1/5] Installing dependencies", "[1/5] 安装系统依赖"));
            co_await std::move(logging);
            auto installing = connection->run(DeploymentCommands::dependencies(), std::nullopt, 360s);
            co_await std::move(installing);
        }
        {
            auto logging = log(serverId, AppI18n::pickCurrent("[2/5] Installing Xray", "[2/5] 安装 Xray"));
            co_await std::move(logging);
            auto installing = connection->run(DeploymentCommands::installXray(m_installer), std::nullopt, 360s);
            const QString output = co_await std::move(installing);
            // A command that ended without an error is not enough; its output must also name Xray.
            if (!output.contains(QLatin1String("Xray"))) {
                throw stateError("Xray installation failed", "Xray 安装失败");
            }
        }
        // Installing can create a configuration file where there was none. The second inspection
        // supplies its text and digest; with the old "missing" the apply step would expect no
        // file.
        if (firstState == QLatin1String("missing")) {
            auto again = inspect(connection);
            snapshot = co_await std::move(again);
        }
    }

    // Existing keys are kept when a server is deployed again, because REALITY clients hold the
    // public key and short id, and new ones would cut off links already handed out. New keys are
    // stored at once, so a failure in a later step does not lose them.
    if (!server(serverId).hasConfiguration()) {
        auto logging = log(serverId, AppI18n::pickCurrent("[3/5] Generating keys", "[3/5] 生成密钥"));
        co_await std::move(logging);
        auto generating = connection->run(DeploymentCommands::generateKeys());
        const auto keys = parseDeploymentKeys(co_await std::move(generating));
        DeploymentServer record = server(serverId);
        record.privateKey = keys.first;
        record.publicKey = keys.second;
        record.shortId = newShortId();
        auto replacing = replace(record);
        co_await std::move(replacing);
    }

    {
        const DeploymentServer record = server(serverId);
        if (record.pendingLink && record.pendingLink->protocol == DeploymentProtocol::wireguard) {
            // The pair is made only on the first attempt; a retry finds it in the pending link and
            // keeps it.
            if (record.pendingLink->clientPrivateKey.isEmpty()) {
                auto generating = connection->run(DeploymentCommands::generateKeys());
                const auto keys = parseDeploymentKeys(co_await std::move(generating));
                DeploymentServer updated = server(serverId);
                // The core prints keys in the URL form of Base64, while WireGuard uses the
                // standard form, with "+" and "/" in place of "-" and "_".
                updated.pendingLink->clientPrivateKey = base64UrlToStandard(keys.first);
                updated.pendingLink->clientPublicKey = base64UrlToStandard(keys.second);
                auto replacing = replace(updated);
                co_await std::move(replacing);
            }
        }
        // Any WireGuard link may need a listener built for it (a new link, or every link when the server's
        // file is missing or has no listeners); a new listener gets a key pair of its own, which lives only
        // in the server's file. Existing listeners keep theirs.
        const auto links = server(serverId).configurationLinks();
        if (std::any_of(links.begin(), links.end(),
                [](const DeploymentLink &link) { return link.protocol == DeploymentProtocol::wireguard; })) {
            auto serverKeys = connection->run(DeploymentCommands::generateKeys());
            // Only the private half is kept, since the public key can be computed from it. It goes
            // into a member and not into the record, and reaches the builders through buildKeys.
            m_wireGuardServerKey = parseDeploymentKeys(co_await std::move(serverKeys)).first;
        }
    }

    {
        const DeploymentServer record = server(serverId);
        bool tlsLinks = false;
        for (const auto &link : record.configurationLinks()) {
            tlsLinks = tlsLinks || protocolInfo(link.protocol).tls;
        }
        // A local certificate is sent even when no link uses TLS yet. For the other sources this
        // step is skipped until a link needs it.
        if (record.usesLocalCertificate() || tlsLinks) {
            validateDeploymentTLS(record);
            auto logging = log(serverId,
                AppI18n::pickCurrent("Preparing TLS certificate", "处理 TLS 证书") + QStringLiteral(" · ")
                    + tlsModeName(record.certificateMode()));
            co_await std::move(logging);
            // A local certificate and its key travel on standard input, so their contents do not
            // appear in the command line. For other sources the input is nullopt.
            auto certifying = connection->run(
                DeploymentCommands::certificates(record), DeploymentCommands::certificateInput(record), 480s);
            const QString output = co_await std::move(certifying);
            if (record.certificateMode() == DeploymentTLSMode::selfsigned) {
                // With the multiline option, ^ and $ match at each line, so the fingerprint may
                // stand among other output. It is stored and goes back to the script as the pin on
                // the next run.
                static const QRegularExpression kPin(
                    QStringLiteral("^VESK_TLS_SHA256=([a-f0-9]{64})$"), QRegularExpression::MultilineOption);
                const auto match = kPin.match(output.trimmed());
                if (!match.hasMatch()) {
                    throw stateError("Cannot read TLS certificate fingerprint", "无法读取证书指纹");
                }
                DeploymentServer updated = server(serverId);
                updated.tlsFingerprint = match.captured(1);
                auto replacing = replace(updated);
                co_await std::move(replacing);
            }
        }
    }

    {
        auto logging = log(
            serverId, AppI18n::pickCurrent("[4/5] Applying and validating configuration", "[4/5] 写入并校验配置"));
        co_await std::move(logging);
    }
    const DeploymentBuildKeys buildKeys { m_wireGuardServerKey };
    QString configText;
    {
        const DeploymentServer record = server(serverId);
        // The new text is made in one of three ways. An existing file with no pending link keeps
        // its listeners, and they are built from the record only if it has none; its metadata is
        // rewritten either way. An existing file with a pending link gets that one link added.
        // Without a file, everything is built from the record.
        if (snapshot.exists() && !record.pendingLink) {
            Json config = decodeDeploymentConfigOrEmpty(snapshot.configText);
            if (config["inbounds"].empty()) {
                config["inbounds"] = buildDeploymentInbounds(record, buildKeys);
            }
            writeDeploymentMetadata(config, record, record.links);
            configText = encodeDeploymentConfig(config);
        } else if (snapshot.exists()) {
            const DeploymentLink &link = *record.pendingLink;
            // The port was free when the link was created, but the server's file may have gained a
            // listener since then. The link's own id is passed along so that its stored entry is
            // not taken for a rival.
            if (!record.canUsePort(
                    link.protocol, effectivePort(record, link), link.usesLocalNetwork(), link.linkId())) {
                throw StateError(QStringLiteral("The server now uses this port for another listener"));
            }
            // The steps above can take minutes, so the tunnel is checked once more before a link
            // that depends on it is written.
            requireNetworkShare(serverId, link.egressDeviceId);
            QString base = snapshot.configText;
            // A file without listeners and without our metadata (a fresh installer's) counts as empty.
            const Json decoded = decodeDeploymentConfigOrEmpty(base);
            base = encodeDeploymentConfig(decoded);
            configText = addDeploymentLinkToConfig(base, record, link, buildKeys);
        } else {
            // The builder gets a copy with a single list of links and an empty pending slot; the
            // stored record stays as it is until the end.
            DeploymentServer fresh = record;
            fresh.links = record.configurationLinks();
            fresh.pendingLink.reset();
            configText = buildDeploymentConfig(fresh, buildKeys);
        }
    }
    {
        // The digest belongs to the file that the new text was based on, so the script can refuse
        // with configurationChanged when someone has edited it in between, instead of overwriting
        // that edit.
        auto applying = connection->run(DeploymentCommands::applyExpected(snapshot.configDigest), configText);
        co_await std::move(applying);
    }

    {
        auto logging = log(serverId, AppI18n::pickCurrent("[5/5] Opening node ports", "[5/5] 放行节点端口"));
        co_await std::move(logging);
    }
    {
        const DeploymentServer record = server(serverId);
        QStringList commands;
        // Commands are compared as text, so links that share a port and transport need one SSH
        // run. A link that uses only TCP and has port 0 repeats the server's own command and is
        // dropped.
        auto add = [&](const QString &command) {
            if (!commands.contains(command)) {
                commands.append(command);
            }
        };
        add(DeploymentCommands::firewall(record.port, true, false));
        for (const auto &link : record.configurationLinks()) {
            add(DeploymentCommands::firewall(
                effectivePort(record, link), usesTcp(link.protocol), usesUdp(link.protocol)));
        }
        for (const auto &command : commands) {
            auto opening = connection->run(command);
            co_await std::move(opening);
        }
    }
    {
        auto logging = log(serverId,
            AppI18n::pickCurrent(
                "Ready; allow node ports in your cloud firewall", "部署完成；请确认云安全组已放行端口"));
        co_await std::move(logging);
    }
    const DeploymentServer record = server(serverId);
    // The snapshot is made from the text just applied, which saves another inspection over SSH.
    // The record is restored from it, so it reflects what was written to the server.
    const DeploymentRemoteSnapshot written = DeploymentRemoteSnapshot::written(
        configText, tlsModeName(record.certificateMode()), record.certificateName(), record.tlsFingerprint);
    DeploymentServer done = written.restore(record);
    done.status = QStringLiteral("ready");
    done.lastError.clear();
    done.generationStatus.clear();
    // This function drops the pending link only here, after the configuration is applied and the
    // ports are opened. A failure in a step before this leaves the link in place for
    // retryGeneration.
    done.pendingLink.reset();
    auto replacing = replace(done);
    co_await std::move(replacing);
}

} // namespace vesk::deployment
