#pragma once

#include <QString>

#include <optional>
#include <span>

namespace vesk::deployment {

// The link kinds a deployed server can carry. Order matters: lookups by key walk this list.
enum class DeploymentProtocol {
    vless,
    vlessTls,
    vmess,
    vmessTls,
    trojan,
    ss,
    socks5,
    http,
    https,
    hysteria2,
    wireguard
};

struct DeploymentProtocolInfo {
    DeploymentProtocol protocol;
    const char *key; // the stored value and (mostly) the share-link scheme
    const char *label; // display text
    bool tls; // the kind needs the server's TLS certificate
    bool udpOnly; // the kind listens on UDP only
};

std::span<const DeploymentProtocolInfo> allDeploymentProtocols();
const DeploymentProtocolInfo &protocolInfo(DeploymentProtocol protocol);
QString protocolKey(DeploymentProtocol protocol);
// The member whose key is `key`, or none.
std::optional<DeploymentProtocol> protocolFromKey(const QString &key);
bool usesTcp(DeploymentProtocol protocol);
// UDP-only kinds, plus ss and socks5 which listen on both.
bool usesUdp(DeploymentProtocol protocol);

enum class DeploymentAuthMethod { password, privateKey };
QString authMethodKey(DeploymentAuthMethod method); // "password", "private_key"

// The member names are also the stored values and the words of the remote certificate script.
enum class DeploymentTLSMode { selfsigned, acme, existing };
QString tlsModeName(DeploymentTLSMode mode);
std::optional<DeploymentTLSMode> tlsModeFromName(const QString &name);

} // namespace vesk::deployment
