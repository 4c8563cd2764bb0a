#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/subscription_payload.h"
#include "client/features/policy/services/proxy_link_parser.h"
#include "tests/client/features/nodes/services/unsupported_choice_links.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

QString base64Of(const char *text, QByteArray::Base64Options options = QByteArray::Base64Encoding)
{
    return QString::fromLatin1(QByteArray(text).toBase64(options));
}

QString vmess(const char *json, QByteArray::Base64Options options = QByteArray::Base64Encoding)
{
    return u"vmess://"_s + base64Of(json, options);
}

// "<name>|<protocol key>|<server>|<port>|<tls>" of a summary, or the failure's message.
QString summaryOf(const QString &link)
{
    try {
        const auto s = NodeLinkParser::parse(link);
        return u"%1|%2|%3|%4|%5"_s.arg(s.name, nodeProtocolKey(s.protocol), s.server)
            .arg(s.port)
            .arg(s.hasTls ? u"tls"_s : u"plain"_s);
    } catch (const NodeLinkParseException &error) {
        return u"parse error: "_s + error.message();
    } catch (const FormatError &error) {
        return u"decoder error: "_s + error.message();
    }
}

struct Case {
    QString link;
    QString expected;
};

void expectSummaries(const std::vector<Case> &cases)
{
    for (const auto &[link, expected] : cases) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_EQ(summaryOf(link), expected) << summaryOf(link).toStdString();
    }
}

QString importFailure(const QString &text)
{
    try {
        const auto links = NodeLinkParser::parseImport(text);
        return u"no failure, %1 links"_s.arg(links.size());
    } catch (const NodeLinkParseException &error) {
        return error.message();
    }
}

TEST(NodeLinkParserTest, GenericLinks)
{
    expectSummaries({
        { u"vless://u@h:443?security=reality"_s, u"VLESS-V 节点|vless-reality|h|443|tls"_s },
        { u"vless://u@h:443?security=tls#%E9%A6%99%E6%B8%AF"_s, u"香港|vless-vision|h|443|tls"_s },
        { u"vless://u@h:443?security=none#a+b"_s, u"a+b|vless-vision|h|443|plain"_s },
        { u"  trojan://p@EXAMPLE.com:443  "_s, u"Trojan 节点|trojan|example.com|443|plain"_s },
        { u"trojan://p@h:443?tls=1"_s, u"Trojan 节点|trojan|h|443|tls"_s },
        { u"trojan://p@h:443?security=TLS&tls=0"_s, u"Trojan 节点|trojan|h|443|tls"_s },
        { u"hy2://p@[2001:db8::1]:8443#x"_s, u"x|hysteria2|2001:db8::1|8443|plain"_s },
        { u"http://h"_s, u"HTTP 节点|http|h|80|plain"_s },
        { u"https://h"_s, u"HTTP 节点|http|h|443|plain"_s },
        { u"socks5://h"_s, u"SOCKS5 节点|socks5|h|1080|plain"_s },
        { u"socks://u:p@h:9"_s, u"SOCKS5 节点|socks5|h|9|plain"_s },
        { u"wg://k@h"_s, u"WireGuard 节点|wireguard|h|51820|plain"_s },
        { u"snell://k@h"_s, u"Snell 节点|snell|h|8000|plain"_s },
        { u"mieru://u:p@h"_s, u"Mieru 节点|mieru|h|2999|plain"_s },
        { u"ssh://root@h"_s, u"SSH 节点|ssh|h|22|plain"_s },
        { u"anytls://p@h"_s, u"AnyTLS 节点|anytls|h|443|plain"_s },
        // An escape that does not decode leaves the fragment as it stands.
        { u"tuic://u:p@h:1#%E4"_s, u"%E4|tuic|h|1|plain"_s },
        // Words are read as their text lower-cased: the case of ASCII letters and a leading byte order mark (which
        // the text drops) do not count; a letter that lower-cases to "i" with a dot above is no "i".
        { u"vless://u@h:443?security=REALITY"_s, u"VLESS-V 节点|vless-reality|h|443|tls"_s },
        { u"vless://u@h:443?security=%EF%BB%BFreality#%EF%BB%BFn"_s, u"n|vless-reality|h|443|tls"_s },
        { u"vless://u@h:443?security=REAL%C4%B0TY"_s, u"VLESS-V 节点|vless-vision|h|443|plain"_s },
        { u"trojan://p@h:443?tls=%EF%BB%BFTRUE"_s, u"Trojan 节点|trojan|h|443|tls"_s },
        { u"trojan://p@h:443?security=%EF%BB%BF%EF%BB%BFtls"_s, u"Trojan 节点|trojan|h|443|plain"_s },
    });
}

TEST(NodeLinkParserTest, VmessShadowsocksAndShadowsocksRLinks)
{
    expectSummaries({
        { vmess(R"({"add":"h","port":"443","ps":"JP","tls":"TLS"})"), u"JP|vmess|h|443|tls"_s },
        { vmess(R"({"add":"h","port":"443","ps":"JP","tls":"\ufeffTls"})"), u"JP|vmess|h|443|tls"_s },
        { vmess(R"({"add":"h","port":"443","ps":"JP","tls":["tls"]})"), u"JP|vmess|h|443|plain"_s },
        { vmess(R"({"add":"[::1]","port":8443,"name":"N"})",
              QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
            u"N|vmess|::1|8443|plain"_s },
        { vmess(R"({"add":"h","port":-1,"ps":""})"), u"|vmess|h|-1|plain"_s },
        { vmess(R"({"add":"h","port":1})"), u"VMess 节点|vmess|h|1|plain"_s },
        { u"ss://"_s + base64Of("aes-256-gcm:pass@1.2.3.4:8388") + u"#%E4%B8%AD"_s, u"中|ss|1.2.3.4|8388|plain"_s },
        { u"ss://YWVzLTI1Ni1nY206cGFzcw@h:1?plugin=x"_s, u"SS 节点|ss|h|1|plain"_s },
        { u"ss://m:p@[::1]:8388#"_s, u"|ss|::1|8388|plain"_s },
        // SIP002 allows a "/" between the port and the query.
        { u"ss://m:p@host:8388/?plugin=x"_s, u"SS 节点|ss|host|8388|plain"_s },
        { u"ssr://"_s + base64Of("1.2.3.4:8388:origin:aes-256-cfb:plain:cGFzcw/?remarks=5ZCN5a2X"),
            u"名字|ssr|1.2.3.4|8388|plain"_s },
        { u"ssr://"_s + base64Of("h:1:origin:none:plain:cGFzcw/?obfsparam=", QByteArray::Base64UrlEncoding),
            u"SSR 节点|ssr|h|1|plain"_s },
    });
}

TEST(NodeLinkParserTest, Failures)
{
    expectSummaries({
        { u"   "_s, u"parse error: Empty link / 链接为空"_s },
        { u"VLESS://u@h:1"_s, u"parse error: Unsupported protocol: VLESS / 不支持的协议：VLESS"_s },
        { u"hello"_s, u"parse error: Unsupported protocol: hello / 不支持的协议：hello"_s },
        { u"vless://u@h"_s, u"parse error: vless-vision: missing host or port / vless-vision 链接缺少 host/port"_s },
        { u"trojan://p@:443"_s, u"parse error: trojan: missing host or port / trojan 链接缺少 host/port"_s },
        { u"trojan://p@h:0"_s, u"parse error: trojan: missing host or port / trojan 链接缺少 host/port"_s },
        { vmess(R"({"add":"h","port":1})") + u"#name"_s, u"parse error: vmess: base64 decoding failed: Invalid base64 text / vmess base64 解码失败: Invalid base64 text"_s },
        { u"vmess://"_s + base64Of("\xff\xfe"), u"parse error: vmess: base64 decoding failed: Invalid UTF-8 in base64 text / vmess base64 解码失败: Invalid UTF-8 in base64 text"_s },
        { vmess(R"(["add"])"), u"parse error: vmess: the payload is not a JSON object / vmess JSON 格式错误"_s },
        { vmess(R"({"add":"h","port":"0"})"), u"parse error: vmess: missing add or port / vmess 缺少 add/port"_s },
        { vmess(R"({"port":1})"), u"parse error: vmess: missing add or port / vmess 缺少 add/port"_s },
        { u"ss://bm9hdA"_s, u"parse error: ss: missing \"@\" / ss 链接缺少 @"_s },
        { u"ss://m:p@host"_s, u"parse error: ss: missing port / ss 链接缺少端口"_s },
        { u"ss://m:p@:1"_s, u"parse error: ss: invalid server or port / ss server/port 无效"_s },
        { u"ssr://"_s + base64Of("1.2.3.4:8388:origin:aes-256-cfb:plain"), u"parse error: ssr: invalid link / ssr 链接格式无效"_s },
        { u"ssr://!!!"_s, u"parse error: ssr: invalid link / ssr 链接格式无效"_s },
        { u"ssr://"_s + base64Of("h:x:origin:none:plain:cA"), u"parse error: ssr: invalid link / ssr 链接格式无效"_s },
        { u"ssr://"_s + base64Of("h:1:origin:none:plain:cA/?remarks=!!"), u"parse error: ssr: invalid link / ssr 链接格式无效"_s },
        // Errors of the decoders concerned, not of the summary reader.
        { u"trojan://p@h:99999"_s,
            u"decoder error: trojan: not a valid link (Invalid URI: invalid port) / trojan 链接格式无效（Invalid URI: invalid port）"_s },
        { u"ss://m:p@h:1#%zz"_s, u"decoder error: Invalid percent escape at offset 0"_s },
        { vmess("not json"), u"decoder error: Invalid JSON at byte 2"_s },
    });
    EXPECT_FALSE(NodeLinkParser::tryParse(u"vless://u@h"_s));
    EXPECT_FALSE(NodeLinkParser::tryParse(vmess("not json")));
}

TEST(NodeLinkParserTest, TextForms)
{
    const auto summary = NodeLinkParser::parse(u"vless://u@[2001:db8::1]:443#n"_s);
    EXPECT_EQ(summary.toString(), u"ParsedNodeLink(n, vless-vision, 2001:db8::1:443)"_s);
    EXPECT_EQ(summary.link, u"vless://u@[2001:db8::1]:443#n"_s);
    EXPECT_EQ(NodeLinkParseException(u"Empty link / 链接为空"_s).toString(), u"NodeLinkParseException: Empty link / 链接为空"_s);
}

TEST(NodeLinkParserTest, ImportReadsEveryLineAndDropsRepeats)
{
    const QString link = u"trojan://p@h:443#a"_s;
    const auto links = NodeLinkParser::parseImport(link + u"\n\n"_s + link + u"\r\nsocks5://h2"_s);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].link, link);
    EXPECT_EQ(links[1].server, u"h2"_s);

    // Empty lines count; "\r\n" is one break, a lone "\r" another.
    EXPECT_EQ(importFailure(u"\n"_s + link + u"\nbad"_s), u"Line 3 / 第 3 行: Unsupported protocol: bad / 不支持的协议：bad"_s);
    EXPECT_EQ(importFailure(link + u"\r\n\r#comment"_s),
        u"Line 3 / 第 3 行: Unsupported protocol: #comment / 不支持的协议：#comment"_s);
    EXPECT_EQ(importFailure(u" \n\r\n\t"_s), u"Paste node links / 请粘贴节点链接"_s);
    EXPECT_EQ(importFailure(QString()), u"Paste node links / 请粘贴节点链接"_s);
}

TEST(NodeLinkParserTest, ImportRefusesLinksWithoutAProxyEntry)
{
    // These summaries read, but no core proxy entry can be made of them: stored, they would fail
    // every configuration build.
    const std::vector<Case> cases {
        { u"vless://@h:443"_s, u"Line 2 / 第 2 行: VLESS: missing uuid or server / VLESS 链接缺少 uuid 或服务器地址"_s },
        { u"trojan://h:443"_s, u"Line 2 / 第 2 行: Trojan: missing password or server / Trojan 链接缺少密码或服务器地址"_s },
        { u"ss://nocolon@host:1"_s, u"Line 2 / 第 2 行: Shadowsocks: invalid link / Shadowsocks 链接格式无效"_s },
        { u"hy2://p@h:443?udp=maybe"_s, u"Line 2 / 第 2 行: udp: Boolean / 布尔值"_s },
        { u"trojan://p@h:443?pinSHA256=abc"_s,
            u"Line 2 / 第 2 行: 证书指纹必须是 SHA-256 / Invalid certificate SHA-256 fingerprint"_s },
    };
    for (const auto &[link, message] : cases) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_TRUE(NodeLinkParser::tryParse(link));
        EXPECT_EQ(importFailure(u"socks5://h\n"_s + link), message);
        EXPECT_FALSE(NodeLinkParser::tryParseUsable(link));
        EXPECT_TRUE(NodeLinkParser::parseSubscription(link).empty());
    }
}

// A core that does not know one entry's value refuses the whole configuration, so a link whose grammar puts a
// value into a choice field that the parameter form does not offer is refused like one the translator refuses.
TEST(NodeLinkParserTest, LinksWithChoiceValuesTheAppDoesNotOfferAreRefused)
{
    const QString good = u"socks5://h"_s;
    for (const auto &[link, key, message] : test::unsupportedChoiceLinks()) {
        SCOPED_TRACE(link.toStdString());
        ASSERT_TRUE(NodeLinkParser::tryParse(link));
        // The form still reads it, so a stored node can be opened and mended.
        EXPECT_NO_THROW(ProxyLinkParser::parse(u"n"_s, link));
        EXPECT_EQ(importFailure(good + u"\n"_s + link), u"Line 2 / 第 2 行: "_s + message);
        EXPECT_FALSE(NodeLinkParser::tryParseUsable(link));
        // Left out of both kinds of subscription payload; the good link beside it stays.
        const auto lines = parseSubscriptionPayload(good + u"\n"_s + link);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].link, good);
        const QString json = u"{\"version\":1,\"nodes\":[{\"link\":%1},{\"link\":\"%2\"}]}"_s.arg(
            QString::fromStdString(Json(link.toStdString()).dump()), good);
        const auto listed = parseSubscriptionPayload(json);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].link, good);
    }

    // Values the form edits in another shape (HTTP upgrade as WebSocket, a transport in capitals) and values
    // it lists read as before.
    const QString id = u"b831381d-6324-4d53-ad4f-8cda48b30811"_s;
    for (const QString &link : {
             u"vmess://"_s
                 + base64Of(R"({"add":"h","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811",)"
                            R"("net":"httpupgrade","scy":"chacha20-poly1305","fp":"firefox"})"),
             u"trojan://p@h:443?type=httpupgrade&fp=ios"_s,
             u"vless://%1@h:443?security=tls&type=xhttp&mode=stream-one&packet_encoding=xudp"_s.arg(id),
             u"mieru://u:p@h:2999?transport=udp"_s,
             u"ss://YWVzLTI1Ni1nY206cA@h:8388?plugin=shadow-tls&plugin-opts.host=a"_s,
             u"tuic://%1:p@h:443?congestion_control=bbr&udp_relay_mode=quic"_s.arg(id),
         }) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_TRUE(NodeLinkParser::tryParseUsable(link));
        EXPECT_EQ(NodeLinkParser::parseImport(link).size(), 1u);
    }
}

TEST(NodeLinkParserTest, SubscriptionLinesSkipWhatDoesNotRead)
{
    const QString link = u"trojan://p@h:443#a"_s;
    const auto links = NodeLinkParser::parseSubscription(
        u"# comment\r\n\r\nbad\n  "_s + link + u"  \r\r"_s + link + u"\nvless://@h:443\n#"_s + link);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0], links[1]);
    EXPECT_EQ(links[0].link, link);
    EXPECT_TRUE(NodeLinkParser::parseSubscription(QString()).empty());
}

// The link forms the translator reads in their common shapes: the summary the node list stores names the same
// server and port as the entry the configuration gets, and a form that cannot be read fails in both.
TEST(NodeLinkParserTest, CommonLinkFormsSummariseAsTheirEntriesRead)
{
    expectSummaries({
        // socks and mieru bodies that are the base64 of "user:pass@proxy.example:1080" and "u:p@m.example:2999",
        // of "user:pass" (no address in it).
        { u"socks://dXNlcjpwYXNzQHByb3h5LmV4YW1wbGU6MTA4MA==#HK"_s, u"HK|socks5|proxy.example|1080|plain"_s },
        { u"mieru://dTpwQG0uZXhhbXBsZToyOTk5#m"_s, u"m|mieru|m.example|2999|plain"_s },
        { u"socks://dXNlcjpwYXNz#x"_s, u"parse error: socks5: missing host or port / socks5 链接缺少 host/port"_s },
        // A raw "/" of a WireGuard key does not end the server.
        { u"wireguard://TVpndIGOm6i1ws/c6fYDEB0qN0RRXmt4hZKfrLnG0+A=@162.159.192.1:2408?address=172.16.0.2#warp"_s,
            u"warp|wireguard|162.159.192.1|2408|plain"_s },
        // hysteria2 with a port list or range, and without a port.
        { u"hysteria2://pw@hy.example:443,8443-8500/?sni=s#x"_s, u"x|hysteria2|hy.example|443|plain"_s },
        { u"hy2://pw@hy.example:20000-30000"_s, u"HY2 节点|hysteria2|hy.example|20000|plain"_s },
        { u"hy2://pw@hy.example"_s, u"HY2 节点|hysteria2|hy.example|443|plain"_s },
    });
    const char *links[] = {
        "socks://dXNlcjpwYXNzQHByb3h5LmV4YW1wbGU6MTA4MA==#HK",
        "sudoku://azN5QHMuZXhhbXBsZTo4NDQz#s",
        "mieru://dTpwQG0uZXhhbXBsZToyOTk5#m",
        "wireguard://TVpndIGOm6i1ws/"
        "c6fYDEB0qN0RRXmt4hZKfrLnG0+A=@162.159.192.1:2408?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D&"
        "address=172.16.0.2/32",
        "hysteria2://pw@hy.example:443,8443-8500/?sni=s#x",
        "ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp#x",
    };
    for (const char *text : links) {
        SCOPED_TRACE(text);
        const QString link = QString::fromUtf8(text);
        const ParsedNodeLink summary = NodeLinkParser::parseUsable(link);
        const Json entry = ProxyLinkParser::parseSupported(summary.name, link);
        EXPECT_EQ(summary.server.toStdString(), entry["server"].get<std::string>());
        EXPECT_EQ(summary.port, entry["port"].get<qint64>());
    }
}

// A paste stays all or nothing: a line the core would refuse fails the import naming the line and the reason.
TEST(NodeLinkParserTest, APasteWithALinkTheCoreWouldRefuseNamesTheLine)
{
    EXPECT_EQ(importFailure(u"socks5://h\n\nmasque://q.example?privateKey=cHJpdg&publicKey=cHVi"_s),
        u"Line 3 / 第 3 行: ip: The local IPv4 address is required / 需要本地 IPv4 地址"_s);
    EXPECT_EQ(importFailure(u"socks5://h\nsocks://dXNlcjpwYXNz"_s), u"Line 2 / 第 2 行: socks5: missing host or port / socks5 链接缺少 host/port"_s);
}

// The links a subscription leaves out are counted, with the reason of the first, in both payload forms.
TEST(NodeLinkParserTest, SubscriptionPayloadsCountTheLinksTheyLeaveOut)
{
    const QString good = u"trojan://p@h.example:443#a"_s;
    const QString kcp = u"vless://b831381d-6324-4d53-ad4f-8cda48b30811@h.example:443?type=kcp#k"_s;
    const QString kcpReason
        = u"network: The proxy core has no kcp transport for vless / 代理核心没有适用于 vless 的 kcp 传输"_s;
    LeftOutLinks leftOut;
    const auto lines = parseSubscriptionPayload(
        QString::fromLatin1((u"# comment\n"_s + good + u"\n"_s + kcp + u"\nfoo://x\n"_s).toUtf8().toBase64()),
        &leftOut);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].link, good);
    EXPECT_EQ(leftOut.count, 2) << "the comment line is no link";
    EXPECT_EQ(leftOut.firstReason, kcpReason);

    LeftOutLinks listed;
    const QString json
        = u"{\"version\":1,\"nodes\":[{\"link\":\"%1\"},{\"link\":\"%2\"},{\"name\":\"no link\"}]}"_s.arg(kcp, good);
    ASSERT_EQ(parseSubscriptionPayload(json, &listed).size(), 1u);
    EXPECT_EQ(listed.count, 1);
    EXPECT_EQ(listed.firstReason, kcpReason);
}

// A large subscription is checked in slices on several threads; what it keeps, and in which order, is what
// checking one line after another keeps.
TEST(NodeLinkParserTest, ALargeSubscriptionKeepsItsUsableLinksInOrder)
{
    QStringList lines;
    std::vector<QString> expected;
    for (int i = 0; i < 9'000; ++i) {
        QString line;
        switch (i % 5) {
        case 0:
            line = u"trojan://p%1@h%1.example.com:443#t%1"_s.arg(i);
            break;
        case 1:
            line = u"vless://@h:443"_s; // no id: refused
            break;
        case 2:
            line = u"socks5://u:p@s%1.example.com:1080#s%1"_s.arg(i);
            break;
        case 3:
            line = u"# comment %1"_s.arg(i);
            break;
        default:
            line = test::unsupportedChoiceLinks().front().link;
            break;
        }
        lines << line;
        if (i % 5 == 0 || i % 5 == 2) {
            expected.push_back(line);
        }
    }
    const std::vector<ParsedNodeLink> read = NodeLinkParser::parseSubscription(lines.join(u'\n'));
    ASSERT_EQ(read.size(), expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
        ASSERT_EQ(read[i].link, expected[i]) << i;
        ASSERT_EQ(read[i], *NodeLinkParser::tryParseUsable(expected[i])) << i;
    }
}

// What one line reads as when its summary and its entry are each made on their own, from the text alone: the
// summary, or why the line is left out.
struct LineReading {
    std::optional<ParsedNodeLink> summary;
    QString reason;
};

LineReading readAlone(const QString &line)
{
    try {
        return { NodeLinkParser::parseUsable(line), QString() };
    } catch (const std::exception &error) {
        return { std::nullopt, errorText(error) };
    }
}

// A subscription takes each link apart once for both its summary and its entry (and hands a vmess body's
// object from one to the other): what it keeps and why it leaves a link out are what reading each alone gives.
TEST(NodeLinkParserTest, ASubscriptionReadsEachLinkAsItsSummaryAndEntryReadAlone)
{
    const QString uuid = u"b831381d-6324-4d53-ad4f-8cda48b30811"_s;
    const char *vmessJson = R"({"v":"2","ps":"JP","add":"vm.example","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"ws","host":"cdn.example","path":"/ray","tls":"tls"})";
    const QStringList lines {
        u"vless://%1@hk.example.com:443?security=reality&sni=www.apple.com&fp=chrome&pbk=Fa5m2yJXhC1MUkbGiE8ELWWTkCcv0jgGVBsQ7ZX8uhE&sid=6ba85179&type=tcp&flow=xtls-rprx-vision#HK"_s.arg(uuid),
        u"vless://%1@cdn.example.com:443?security=tls&type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.com#%E9%A6%99%E6%B8%AF"_s.arg(uuid),
        u"vless://%1@vl.example:443?security=reality&pbk=a2V5"_s.arg(uuid), // a key of the wrong length
        vmess(vmessJson),
        vmess(vmessJson) + u"#tail"_s,
        u"vmess:// "_s + base64Of(vmessJson), // white space inside the link
        vmess(R"([1,2])"),
        vmess(R"({"add":"vm.example","port":"443","id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"kcp"})"),
        u"ss://YWVzLTI1Ni1nY206cGFzcw@ss.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Da.com#x"_s,
        u"ssr://MS4yLjMuNDo4Mzg4OmF1dGhfYWVzMTI4X21kNTphZXMtMjU2LWNmYjp0bHMxLjJfdGlja2V0X2F1dGg6YzJWamNtVjAvP29iZnNwYXJhbT1iMkptY3k1bGVHRnRjR3hsJnByb3RvcGFyYW09TXpJNllXSmomcmVtYXJrcz1ibUZ0WlE"_s,
        u"socks://dXNlcjpwYXNz#x"_s, // a base64 body that is no "host:port"
        u"socks5://MTAuMS4yLjM6MTA4MQ==#b"_s,
        u"hysteria2://pw@hy.example:443,8443-8500/?sni=s.example#x"_s,
        u"wg://AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=@wg.example?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D"_s,
        u"mieru://u:p@h?transport=quic"_s,
        u"trojan://@h.example:443#no-password"_s,
        u"trojan://p@h.example:443?sni=%zz#bad-escape"_s,
        u"trojan://p@h.example:99999#bad-port"_s,
        u"\u3000trojan://p@h.example:443#spaces\u00A0"_s,
        u"foo://x"_s,
    };
    int kept = 0;
    for (const QString &line : lines) {
        SCOPED_TRACE(line.toStdString());
        const LineReading alone = readAlone(line.trimmed());
        kept += alone.summary ? 1 : 0;
        const auto expectRead = [&alone](const std::vector<ParsedNodeLink> &read, const LeftOutLinks &leftOut) {
            if (alone.summary) {
                ASSERT_EQ(read.size(), 1u);
                EXPECT_EQ(read[0], *alone.summary);
                EXPECT_EQ(leftOut.count, 0);
            } else {
                EXPECT_TRUE(read.empty());
                EXPECT_EQ(leftOut.count, 1);
                EXPECT_EQ(leftOut.firstReason, alone.reason);
            }
        };
        LeftOutLinks fromUtf8;
        expectRead(NodeLinkParser::parseSubscriptionUtf8(line.toStdString(), &fromUtf8), fromUtf8);
        LeftOutLinks fromText;
        expectRead(NodeLinkParser::parseSubscription(line, &fromText), fromText);
        std::vector<QString> reasons;
        const auto checked = NodeLinkParser::tryParseUsableAll({ line }, &reasons);
        EXPECT_EQ(checked.front(), alone.summary);
        EXPECT_EQ(reasons.front(), alone.reason);
    }
    // Both outcomes are in the table.
    EXPECT_GT(kept, 5);
    EXPECT_LT(kept, lines.size() - 5);
}

// The reason parseUsable refuses a link with, or "read: <protocol key> <server>:<port> <network>" of its entry.
QString usableOutcome(const QString &link)
{
    try {
        const ParsedNodeLink summary = NodeLinkParser::parseUsable(link);
        const Json entry = ProxyLinkParser::parseSupported(summary.name, link);
        const auto network = entry.find("network");
        return u"read: %1 %2:%3 %4"_s.arg(nodeProtocolKey(summary.protocol), summary.server)
            .arg(summary.port)
            .arg(network == entry.end() ? u"-"_s : QString::fromStdString(network->get<std::string>()));
    } catch (const std::exception &error) {
        return errorText(error);
    }
}

// Texts that look like links but would become nodes that can never work are refused with the reason; the forms
// beside them that mean a proxy are read as they mean.
TEST(NodeLinkParserTest, LinksAreReadAsTheyMeanOrRefusedWithTheirReason)
{
    const QString id = u"b831381d-6324-4d53-ad4f-8cda48b30811"_s;
    const QString subscription
        = u"This is a subscription address, not a proxy node: add it as a subscription / 这是订阅地址而不是代理节点，请作为订阅添加"_s;
    const QString panel
        = u"This line is the provider's note (traffic left or expiry), not a node / 这是服务商的提示信息（剩余流量或到期时间），不是节点"_s;
    const QString vlessXtls = u"vless: security=xtls is not supported, the proxy core has no XTLS (use tls or reality) / "
                              u"vless：不支持 security=xtls，代理核心没有 XTLS（请使用 tls 或 reality）"_s;
    const QString vmessJson = uR"({"add":"vm.example","port":"443","id":"%1","net":"%2","type":"%3","host":"h.example","path":"/p"})"_s;
    const std::vector<Case> cases {
        { u"https://sub.example.com/path/sub_1.txt"_s, subscription },
        { u"http://sub.example.com:8080/api/v1/client/subscribe?token=abc"_s, subscription },
        { u"https://proxy.example:8443"_s, u"read: http proxy.example:8443 -"_s },
        { u"https://proxy.example:8443/"_s, u"read: http proxy.example:8443 -"_s },
        { u"https://user:pass@proxy.example:8443/any"_s, u"read: http proxy.example:8443 -"_s },
        { u"trojan://pw@info.example:443#%E5%89%A9%E4%BD%99%E6%B5%81%E9%87%8F%EF%BC%9A12.5%20GB"_s, panel },
        { u"trojan://pw@info.example:443#%E5%A5%97%E9%A4%90%E5%88%B0%E6%9C%9F%EF%BC%9A2026-01-01"_s, panel },
        { u"trojan://pw@info.example:443#Expire%3A%202026-01-01"_s, panel },
        { u"trojan://pw@info.example:443#usage%20info"_s, panel },
        // The same notes as lines of their own, as providers also put them in a subscription's body.
        { u"剩余流量：10.5 GB"_s, panel },
        { u"套餐到期：2026-01-01"_s, panel },
        { u"Traffic left: 10.5 GB"_s, panel },
        { u"trojan://pw@hk.example:443#HK%2001"_s, u"read: trojan hk.example:443 tcp"_s },
        { u"vless://%1@h.example:443?security=xtls&flow=xtls-rprx-direct"_s.arg(id), vlessXtls },
        { u"vless://%1@h.example:443?security=XTLS"_s.arg(id), vlessXtls },
        { u"trojan://pw@h.example:443?security=xtls"_s,
            u"trojan: security=xtls is not supported, the proxy core has no XTLS (use tls or reality) / "
            u"trojan：不支持 security=xtls，代理核心没有 XTLS（请使用 tls 或 reality）"_s },
        { u"trojan://pw@h.example:443?security=none"_s,
            u"trojan: security=none is not supported, the proxy core's trojan always uses TLS / "
            u"trojan：不支持 security=none，代理核心的 Trojan 始终使用 TLS"_s },
        { u"trojan://pw@h.example:443?security=tls"_s, u"read: trojan h.example:443 tcp"_s },
        // vmess: "net" "http" is HTTP/2 as the URI links' "type=http"; TCP with the "http" header type is HTTP/1.1.
        { vmess(vmessJson.arg(id, u"http"_s, QString()).toUtf8().constData()), u"read: vmess vm.example:443 h2"_s },
        { vmess(vmessJson.arg(id, u"h2"_s, QString()).toUtf8().constData()), u"read: vmess vm.example:443 h2"_s },
        { vmess(vmessJson.arg(id, u"tcp"_s, u"http"_s).toUtf8().constData()), u"read: vmess vm.example:443 http"_s },
        { u"vless://%1@h.example:443?security=tls&type=http&host=a.example"_s.arg(id), u"read: vless-vision h.example:443 h2"_s },
        { u"vmess://%1@vm.example:443?type=ws&security=tls#v"_s.arg(id),
            u"vmess: URI form is not supported, only base64 JSON / vmess：不支持 URI 形式的链接，仅支持 base64 JSON"_s },
        // The schemes the help lists are read in their URI form.
        { u"sudoku://k3y@s.example:8443#s"_s, u"read: sudoku s.example:8443 -"_s },
        { u"mieru://u:p@m.example:2999?transport=TCP#m"_s, u"read: mieru m.example:2999 -"_s },
        { u"trusttunnel://u:p@t.example:443?sni=t.example#t"_s, u"read: trusttunnel t.example:443 -"_s },
    };
    for (const auto &[link, expected] : cases) {
        SCOPED_TRACE(link.toStdString());
        const QString outcome = usableOutcome(link);
        EXPECT_EQ(outcome, expected) << outcome.toStdString();
        if (!expected.startsWith(u"read: "_s)) {
            // Refused the same way in a paste and left out of a subscription with the reason.
            EXPECT_EQ(importFailure(link), u"Line 1 / 第 1 行: "_s + expected);
            LeftOutLinks leftOut;
            EXPECT_TRUE(parseSubscriptionPayload(link, &leftOut).empty());
            EXPECT_EQ(leftOut.count, 1);
            EXPECT_EQ(leftOut.firstReason, expected);
        }
    }
    // The entry of an HTTP/2 vmess link carries the host list and the path.
    const Json entry = ProxyLinkParser::parseSupported(
        u"n"_s, vmess(vmessJson.arg(id, u"http"_s, QString()).toUtf8().constData()));
    EXPECT_EQ(entry["h2-opts"]["host"], Json::array({ "h.example" }));
    EXPECT_EQ(entry["h2-opts"]["path"], Json("/p"));
}

// Whether `text` holds an ASCII letter and a CJK character, as a reason in English and Chinese does.
bool inBothLanguages(const QString &text)
{
    const QStringList halves = text.split(u" / "_s);
    if (halves.size() < 2) {
        return false;
    }
    const auto hasLatin = [](const QString &half) {
        return std::any_of(half.cbegin(), half.cend(), [](QChar c) { return c.isLetter() && c.unicode() < 0x80; });
    };
    const auto hasChinese = [](const QString &half) {
        return std::any_of(half.cbegin(), half.cend(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
    };
    return hasLatin(halves.first()) && hasChinese(halves.last());
}

// Every refusal, of the summary, of the translator and of the decoders under them, says why in English and in
// Chinese, naming the field or the form; none is left at "check the protocol, server and port".
TEST(NodeLinkParserTest, EveryRefusalSaysWhyInBothLanguages)
{
    const std::vector<Case> cases {
        { u""_s, u"Empty link / 链接为空"_s },
        { u"foo://x"_s, u"Unsupported protocol: foo / 不支持的协议：foo"_s },
        { u"sudoku://k3y@"_s, u"sudoku: missing host or port / sudoku 链接缺少 host/port"_s },
        { u"vless://u@h.example"_s, u"vless-vision: missing host or port / vless-vision 链接缺少 host/port"_s },
        { u"vless://@h.example:443"_s, u"VLESS: missing uuid or server / VLESS 链接缺少 uuid 或服务器地址"_s },
        { u"trojan://h.example:443"_s, u"Trojan: missing password or server / Trojan 链接缺少密码或服务器地址"_s },
        { u"vmess://u@h.example:443"_s,
            u"vmess: URI form is not supported, only base64 JSON / vmess：不支持 URI 形式的链接，仅支持 base64 JSON"_s },
        { vmess(R"(["add"])"), u"vmess: the payload is not a JSON object / vmess JSON 格式错误"_s },
        { vmess(R"({"add":"h","port":"443"})"),
            u"VMess: missing uuid, server or port / VMess 链接缺少 uuid、服务器或端口"_s },
        { u"ss://bm9hdA"_s, u"ss: missing \"@\" / ss 链接缺少 @"_s },
        { u"ss://nocolon@host:1"_s, u"Shadowsocks: invalid link / Shadowsocks 链接格式无效"_s },
        { u"ssr://!!!"_s, u"ssr: invalid link / ssr 链接格式无效"_s },
        { u"hy2://p@h.example:443?udp=maybe"_s, u"udp: Boolean / 布尔值"_s },
        { u"trojan://p@h.example:99999"_s,
            u"trojan: not a valid link (Invalid URI: invalid port) / trojan 链接格式无效（Invalid URI: invalid port）"_s },
        { u"trojan://p@h.example:443?sni=%zz"_s, QString() },
        { u"ss://m:p@h.example:1#%zz"_s, QString() },
    };
    for (const auto &[link, expected] : cases) {
        SCOPED_TRACE(link.toStdString());
        const QString reason = usableOutcome(link);
        ASSERT_FALSE(reason.startsWith(u"read: "_s));
        EXPECT_TRUE(inBothLanguages(reason)) << reason.toStdString();
        EXPECT_FALSE(reason.contains(u"请检查协议、服务器和端口"_s));
        if (!expected.isEmpty()) {
            EXPECT_EQ(reason, expected) << reason.toStdString();
        }
    }
    for (const auto &[link, key, message] : test::unsupportedChoiceLinks()) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_TRUE(inBothLanguages(usableOutcome(link))) << usableOutcome(link).toStdString();
    }
}

// A subscription's body: comment lines are no links and are not counted, links joined on one line are read one
// by one, a name written with blanks stays whole.
TEST(NodeLinkParserTest, SubscriptionBodiesSkipCommentsAndReadJoinedLinks)
{
    const QString a = u"trojan://p@a.example:443#a"_s;
    const QString b = u"trojan://p@b.example:443#b"_s;
    const QString ssr1 = u"ssr://"_s + base64Of("1.2.3.4:8388:origin:aes-256-cfb:plain:cGFzcw/?remarks=czE");
    const QString ssr2 = u"ssr://"_s + base64Of("5.6.7.8:8388:origin:aes-256-cfb:plain:cGFzcw/?remarks=czI");
    struct BodyCase {
        QString body;
        std::vector<QString> names;
        int leftOut;
    };
    const std::vector<BodyCase> cases {
        { u"# a comment\n// keep this one too\n; and this\n"_s + a, { u"a"_s }, 0 },
        { ssr1 + u" "_s + ssr2, { u"s1"_s, u"s2"_s }, 0 },
        { a + u"\t \t"_s + b + u"  foo://x"_s, { u"a"_s, u"b"_s }, 1 },
        { u"trojan://p@a.example:443#My node 01"_s, { u"My node 01"_s }, 0 },
        { u"trojan://p@a.example:443#via example.com 2x"_s, { u"via example.com 2x"_s }, 0 },
    };
    for (const BodyCase &c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        for (const bool utf8 : { false, true }) {
            LeftOutLinks leftOut;
            const auto read = utf8 ? NodeLinkParser::parseSubscriptionUtf8(c.body.toStdString(), &leftOut)
                                   : NodeLinkParser::parseSubscription(c.body, &leftOut);
            std::vector<QString> names;
            for (const ParsedNodeLink &link : read) {
                names.push_back(link.name);
            }
            EXPECT_EQ(names, c.names);
            EXPECT_EQ(leftOut.count, c.leftOut);
        }
    }
}

// A name is shown on one line: line breaks, tabs and the other control characters are blanks in it.
TEST(NodeLinkParserTest, NamesHoldNoControlCharacters)
{
    const struct {
        QString link;
        QString name;
    } cases[] {
        { u"trojan://p@h.example:443#HK%0A01%09fast%1B%5B31m"_s, u"HK 01 fast [31m"_s },
        { u"trojan://p@h.example:443#a%C2%85b%7Fc"_s, u"a b c"_s },
        { vmess("{\"add\":\"h\",\"port\":1,\"id\":\"b831381d-6324-4d53-ad4f-8cda48b30811\",\"ps\":\"JP\\r\\n02\"}"),
            u"JP  02"_s },
        { u"ssr://"_s + base64Of("h:1:origin:none:plain:cA/?remarks=UwlS"), u"S R"_s },
    };
    for (const auto &[link, name] : cases) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_EQ(NodeLinkParser::parse(link).name, name);
        const auto read = NodeLinkParser::parseSubscription(link);
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].name, name);
    }
}

} // namespace
} // namespace vesk
