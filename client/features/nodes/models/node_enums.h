#pragma once

#include <QString>

#include <array>
#include <optional>

namespace vesk {

// Protocol of a node, in index order. The key is the stored form, the label the short badge text.
enum class NodeProtocol {
    vlessVision,
    vlessReality,
    trojan,
    vmess,
    hysteria2,
    tuic,
    shadowsocks,
    shadowsocksR,
    socks5,
    http,
    snell,
    anyTls,
    mieru,
    sudoku,
    masque,
    trustTunnel,
    ssh,
    wireGuard,
    unknown,
};

// Every member in index order, `unknown` last.
const std::array<NodeProtocol, 19> &allNodeProtocols();

QString nodeProtocolKey(NodeProtocol protocol);
QString nodeProtocolLabel(NodeProtocol protocol);
// Exact keys first, then the short aliases of older records ("vless…", "socks", "https", "wg",
// "hy2"); anything else, and none, gives `unknown`. Never fails.
NodeProtocol nodeProtocolFromKey(const std::optional<QString> &key);

// Kind of the node's exit address, as reported by the IP-information sites.
enum class NodeIpType { home, idc, iplc, unknown };

QString nodeIpTypeKey(NodeIpType type);
QString nodeIpTypeLabel(NodeIpType type);
// The keys plus the Chinese texts of the makers' payload ("家庭宽带IP", "IDC机房IP"); never fails.
NodeIpType nodeIpTypeFromKey(const std::optional<QString> &key);

// Stored status of a node. The system writes only active, unreachable and unknown.
enum class NodeStatus { active, unreachable, expired, disabled, unknown };

QString nodeStatusKey(NodeStatus status);
QString nodeStatusLabel(NodeStatus status);
// Exact, case-sensitive keys; anything else gives `unknown`.
NodeStatus nodeStatusFromKey(const std::optional<QString> &key);

} // namespace vesk
