/*
 * Turns the node enums into stored keys and display labels, and stored or reported texts back into
 * enum values. Protocols go through one table, indexed by enum value for writing and searched by
 * key for reading, while address kinds and statuses use switches and comparisons. A text that is
 * absent or matches nothing becomes the unknown member, so reading never fails. Comparisons are
 * case-sensitive and look at keys, not labels: the address label "IDC" reads back as unknown.
 */
#include "client/features/nodes/models/node_enums.h"

#include <string>

namespace vesk {
namespace {

struct ProtocolInfo {
    NodeProtocol protocol;
    const char16_t *key;
    const char16_t *label;
};

// The rows must stay in the order of the enum members, because info() takes the enum value as the
// row number. With snell and anyTls swapped here, each would be stored under the other's key. A
// new member needs a row at its own position and the size 19 raised here and in
// allNodeProtocols().
constexpr std::array<ProtocolInfo, 19> kProtocols { {
    { NodeProtocol::vlessVision, u"vless-vision", u"VLESS-V" },
    { NodeProtocol::vlessReality, u"vless-reality", u"VLESS-R" },
    { NodeProtocol::trojan, u"trojan", u"Trojan" },
    { NodeProtocol::vmess, u"vmess", u"VMess" },
    { NodeProtocol::hysteria2, u"hysteria2", u"HY2" },
    { NodeProtocol::tuic, u"tuic", u"TUIC" },
    { NodeProtocol::shadowsocks, u"ss", u"SS" },
    { NodeProtocol::shadowsocksR, u"ssr", u"SSR" },
    { NodeProtocol::socks5, u"socks5", u"SOCKS5" },
    { NodeProtocol::http, u"http", u"HTTP" },
    { NodeProtocol::snell, u"snell", u"Snell" },
    { NodeProtocol::anyTls, u"anytls", u"AnyTLS" },
    { NodeProtocol::mieru, u"mieru", u"Mieru" },
    { NodeProtocol::sudoku, u"sudoku", u"Sudoku" },
    { NodeProtocol::masque, u"masque", u"MASQUE" },
    { NodeProtocol::trustTunnel, u"trusttunnel", u"TrustTunnel" },
    { NodeProtocol::ssh, u"ssh", u"SSH" },
    { NodeProtocol::wireGuard, u"wireguard", u"WireGuard" },
    { NodeProtocol::unknown, u"unknown", u"?" },
} };

const ProtocolInfo &info(NodeProtocol protocol)
{
    // There is no bounds check, so the value must be a declared member; a number cast to the enum
    // has to be checked before it gets here.
    return kProtocols[static_cast<std::size_t>(protocol)];
}

// A text of the table, which refers to the literal rather than copying it, as a QStringLiteral does (the table
// lives as long as the program): the summary of every link a subscription brings names its protocol.
QString protocolTableText(const char16_t *text)
{
    return QString::fromRawData(
        reinterpret_cast<const QChar *>(text), static_cast<qsizetype>(std::char_traits<char16_t>::length(text)));
}

} // namespace

const std::array<NodeProtocol, 19> &allNodeProtocols()
{
    // Filled from the table on the first call, so the two cannot differ in order, and lent by
    // reference for the rest of the run.
    static const std::array<NodeProtocol, 19> all = [] {
        std::array<NodeProtocol, 19> list {};
        for (std::size_t i = 0; i < kProtocols.size(); ++i) {
            list[i] = kProtocols[i].protocol;
        }
        return list;
    }();
    return all;
}

QString nodeProtocolKey(NodeProtocol protocol)
{
    return protocolTableText(info(protocol).key);
}

QString nodeProtocolLabel(NodeProtocol protocol)
{
    return protocolTableText(info(protocol).label);
}

NodeProtocol nodeProtocolFromKey(const std::optional<QString> &key)
{
    if (!key) {
        return NodeProtocol::unknown;
    }
    const QString &text = *key;
    // Exact keys are tried before the aliases, so "vless-reality" is settled here and only other
    // vless texts reach the prefix test.
    for (const auto &entry : kProtocols) {
        if (text == QStringView(entry.key)) {
            return entry.protocol;
        }
    }
    // "vless" alone gives vlessVision, while "vless-tcp-reality" gives vlessReality because the
    // word occurs somewhere in the text.
    if (text.startsWith(u"vless")) {
        return text.contains(u"reality") ? NodeProtocol::vlessReality : NodeProtocol::vlessVision;
    }
    if (text == u"socks") {
        return NodeProtocol::socks5;
    }
    if (text == u"https") {
        return NodeProtocol::http;
    }
    if (text == u"wg") {
        return NodeProtocol::wireGuard;
    }
    if (text == u"hy2") {
        return NodeProtocol::hysteria2;
    }
    return NodeProtocol::unknown;
}

QString nodeIpTypeKey(NodeIpType type)
{
    switch (type) {
    case NodeIpType::home:
        return QStringLiteral("home");
    case NodeIpType::idc:
        return QStringLiteral("idc");
    case NodeIpType::iplc:
        return QStringLiteral("iplc");
    case NodeIpType::unknown:
        break;
    }
    // Reached for unknown and for a number outside the enum. With no default label, the compiler
    // can warn when a new member has no case.
    return QStringLiteral("unknown");
}

QString nodeIpTypeLabel(NodeIpType type)
{
    switch (type) {
    case NodeIpType::home:
        return QStringLiteral("家庭");
    case NodeIpType::idc:
        return QStringLiteral("IDC");
    case NodeIpType::iplc:
        return QStringLiteral("IPLC");
    case NodeIpType::unknown:
        break;
    }
    return QStringLiteral("?");
}

NodeIpType nodeIpTypeFromKey(const std::optional<QString> &key)
{
    if (!key) {
        return NodeIpType::unknown;
    }
    // Both spellings lead to one member, but nodeIpTypeKey writes only the short one, so reading
    // and writing back turns the long text into "home".
    if (*key == u"home" || *key == u"家庭宽带IP") {
        return NodeIpType::home;
    }
    if (*key == u"idc" || *key == u"IDC机房IP") {
        return NodeIpType::idc;
    }
    if (*key == u"iplc") {
        return NodeIpType::iplc;
    }
    return NodeIpType::unknown;
}

QString nodeStatusKey(NodeStatus status)
{
    switch (status) {
    case NodeStatus::active:
        return QStringLiteral("active");
    case NodeStatus::unreachable:
        return QStringLiteral("unreachable");
    case NodeStatus::expired:
        return QStringLiteral("expired");
    case NodeStatus::disabled:
        return QStringLiteral("disabled");
    case NodeStatus::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QString nodeStatusLabel(NodeStatus status)
{
    switch (status) {
    case NodeStatus::active:
        return QStringLiteral("在线");
    case NodeStatus::unreachable:
        return QStringLiteral("不可达");
    case NodeStatus::expired:
        return QStringLiteral("已过期");
    case NodeStatus::disabled:
        return QStringLiteral("已禁用");
    case NodeStatus::unknown:
        break;
    }
    return QStringLiteral("未检测");
}

// Undoes nodeStatusKey for every member. "unknown" has no test of its own and reaches the last
// return together with unrecognised text.
NodeStatus nodeStatusFromKey(const std::optional<QString> &key)
{
    if (!key) {
        return NodeStatus::unknown;
    }
    if (*key == u"active") {
        return NodeStatus::active;
    }
    if (*key == u"unreachable") {
        return NodeStatus::unreachable;
    }
    if (*key == u"expired") {
        return NodeStatus::expired;
    }
    if (*key == u"disabled") {
        return NodeStatus::disabled;
    }
    return NodeStatus::unknown;
}

} // namespace vesk
