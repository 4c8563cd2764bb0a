/*
 * Maps the deployment enums to their stored texts and back, and tells which transports a link kind
 * occupies. One constant table drives the protocol half: protocolInfo() indexes it by enum value,
 * and the key and transport helpers read the entry it returns. Texts are matched exactly, letter
 * case included. DeploymentServer::canUsePort() builds on the transport answers.
 */
#include "client/features/deployment/models/deployment_enums.h"

#include <array>

namespace vesk::deployment {

namespace {

// Row n must describe enum value n, because protocolInfo() indexes without a range check. The
// length is written out, so raising it without adding a row leaves a zeroed entry with a null key.
constexpr std::array<DeploymentProtocolInfo, 11> kProtocols { {
    { DeploymentProtocol::vless, "vless", "VLESS Vision + Reality", false, false },
    { DeploymentProtocol::vlessTls, "vless-tls", "VLESS + TLS", true, false },
    { DeploymentProtocol::vmess, "vmess", "VMess (TCP)", false, false },
    { DeploymentProtocol::vmessTls, "vmess-tls", "VMess + TLS", true, false },
    { DeploymentProtocol::trojan, "trojan", "Trojan + TLS", true, false },
    { DeploymentProtocol::ss, "ss", "Shadowsocks (aes-128-gcm)", false, false },
    { DeploymentProtocol::socks5, "socks5", "SOCKS5", false, false },
    { DeploymentProtocol::http, "http", "HTTP", false, false },
    { DeploymentProtocol::https, "https", "HTTPS", true, false },
    { DeploymentProtocol::hysteria2, "hysteria2", "Hysteria2", true, true },
    { DeploymentProtocol::wireguard, "wireguard", "WireGuard", false, true },
} };

} // namespace

std::span<const DeploymentProtocolInfo> allDeploymentProtocols()
{
    return kProtocols;
}

const DeploymentProtocolInfo &protocolInfo(DeploymentProtocol protocol)
{
    return kProtocols[static_cast<std::size_t>(protocol)];
}

QString protocolKey(DeploymentProtocol protocol)
{
    return QString::fromLatin1(protocolInfo(protocol).key);
}

std::optional<DeploymentProtocol> protocolFromKey(const QString &key)
{
    for (const auto &info : kProtocols) {
        if (key == QLatin1String(info.key)) {
            return info.protocol;
        }
    }
    return std::nullopt;
}

bool usesTcp(DeploymentProtocol protocol)
{
    return !protocolInfo(protocol).udpOnly;
}

bool usesUdp(DeploymentProtocol protocol)
{
    return protocolInfo(protocol).udpOnly || protocol == DeploymentProtocol::ss
        || protocol == DeploymentProtocol::socks5;
}

QString authMethodKey(DeploymentAuthMethod method)
{
    return method == DeploymentAuthMethod::password ? QStringLiteral("password") : QStringLiteral("private_key");
}

QString tlsModeName(DeploymentTLSMode mode)
{
    switch (mode) {
    case DeploymentTLSMode::selfsigned:
        return QStringLiteral("selfsigned");
    case DeploymentTLSMode::acme:
        return QStringLiteral("acme");
    case DeploymentTLSMode::existing:
        return QStringLiteral("existing");
    }
    return {};
}

std::optional<DeploymentTLSMode> tlsModeFromName(const QString &name)
{
    // Compares against tlsModeName(), so a new mode has to be added both to that switch and to
    // this list. An empty or unknown name gives none.
    for (auto mode : { DeploymentTLSMode::selfsigned, DeploymentTLSMode::acme, DeploymentTLSMode::existing }) {
        if (name == tlsModeName(mode)) {
            return mode;
        }
    }
    return std::nullopt;
}

} // namespace vesk::deployment
