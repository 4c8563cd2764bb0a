#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace vesk::test {

// A share link whose scheme grammar puts a value into a choice field of its core proxy entry that the
// node's parameter schema does not list (or a transport the core does not have), the key of that field, and
// the message the link is refused with.
struct UnsupportedChoiceLink {
    QString link;
    QString key;
    QString message = QString(); // empty: the choice message of `key`
};

// "<key>: Select a supported value / 请选择支持的值": how such a link is refused.
inline QString unsupportedChoiceMessage(const QString &key)
{
    return key + QStringLiteral(": Select a supported value / 请选择支持的值");
}

// How a link whose transport the core does not have for its type is refused: the transport named.
inline QString unsupportedTransportMessage(const char *network, const char *type)
{
    return QStringLiteral("network: The proxy core has no %1 transport for %2 / 代理核心没有适用于 %2 的 %1 传输")
        .arg(QLatin1String(network), QLatin1String(type));
}

// One link per protocol and choice field that a scheme's own grammar fills (values from link parameters named
// by their key are decoded by the overlay already); real-world links from other projects' documentation.
inline std::vector<UnsupportedChoiceLink> unsupportedChoiceLinks()
{
    const auto base64 = [](const char *text) { return QString::fromLatin1(QByteArray(text).toBase64()); };
    const auto vmess = [&](const char *extra) {
        return QStringLiteral("vmess://")
            + base64((QByteArray(R"({"v":"2","ps":"vm","add":"vm.example","port":"443",)"
                                 R"("id":"b831381d-6324-4d53-ad4f-8cda48b30811",)")
                + extra + "}")
                         .constData());
    };
    const auto ssr = [&](const char *head) { return QStringLiteral("ssr://") + base64(head); };
    const QString uuid = QStringLiteral("b831381d-6324-4d53-ad4f-8cda48b30811");
    std::vector<UnsupportedChoiceLink> links {
        // The SIP002 documentation example.
        { QStringLiteral("ss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888#x"), QStringLiteral("cipher") },
        { vmess(R"("net":"xhttp")"), QStringLiteral("network"), unsupportedTransportMessage("xhttp", "vmess") },
        { vmess(R"("scy":"aes-128-cfb")"), QStringLiteral("cipher") },
        { vmess(R"("fp":"unsafe")"), QStringLiteral("client-fingerprint") },
        { QStringLiteral("trojan://p@tj.example:443?fp=unsafe#tj"), QStringLiteral("client-fingerprint") },
        { QStringLiteral("trojan://p@tj.example:443?type=h2#tj"), QStringLiteral("network"),
            unsupportedTransportMessage("h2", "trojan") },
        { QStringLiteral("vless://%1@vl.example:443?security=tls&type=quic#vl").arg(uuid), QStringLiteral("network"),
            unsupportedTransportMessage("quic", "vless") },
        { QStringLiteral("vless://%1@vl.example:443?security=tls&type=xhttp&mode=auto-up#vl").arg(uuid),
            QStringLiteral("xhttp-opts.mode") },
        { QStringLiteral("vless://%1@vl.example:443?security=tls&packet_encoding=packet#vl").arg(uuid),
            QStringLiteral("packet-encoding") },
        { QStringLiteral("vless://%1@vl.example:443?security=reality&pbk=AAAA&fp=unsafe#vr").arg(uuid),
            QStringLiteral("client-fingerprint") },
        { ssr("ssr.example:443:auth_chain_z:aes-128-cfb:plain:cGFzcw/?remarks=c3Ny"), QStringLiteral("protocol") },
        { ssr("ssr.example:443:origin:bf-cfb:plain:cGFzcw/?remarks=c3Ny"), QStringLiteral("cipher") },
        { ssr("ssr.example:443:origin:aes-128-cfb:http_mix:cGFzcw/?remarks=c3Ny"), QStringLiteral("obfs") },
        { QStringLiteral("tuic://%1:p@tu.example:443?congestion_control=reno#tu").arg(uuid),
            QStringLiteral("congestion-controller") },
        { QStringLiteral("tuic://%1:p@tu.example:443?udp_relay_mode=fast#tu").arg(uuid),
            QStringLiteral("udp-relay-mode") },
        { QStringLiteral("snell://psk@sn.example:8000?obfs=ws#sn"), QStringLiteral("obfs-opts.mode") },
        { QStringLiteral("trusttunnel://u:p@tt.example:443?congestion_control=vegas#tt"),
            QStringLiteral("congestion-controller") },
        // The core has no mKCP transport; the form still lists it, so only the core's check refuses it.
        { QStringLiteral("vless://%1@vl.example:443?security=tls&type=kcp#vl").arg(uuid), QStringLiteral("network"),
            unsupportedTransportMessage("kcp", "vless") },
        { vmess(R"("net":"mkcp")"), QStringLiteral("network"), unsupportedTransportMessage("mkcp", "vmess") },
    };
    for (UnsupportedChoiceLink &link : links) {
        if (link.message.isEmpty()) {
            link.message = unsupportedChoiceMessage(link.key);
        }
    }
    return links;
}

} // namespace vesk::test
