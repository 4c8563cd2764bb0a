#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/features/policy/services/core_entry_check.h"
#include "client/features/policy/services/link_rules.h"
#include "client/features/policy/services/proxy_link_parser.h"

#include <gtest/gtest.h>

#include <string>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// A share link and the compact JSON text of its core proxy entry for a node named "n".
struct EntryCase {
    const char *link;
    const char *json;
};

// A share link that must be rejected, and the message it is rejected with.
struct FailureCase {
    const char *link;
    const char *message;
};

std::string entryText(const char *link)
{
    return ProxyLinkParser::parse(u"n"_s, QString::fromUtf8(link)).dump();
}

QString failureText(const char *link, const QString &name = u"n"_s)
{
    try {
        const auto entry = ProxyLinkParser::parse(name, QString::fromUtf8(link));
        return u"no failure: "_s + QString::fromStdString(entry.dump());
    } catch (const FormatError &error) {
        return error.message();
    }
}

void expectEntries(std::initializer_list<EntryCase> cases)
{
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.link);
        EXPECT_EQ(entryText(entry.link), entry.json);
    }
}

void expectFailures(std::initializer_list<FailureCase> cases)
{
    for (const auto &failure : cases) {
        SCOPED_TRACE(failure.link);
        EXPECT_EQ(failureText(failure.link), QString::fromUtf8(failure.message));
    }
}

// What the app puts into a configuration for a link: the compact entry of the supported reading, or
// "refused: " and its message.
std::string supportedText(const char *link)
{
    try {
        return ProxyLinkParser::parseSupported(u"n"_s, QString::fromUtf8(link)).dump();
    } catch (const FormatError &error) {
        return "refused: " + error.message().toStdString();
    }
}

void expectSupported(std::initializer_list<EntryCase> cases)
{
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.link);
        EXPECT_EQ(supportedText(entry.link), entry.json);
    }
}

// The tables hold real links; they stay one link per line.
// clang-format off
TEST(ProxyLinkParserTest, VlessEntries)
{
    expectEntries({
        { "vless://11111111-2222-3333-4444-555555555555@Example.COM:8443?security=reality&sni=www.apple.com&pbk=AbC_dEf&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#HK%20Reality",
            R"({"name":"n","type":"vless","server":"example.com","port":8443,"uuid":"11111111-2222-3333-4444-555555555555","udp":true,"tls":true,"network":"tcp","encryption":"","flow":"xtls-rprx-vision","servername":"www.apple.com","client-fingerprint":"chrome","reality-opts":{"public-key":"AbC_dEf","short-id":"6ba85179"},"packet-encoding":"xudp"})" },
        // An explicit fingerprint stands, and "none" encryption is written as the empty text.
        { "vless://u1@host:443?security=reality&fp=firefox&encryption=none",
            R"({"name":"n","type":"vless","server":"host","port":443,"uuid":"u1","udp":true,"tls":true,"network":"tcp","encryption":"","client-fingerprint":"firefox","reality-opts":{"public-key":"","short-id":""}})" },
        { "vless://u1@host:443?security=tls&encryption=mlkem768&fp=firefox&alpn=h2%2Chttp%2F1.1&allowInsecure=1&type=ws&path=%2Fws&host=cdn.example.com",
            R"({"name":"n","type":"vless","server":"host","port":443,"uuid":"u1","udp":true,"tls":true,"network":"ws","encryption":"mlkem768","client-fingerprint":"firefox","alpn":["h2","http/1.1"],"skip-cert-verify":true,"ws-opts":{"path":"/ws","headers":{"Host":"cdn.example.com"}}})" },
        { "vless://u1@host",
            R"({"name":"n","type":"vless","server":"host","port":443,"uuid":"u1","udp":true,"tls":false,"network":"tcp","encryption":""})" },
        { "vless://u1@[2001:DB8::1]:443?type=raw",
            R"({"name":"n","type":"vless","server":"2001:db8::1","port":443,"uuid":"u1","udp":true,"tls":false,"network":"tcp","encryption":""})" },
        { "vless://u1@h:1?flow=xtls-rprx-vision&packet-encoding=packetaddr",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"tcp","encryption":"","flow":"xtls-rprx-vision","packet-encoding":"packetaddr"})" },
        // "0" adds nothing; an empty first alias gives way to the next one.
        { "vless://u1@h:1?allowInsecure=0",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"tcp","encryption":""})" },
        { "vless://u1@h:1?allowInsecure=&insecure=1",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"tcp","encryption":"","skip-cert-verify":true})" },
    });
}

TEST(ProxyLinkParserTest, TransportBlocks)
{
    expectEntries({
        { "vless://u1@h:1?type=splithttp&path=%2Fx&host=h.example&mode=auto",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"xhttp","encryption":"","xhttp-opts":{"path":"/x","host":"h.example","mode":"auto"}})" },
        { "vless://u1@h:1?type=http-upgrade",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"httpupgrade","encryption":"","http-upgrade-opts":{"path":"/"}})" },
        { "vless://u1@h:1?type=ws",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"ws","encryption":"","ws-opts":{"path":"/"}})" },
        { "vless://u1@h:1?type=GRPC&service-name=svc",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"grpc","encryption":"","grpc-opts":{"grpc-service-name":"svc"}})" },
        { "vless://u1@h:1?type=h2&sni=s",
            R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u1","udp":true,"tls":false,"network":"h2","encryption":"","servername":"s","h2-opts":{"path":"/","host":["s"]}})" },
        // The share-link standard's "http" transport is HTTP/2.
        { "trojan://pw@h:1?type=http&host=a",
            R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","udp":true,"network":"h2","sni":"h","h2-opts":{"path":"/","host":["a"]}})" },
    });
}

TEST(ProxyLinkParserTest, VmessEntries)
{
    expectEntries({
        // {"v":"2","ps":"JP","add":"vm.example.com","port":"443","id":"b831381d-…","aid":"0","scy":"auto","net":"ws",
        //  "type":"none","host":"cdn.example.com","path":"/ray","tls":"tls","sni":"sni.example.com","alpn":"h2,http/1.1","fp":"chrome"}
        { "vmess://eyJ2IjoiMiIsInBzIjoiSlAiLCJhZGQiOiJ2bS5leGFtcGxlLmNvbSIsInBvcnQiOiI0NDMiLCJpZCI6ImI4MzEzODFkLTYzMjQtNGQ1My1hZDRmLThjZGE0OGIzMDgxMSIsImFpZCI6IjAiLCJzY3kiOiJhdXRvIiwibmV0Ijoid3MiLCJ0eXBlIjoibm9uZSIsImhvc3QiOiJjZG4uZXhhbXBsZS5jb20iLCJwYXRoIjoiL3JheSIsInRscyI6InRscyIsInNuaSI6InNuaS5leGFtcGxlLmNvbSIsImFscG4iOiJoMixodHRwLzEuMSIsImZwIjoiY2hyb21lIn0=",
            R"({"name":"n","type":"vmess","server":"vm.example.com","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto","udp":true,"tls":true,"network":"ws","servername":"sni.example.com","client-fingerprint":"chrome","ws-opts":{"path":"/ray","headers":{"Host":"cdn.example.com"}},"alpn":["h2","http/1.1"]})" },
        // {"add":"1.2.3.4","port":8080,"id":"u","aid":2,"net":"grpc","path":"svc","tls":""}, with a fragment
        { "vmess://eyJhZGQiOiIxLjIuMy40IiwicG9ydCI6ODA4MCwiaWQiOiJ1IiwiYWlkIjoyLCJuZXQiOiJncnBjIiwicGF0aCI6InN2YyIsInRscyI6IiJ9#name",
            R"({"name":"n","type":"vmess","server":"1.2.3.4","port":8080,"uuid":"u","alterId":2,"cipher":"auto","udp":true,"tls":false,"network":"grpc","grpc-opts":{"grpc-service-name":"svc"}})" },
        // {"add":"h","port":443,"id":"u","net":"h2","host":"","sni":"s"}: a present empty host does not fall back to
        // sni
        { "vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6InUiLCJuZXQiOiJoMiIsImhvc3QiOiIiLCJzbmkiOiJzIn0=",
            R"({"name":"n","type":"vmess","server":"h","port":443,"uuid":"u","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"h2","servername":"s","h2-opts":{"path":"/"}})" },
        // {"add":"[2001:db8::1]","port":443,"id":"u","scy":"","net":"splithttp","path":"/x","host":"xh"}, unpadded
        { "vmess://eyJhZGQiOiJbMjAwMTpkYjg6OjFdIiwicG9ydCI6NDQzLCJpZCI6InUiLCJzY3kiOiIiLCJuZXQiOiJzcGxpdGh0dHAiLCJwYXRoIjoiL3giLCJob3N0IjoieGgifQ",
            R"({"name":"n","type":"vmess","server":"2001:db8::1","port":443,"uuid":"u","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"xhttp","xhttp-opts":{"path":"/x","host":"xh"}})" },
    });
}

TEST(ProxyLinkParserTest, TrojanEntries)
{
    expectEntries({
        { "trojan://p%40ss@t.example.com:443?sni=sni.example&alpn=h2&type=ws&path=%2Ftr&host=h.example&fp=safari#x",
            R"({"name":"n","type":"trojan","server":"t.example.com","port":443,"password":"p@ss","udp":true,"network":"ws","sni":"sni.example","client-fingerprint":"safari","alpn":["h2"],"ws-opts":{"path":"/tr","headers":{"Host":"h.example"}}})" },
        { "trojan://pw@T.Example.com",
            R"({"name":"n","type":"trojan","server":"t.example.com","port":443,"password":"pw","udp":true,"network":"tcp","sni":"t.example.com"})" },
        { "trojan://pw@h:8443?security=reality&pbk=key&sid=ab",
            R"({"name":"n","type":"trojan","server":"h","port":8443,"password":"pw","udp":true,"network":"tcp","sni":"h","reality-opts":{"public-key":"key","short-id":"ab"}})" },
    });
}

TEST(ProxyLinkParserTest, ShadowsocksEntries)
{
    const char *expected
        = R"({"name":"n","type":"ss","server":"1.2.3.4","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true})";
    expectEntries({
        { "ss://YWVzLTI1Ni1nY206cGFzcw@1.2.3.4:8388#name", expected },
        { "ss://aes-256-gcm:pa%73s@1.2.3.4:8388", expected },
        { "ss://YWVzLTI1Ni1nY206cGFzc0AxLjIuMy40OjgzODg=#name", expected },
        { "ss://YWVzLTI1Ni1nY206cGFzcw@[2001:db8::1]:8388",
            R"({"name":"n","type":"ss","server":"2001:db8::1","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true})" },
        { "ss://YWVzLTI1Ni1nY206cGFzcw@host",
            R"({"name":"n","type":"ss","server":"host","port":443,"cipher":"aes-256-gcm","password":"pass","udp":true})" },
        // The plugin string spreads over plugin-opts; "obfs-local" is the core's "obfs".
        { "ss://YWVzLTI1Ni1nY206cGFzcw@h:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da.com",
            R"({"name":"n","type":"ss","server":"h","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true,"plugin":"obfs","plugin-opts":{"mode":"http","host":"a.com"}})" },
        { "ss://YWVzLTI1Ni1nY206cGFzcw@h:8388?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da.com&plugin-opts.host=b",
            R"({"name":"n","type":"ss","server":"h","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true,"plugin":"obfs","plugin-opts":{"mode":"http","host":"b"}})" },
    });
}

TEST(ProxyLinkParserTest, ShadowsocksREntries)
{
    expectEntries({
        // 1.2.3.4:8388:auth_aes128_md5:aes-256-cfb:tls1.2_ticket_auth:base64(secret)/?obfsparam=…&protoparam=…&remarks=…
        { "ssr://MS4yLjMuNDo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6YzJWamNtVjAvP29iZnNwYXJhbT1iMkptY3k1bGVHRnRjR3hsJnByb3RvcGFyYW09TXpJNllXSmomcmVtYXJrcz1ibUZ0WlE",
            R"({"name":"n","type":"ssr","server":"1.2.3.4","port":8388,"protocol":"auth_aes128_md5","cipher":"aes-256-cfb","obfs":"tls1.2_ticket_auth","password":"secret","udp":true,"obfs-param":"obfs.example","protocol-param":"32:abc"})" },
        // h:abc:origin:none:plain:base64(pw): a port that is no integer is 443
        { "ssr://aDphYmM6b3JpZ2luOm5vbmU6cGxhaW46Y0hj",
            R"({"name":"n","type":"ssr","server":"h","port":443,"protocol":"origin","cipher":"none","obfs":"plain","password":"pw","udp":true})" },
    });
}

TEST(ProxyLinkParserTest, SocksAndHttpEntries)
{
    const char *credentials
        = R"({"name":"n","type":"socks5","server":"h","port":1080,"udp":true,"username":"user","password":"pass"})";
    expectEntries({
        { "socks5://user:pa%73s@h:1080", credentials },
        { "socks://dXNlcjpwYXNz@h", credentials },
        { "socks5://a@h", R"({"name":"n","type":"socks5","server":"h","port":1080,"udp":true})" },
        { "https://u:p@proxy.example",
            R"({"name":"n","type":"http","server":"proxy.example","port":443,"username":"u","password":"p","tls":true,"sni":"proxy.example"})" },
        { "http://proxy.example", R"({"name":"n","type":"http","server":"proxy.example","port":80,"tls":false})" },
        { "http://:p@h:8080", R"({"name":"n","type":"http","server":"h","port":8080,"password":"p","tls":false})" },
        // The reader keeps an empty "sni"; the option overlay then removes the unset option.
        { "https://h:8443?sni=", R"({"name":"n","type":"http","server":"h","port":8443,"tls":true})" },
    });
}

TEST(ProxyLinkParserTest, QuicFamilyEntries)
{
    expectEntries({
        { "hysteria2://pass@hy.example:8443?sni=s.example&obfs=salamander&obfs-password=op&up=100%20Mbps&down=200&hop_interval=30&insecure=1&alpn=h3",
            R"({"name":"n","type":"hysteria2","server":"hy.example","port":8443,"password":"pass","udp":true,"sni":"s.example","alpn":["h3"],"skip-cert-verify":true,"up":"100 Mbps","down":"200","hop-interval":"30","obfs":"salamander","obfs-password":"op"})" },
        { "hy2://pw@h",
            R"({"name":"n","type":"hysteria2","server":"h","port":443,"password":"pw","udp":true,"sni":"h"})" },
        { "tuic://uuid-1:pa%3Ass@t.example:443?sni=s&alpn=h3&congestion_control=bbr&udp_relay_mode=native&reduce_rtt=1&allow_insecure=1",
            R"({"name":"n","type":"tuic","server":"t.example","port":443,"uuid":"uuid-1","password":"pa:ss","udp":true,"sni":"s","alpn":["h3"],"congestion-controller":"bbr","udp-relay-mode":"native","reduce-rtt":true,"skip-cert-verify":true})" },
        // A token (version 4) replaces uuid and password.
        { "tuic://u@h?token=tk", R"({"name":"n","type":"tuic","server":"h","port":443,"udp":true,"token":"tk"})" },
        { "masque://cHJpdg@q.example?public-key=cHVi&ip=10.0.0.2%2F32&mtu=1280&dns=1.1.1.1,8.8.8.8&udp=0",
            R"({"name":"n","type":"masque","server":"q.example","port":443,"private-key":"cHJpdg","public-key":"cHVi","udp":false,"ip":"10.0.0.2/32","mtu":1280,"dns":["1.1.1.1","8.8.8.8"]})" },
        { "trusttunnel://u:p@tt.example?health-check=off&sni=s&quic=1&congestion_control=bbr&max-streams=8",
            R"({"name":"n","type":"trusttunnel","server":"tt.example","port":443,"username":"u","password":"p","health-check":false,"udp":true,"sni":"s","quic":true,"congestion-controller":"bbr","max-streams":8})" },
    });
}

TEST(ProxyLinkParserTest, OtherSchemeEntries)
{
    expectEntries({
        { "snell://psk1@s.example?version=2&obfs=http&obfs-host=b.com",
            R"({"name":"n","type":"snell","server":"s.example","port":8000,"psk":"psk1","version":2,"udp":false,"obfs-opts":{"mode":"http","host":"b.com"}})" },
        { "snell://k@h:1", R"({"name":"n","type":"snell","server":"h","port":1,"psk":"k","version":4,"udp":true})" },
        { "anytls://pw@a.example?sni=s&fp=chrome&idle-session-timeout=30",
            R"({"name":"n","type":"anytls","server":"a.example","port":443,"password":"pw","udp":true,"sni":"s","client-fingerprint":"chrome","idle-session-timeout":30})" },
        { "mieru://user:pass@m.example:2999?transport=TCP&multiplexing=MULTIPLEXING_LOW",
            R"({"name":"n","type":"mieru","server":"m.example","port":2999,"transport":"TCP","username":"user","password":"pass","udp":false,"multiplexing":"MULTIPLEXING_LOW"})" },
        // A port range replaces the port.
        { "mieru://u:p@m?port-range=2090-2099&udp=1",
            R"({"name":"n","type":"mieru","server":"m","transport":"TCP","username":"u","password":"p","udp":true,"port-range":"2090-2099"})" },
        { "sudoku://k3y@s.example:8443?padding-min=5&padding-max=50&table-type=prefer_ascii&custom-tables=xpxvvpvv,vxpvxvvp&enable-pure-downlink=1",
            R"({"name":"n","type":"sudoku","server":"s.example","port":8443,"key":"k3y","aead-method":"chacha20-poly1305","padding-min":5,"padding-max":50,"table-type":"prefer_ascii","custom-tables":["xpxvvpvv","vxpvxvvp"],"enable-pure-downlink":true})" },
        { "ssh://root:pw@ssh.example:2222?host-key=ssh-ed25519%20AAAA&private_key=KEY",
            R"({"name":"n","type":"ssh","server":"ssh.example","port":2222,"username":"root","password":"pw","private-key":"KEY","host-key":["ssh-ed25519 AAAA"]})" },
        { "ssh://h?user=root", R"({"name":"n","type":"ssh","server":"h","port":22,"username":"root"})" },
        // The "+" of a key that form decoding turned into a space comes back; the address loses its prefix.
        { "wg://AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=@wg.example?pbk=+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=&address=10.0.0.2/32&reserved=1,2,3&mtu=1420",
            R"({"name":"n","type":"wireguard","server":"wg.example","port":51820,"private-key":"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=","public-key":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=","ip":"10.0.0.2","allowed-ips":["0.0.0.0/0"],"udp":true,"mtu":1420,"reserved":[1,2,3]})" },
        { "wireguard://a2V5@h:1?allowed-ips=10.0.0.0/8,%20fd00::/8&udp=no",
            R"({"name":"n","type":"wireguard","server":"h","port":1,"private-key":"a2V5","public-key":"","ip":"","allowed-ips":["10.0.0.0/8","fd00::/8"],"udp":false})" },
    });
}

TEST(ProxyLinkParserTest, CertificatePin)
{
    expectEntries({
        // Colon-separated upper-case pairs become 64 lower-case digits; the pin wins over skip-cert-verify.
        { "trojan://pw@h:443?allowInsecure=1&pinSHA256=AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89",
            R"({"name":"n","type":"trojan","server":"h","port":443,"password":"pw","udp":true,"network":"tcp","sni":"h","fingerprint":"abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"})" },
        { "hy2://pw@h?pcs=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef&skip-cert-verify=true",
            R"({"name":"n","type":"hysteria2","server":"h","port":443,"password":"pw","udp":true,"sni":"h","fingerprint":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"})" },
        // An empty "pinSHA256" hides "pcs".
        { "socks5://h?pinSHA256=&pcs=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
            R"({"name":"n","type":"socks5","server":"h","port":1080,"udp":true})" },
    });
    const char *pinMessage = "证书指纹必须是 SHA-256 / Invalid certificate SHA-256 fingerprint";
    expectFailures({
        { "vless://u1@h:1?pinSHA256=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", pinMessage },
        { "ss://YWVzLTI1Ni1nY206cGFzcw@h:1?pcs=xyz", pinMessage },
        // {"add":"h","port":443,"id":"u","pinSHA256":"a…a" (63 digits)}
        { "vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6InUiLCJwaW5TSEEyNTYiOiJhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWEifQ==",
            pinMessage },
        // The pin is checked before the link is read any further.
        { "trojan://@h?pinSHA256=12", pinMessage },
    });
}

TEST(ProxyLinkParserTest, FailureMessages)
{
    expectFailures({
        { "vless://@host:443", "VLESS: missing uuid or server / VLESS 链接缺少 uuid 或服务器地址" },
        { "vless://u1@:443", "Not a valid node link / 节点链接格式无效" },
        { "hy2://pw@", "Not a valid node link / 节点链接格式无效" },
        { "VLESS://u1@host:443", "Unsupported node protocol: VLESS / 不支持的节点协议: VLESS" },
        { "foo", "Unsupported node protocol: foo / 不支持的节点协议: foo" },
        { "trojan://h.example:443", "Trojan: missing password or server / Trojan 链接缺少密码或服务器地址" },
        // {"add":"h","port":"0","id":"u"} and {"add":"h","port":"443"}
        { "vmess://eyJhZGQiOiJoIiwicG9ydCI6IjAiLCJpZCI6InUifQ==", "VMess: missing uuid, server or port / VMess 链接缺少 uuid、服务器或端口" },
        { "vmess://eyJhZGQiOiJoIiwicG9ydCI6IjQ0MyJ9", "VMess: missing uuid, server or port / VMess 链接缺少 uuid、服务器或端口" },
        // ["add"]
        { "vmess://WyJhZGQiXQ==", "VMess: the link is not valid JSON / VMess 链接不是有效 JSON" },
        { "ss://nocolon@host:1", "Shadowsocks: invalid link / Shadowsocks 链接格式无效" },
        { "ss://YWVzLTI1Ni1nY206cGFzcw@:1", "Shadowsocks: invalid link / Shadowsocks 链接格式无效" },
        // 1.2.3.4:8388:origin:aes-256-cfb:plain (five fields), and a body that is no base64
        { "ssr://MS4yLjMuNDo4Mzg4Om9yaWdpbjphZXMtMjU2LWNmYjpwbGFpbg", "SSR: invalid link / SSR 链接格式无效" },
        { "ssr://!!!", "SSR: invalid link / SSR 链接格式无效" },
    });
    EXPECT_EQ(failureText("", u"香港 01"_s), u"Node 香港 01 has no share link / 节点 香港 01 缺少分享链接"_s);
    EXPECT_EQ(failureText("  \t "), u"Node n has no share link / 节点 n 缺少分享链接"_s);
}

TEST(ProxyLinkParserTest, OptionOverlayFailuresFailTheLink)
{
    expectFailures({
        { "hy2://pw@h?udp=maybe", "udp: Boolean / 布尔值" },
        { "anytls://pw@h?min-idle-session=x", "min-idle-session: Integer / 整数 0–2147483647" },
        { "mieru://u:p@h?transport=quic", "transport: Select a supported value / 请选择支持的值" },
        { "ss://YWVzLTI1Ni1nY206cGFzcw@h:1?plugin=v2ray-plugin%3Bmux%3D4", "plugin-opts.mux: Boolean / 布尔值" },
    });
}

TEST(ProxyLinkParserTest, OptionOverlayAgreesWithTheReaders)
{
    expectEntries({
        // The mieru reader upper-cases a transport; the option matches its choice without regard to case.
        { "mieru://u:p@h?transport=udp",
            R"({"name":"n","type":"mieru","server":"h","port":2999,"transport":"UDP","username":"u","password":"p","udp":false})" },
        // {"add":"h","port":443,"id":"u","tls":"none"}: a vmess "tls" text that is no boolean word means no TLS.
        { "vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6InUiLCJ0bHMiOiJub25lIn0=",
            R"({"name":"n","type":"vmess","server":"h","port":443,"uuid":"u","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"tcp"})" },
        // {"add":"h","port":443,"id":"u","tls":"TLS"}
        { "vmess://eyJhZGQiOiJoIiwicG9ydCI6NDQzLCJpZCI6InUiLCJ0bHMiOiJUTFMifQ==",
            R"({"name":"n","type":"vmess","server":"h","port":443,"uuid":"u","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"tcp"})" },
    });
}

TEST(ProxyLinkParserTest, DecoderFailuresCarryTheDecodersMessage)
{
    // Not a URI, an invalid escape, undecodable base64, invalid JSON ({"add":1e999} overflows a number):
    // each fails with its decoder's text.
    for (const char *link : { "trojan://pw@h:99999", "trojan://pw@h:80x", "trojan://p%zz@h", "vless://u@h?a=%E4",
             "vmess://%%%", "vmess://bm90IGpzb24", "vmess://eyJhZGQiOjFlOTk5fQ==", "http://[::zz]/", "1ab://x" }) {
        SCOPED_TRACE(link);
        const QString message = failureText(link);
        EXPECT_FALSE(message.startsWith(u"no failure"_s)) << message.toStdString();
        EXPECT_FALSE(message.isEmpty());
    }
}

TEST(ProxyLinkParserTest, VmessNestingIsBounded)
{
    // {"add":"h","port":1,"id":"u","alpn":[[[…40 levels…]]]}
    expectFailures({ { "vmess://eyJhZGQiOiJoIiwicG9ydCI6MSwiaWQiOiJ1IiwiYWxwbiI6W1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW1tbW11dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV1dXV19",
        "Invalid JSON: nested too deeply" } });
    // {"add":"h","port":1,"id":"u","ps":"[[[[{{{{","alpn":[["h2"]]}: brackets inside texts do not count
    expectEntries({ { "vmess://eyJhZGQiOiJoIiwicG9ydCI6MSwiaWQiOiJ1IiwicHMiOiJbW1tbe3t7eyIsImFscG4iOltbImgyIl1dfQ==",
        R"({"name":"n","type":"vmess","server":"h","port":1,"uuid":"u","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"tcp","alpn":["[\"h2\"]"]})" } });
}

// Link forms in common use: each becomes the entry the core reads as the link meant, or is refused with the
// reason, never an entry the core would refuse (which fails the whole configuration) or misread.
TEST(ProxyLinkParserTest, CommonLinkFormsBecomeEntriesTheCoreAcceptsOrAreRefused)
{
    expectSupported({
        // A socks body that is the base64 of "user:pass@proxy.example:1080", of "10.1.2.3:1081", of
        // "u:p@[2001:db8::5]:1080" (padding escaped); of "user:pass" (no address in it).
        { "socks://dXNlcjpwYXNzQHByb3h5LmV4YW1wbGU6MTA4MA==#HK",
            R"({"name":"n","type":"socks5","server":"proxy.example","port":1080,"udp":true,"username":"user","password":"pass"})" },
        { "socks5://MTAuMS4yLjM6MTA4MQ==",
            R"({"name":"n","type":"socks5","server":"10.1.2.3","port":1081,"udp":true})" },
        { "socks://dTpwQFsyMDAxOmRiODo6NV06MTA4MA%3D%3D#v6",
            R"({"name":"n","type":"socks5","server":"2001:db8::5","port":1080,"udp":true,"username":"u","password":"p"})" },
        { "socks://dXNlcjpwYXNz#x", "refused: Not a valid node link / 节点链接格式无效" },
        // The same base64 bodies for sudoku ("k3y@s.example:8443") and mieru ("u:p@m.example:2999").
        { "sudoku://azN5QHMuZXhhbXBsZTo4NDQz#s",
            R"({"name":"n","type":"sudoku","server":"s.example","port":8443,"key":"k3y","aead-method":"chacha20-poly1305"})" },
        { "mieru://dTpwQG0uZXhhbXBsZToyOTk5?transport=TCP#m",
            R"({"name":"n","type":"mieru","server":"m.example","port":2999,"transport":"TCP","username":"u","password":"p","udp":false})" },
        // A body that decodes to no text stays the host, which is no host name.
        { "socks://AAECAwQFBgcICQoLDA0ODw==", "refused: server: Not a host name or IP address / 不是主机名或 IP 地址" },
        { "trojan://pw@-bad-.example:443", "refused: server: Not a host name or IP address / 不是主机名或 IP 地址" },
        { "vless://u1@999.1.2.3:443", "refused: server: Not a host name or IP address / 不是主机名或 IP 地址" },
        // WireGuard: a raw "/" of the key in the user info does not end the server; the address list gives
        // "ip" and "ipv6" without prefixes; "publickey" is read like "public-key".
        { "wireguard://TVpndIGOm6i1ws/c6fYDEB0qN0RRXmt4hZKfrLnG0+A=@162.159.192.1:2408?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D&address=172.16.0.2/32,2606:4700:110:8a36::1/128&mtu=1280#warp",
            R"({"name":"n","type":"wireguard","server":"162.159.192.1","port":2408,"private-key":"TVpndIGOm6i1ws/c6fYDEB0qN0RRXmt4hZKfrLnG0+A=","public-key":"bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=","ip":"172.16.0.2","allowed-ips":["0.0.0.0/0"],"udp":true,"ipv6":"2606:4700:110:8a36::1","mtu":1280})" },
        // "privatekey" too; a "+" that form decoding made a space comes back; a URL-safe key is written the
        // standard way the core decodes; an address list with only an IPv6 address leaves "ip" empty.
        { "wg://wg.example?privatekey=TVpndIGOm6i1ws_c6fYDEB0qN0RRXmt4hZKfrLnG0-A&publickey=bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=&address=fd01::2/128",
            R"({"name":"n","type":"wireguard","server":"wg.example","port":51820,"private-key":"TVpndIGOm6i1ws/c6fYDEB0qN0RRXmt4hZKfrLnG0+A=","public-key":"bmXOC+F1FxEMF9dyiK2H5/1SUtzH0JuVo51h2wPfgyo=","ip":"","allowed-ips":["0.0.0.0/0"],"udp":true,"ipv6":"fd01::2"})" },
        { "wg://AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=@wg.example?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D",
            "refused: ip: A local IPv4 or IPv6 address is required / 需要本地 IPv4 或 IPv6 地址" },
        { "wg://a2V5@wg.example?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D&address=10.0.0.2",
            "refused: private-key: Base64 of 32 bytes / 32 字节的 Base64" },
        // MASQUE: "privateKey" and "publicKey" read like the hyphenated spellings; without "ip" it is refused.
        { "masque://q.example?privateKey=cHJpdg&publicKey=cHVi&ip=10.0.0.2",
            R"({"name":"n","type":"masque","server":"q.example","port":443,"private-key":"cHJpdg","public-key":"cHVi","udp":true,"ip":"10.0.0.2"})" },
        { "masque://q.example?privateKey=cHJpdg&publicKey=cHVi",
            "refused: ip: The local IPv4 address is required / 需要本地 IPv4 地址" },
        // Transports the core does not have are refused naming them.
        { "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example:443?type=kcp&seed=x#k",
            "refused: network: The proxy core has no kcp transport for vless / 代理核心没有适用于 vless 的 kcp 传输" },
        // {"add":"vm.example","port":"443","id":"b831381d-…","net":"kcp"}
        { "vmess://eyJhZGQiOiJ2bS5leGFtcGxlIiwicG9ydCI6IjQ0MyIsImlkIjoiYjgzMTM4MWQtNjMyNC00ZDUzLWFkNGYtOGNkYTQ4YjMwODExIiwibmV0Ijoia2NwIn0=",
            "refused: network: The proxy core has no kcp transport for vmess / 代理核心没有适用于 vmess 的 kcp 传输" },
        // "type=http" in a URI link is HTTP/2 with its host list; TCP with the HTTP header is the HTTP/1.1
        // obfuscation. Trojan has no HTTP/2 transport in the core.
        { "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example:443?security=tls&type=http&host=a.example,b.example&path=%2Fh2",
            R"({"name":"n","type":"vless","server":"vl.example","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":true,"network":"h2","encryption":"","h2-opts":{"path":"/h2","host":["a.example","b.example"]}})" },
        { "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example:80?type=tcp&headerType=http&host=a.example&path=%2Fp",
            R"({"name":"n","type":"vless","server":"vl.example","port":80,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":false,"network":"http","encryption":"","http-opts":{"path":["/p"],"headers":{"Host":["a.example"]}}})" },
        { "trojan://pw@tj.example:443?type=http&host=a.example",
            "refused: network: The proxy core has no h2 transport for trojan / 代理核心没有适用于 trojan 的 h2 传输" },
        // VMess keeps its own convention: {"add":"vm.example","port":"80","id":"b831381d-…","net":"tcp","type":"http",
        // "host":"a.example","path":"/p"} is the HTTP/1.1 obfuscation, {…,"net":"h2","host":"a.example","path":"/p"}
        // HTTP/2.
        { "vmess://eyJhZGQiOiJ2bS5leGFtcGxlIiwicG9ydCI6IjgwIiwiaWQiOiJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJuZXQiOiJ0Y3AiLCJ0eXBlIjoiaHR0cCIsImhvc3QiOiJhLmV4YW1wbGUiLCJwYXRoIjoiL3AifQ==",
            R"({"name":"n","type":"vmess","server":"vm.example","port":80,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"http","http-opts":{"path":["/p"],"headers":{"Host":["a.example"]}}})" },
        { "vmess://eyJhZGQiOiJ2bS5leGFtcGxlIiwicG9ydCI6IjgwIiwiaWQiOiJiODMxMzgxZC02MzI0LTRkNTMtYWQ0Zi04Y2RhNDhiMzA4MTEiLCJuZXQiOiJoMiIsImhvc3QiOiJhLmV4YW1wbGUiLCJwYXRoIjoiL3AifQ==",
            R"({"name":"n","type":"vmess","server":"vm.example","port":80,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","alterId":0,"cipher":"auto","udp":true,"tls":false,"network":"h2","h2-opts":{"path":"/p","host":["a.example"]}})" },
        // REALITY: a 32-byte key in the standard alphabet is written as the base64url the core reads; a key of
        // another length is refused.
        { "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example:443?security=reality&pbk=TVpndIGOm6i1ws/c6fYDEB0qN0RRXmt4hZKfrLnG0%2BA%3D&sid=6ba85179&fp=chrome",
            R"({"name":"n","type":"vless","server":"vl.example","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":true,"network":"tcp","encryption":"","client-fingerprint":"chrome","reality-opts":{"public-key":"TVpndIGOm6i1ws_c6fYDEB0qN0RRXmt4hZKfrLnG0-A","short-id":"6ba85179"}})" },
        { "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example:443?security=reality&pbk=TVpndIGOm6i1ws/c6fYDEB0qN0RRXmt4hZKfrLnG0+A=&sid=6ba85179&fp=chrome",
            R"({"name":"n","type":"vless","server":"vl.example","port":443,"uuid":"b831381d-6324-4d53-ad4f-8cda48b30811","udp":true,"tls":true,"network":"tcp","encryption":"","client-fingerprint":"chrome","reality-opts":{"public-key":"TVpndIGOm6i1ws_c6fYDEB0qN0RRXmt4hZKfrLnG0-A","short-id":"6ba85179"}})" },
        { "vless://b831381d-6324-4d53-ad4f-8cda48b30811@vl.example:443?security=reality&pbk=a2V5",
            "refused: reality-opts.public-key: Base64 of 32 bytes / 32 字节的 Base64" },
        // SIP002 with a "/" before the query.
        { "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da.com#x",
            R"({"name":"n","type":"ss","server":"ss.example","port":8388,"cipher":"aes-256-gcm","password":"pass","udp":true,"plugin":"obfs","plugin-opts":{"mode":"http","host":"a.com"}})" },
        // hysteria2: a port list or range after the host sets "ports" and its first port; no port means 443.
        { "hysteria2://pw@hy.example:443,8443-8500/?sni=s.example#x",
            R"({"name":"n","type":"hysteria2","server":"hy.example","port":443,"password":"pw","udp":true,"sni":"s.example","ports":"443,8443-8500"})" },
        { "hy2://pw@hy.example:20000-30000?obfs=salamander&obfs-password=op",
            R"({"name":"n","type":"hysteria2","server":"hy.example","port":20000,"password":"pw","udp":true,"sni":"hy.example","ports":"20000-30000","obfs":"salamander","obfs-password":"op"})" },
        { "hy2://pw@hy.example", R"({"name":"n","type":"hysteria2","server":"hy.example","port":443,"password":"pw","udp":true,"sni":"hy.example"})" },
    });
}

// clang-format on

TEST(ProxyLinkParserTest, KeysInTheirCanonicalFormsReadAsTheirDecodedBytes)
{
    // Keys that are already written as the core reads them skip decoding; each must come out as the decoded
    // bytes encoded again would, and pass the entry check exactly when they decode to 32 bytes.
    const std::string keys[] = {
        "Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE", // base64url, unused bits zero
        "Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhF", // unused bits set
        "Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE=",
        "Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uh",
        "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=", // standard, padded
        "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=",
        "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA",
        "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAA",
        "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=",
        "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s",
        "+_v7-/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=", // the alphabets mixed
        "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=x",
        "+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v=",
    };
    for (const std::string &key : keys) {
        const auto bytes = decodeBase64(key, Base64Padding::exactOrMissing);
        const bool decodes32 = bytes && bytes->size() == 32;
        EXPECT_EQ(detail::realityKeyText(key), decodes32 ? encodeBase64(*bytes, true) : key) << key;
        EXPECT_EQ(detail::standardKeyText(key), decodes32 ? encodeBase64(*bytes, false) : key) << key;
        const Json entry = { { "type", "vless" }, { "server", "h" }, { "port", 443 }, { "uuid", "u" },
            { "reality-opts", { { "public-key", key } } } };
        EXPECT_EQ(!coreEntryProblem(entry).has_value(), decodes32) << key;
    }
}

TEST(ProxyLinkParserTest, ReadersBeforeTheOverlay)
{
    // What the scheme readers themselves make of values that the option overlay reads again.
    const Json mieruParams = { { "transport", "udp" } };
    const auto mieruUri = parseUriView("mieru://u:p@h").uri;
    const Json mieru = detail::readMieru({ "n", "mieru://u:p@h", &*mieruUri, mieruParams });
    EXPECT_EQ(mieru["transport"], "UDP");

    const Json vmessParams = { { "add", "h" }, { "port", "443" }, { "id", "u" }, { "tls", "TLS" } };
    const Json vmess = detail::readVmess({ "n", "vmess://", nullptr, vmessParams });
    EXPECT_EQ(vmess["tls"], false);
}

TEST(ProxyLinkParserTest, ReadsNameAndLinkOfTheNode)
{
    Node node;
    node.name = u"东京 01"_s;
    node.link = u"  socks5://h:1080#ignored  "_s;
    node.server = u"other"_s;
    EXPECT_EQ(ProxyLinkParser::parse(node).dump(),
        R"({"name":"东京 01","type":"socks5","server":"h","port":1080,"udp":true})");
}

} // namespace
} // namespace vesk
