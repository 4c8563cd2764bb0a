#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace vesk::test {

// A share link whose scheme grammar puts a value into a choice field of its core proxy entry that the
// node's parameter schema does not list, and the key of that field.
struct UnsupportedChoiceLink {
    QString link;
    QString key;
};

// "<key>: Select a supported value / 请选择支持的值": how such a link is refused.
inline QString unsupportedChoiceMessage(const QString &key)
{
    return key + QStringLiteral(": Select a supported value / 请选择支持的值");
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
    return {
        // The SIP002 documentation example.
        { QStringLiteral("ss://YmYtY2ZiOnRlc3Q@192.168.100.1:8888#x"), QStringLiteral("cipher") },
        { vmess(R"("net":"xhttp")"), QStringLiteral("network") },
        { vmess(R"("scy":"aes-128-cfb")"), QStringLiteral("cipher") },
        { vmess(R"("fp":"unsafe")"), QStringLiteral("client-fingerprint") },
        { QStringLiteral("trojan://p@tj.example:443?fp=unsafe#tj"), QStringLiteral("client-fingerprint") },
        { QStringLiteral("trojan://p@tj.example:443?type=h2#tj"), QStringLiteral("network") },
        { QStringLiteral("vless://%1@vl.example:443?security=tls&type=quic#vl").arg(uuid), QStringLiteral("network") },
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
    };
}

} // namespace vesk::test
