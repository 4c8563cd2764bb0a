#include "client/features/nodes/services/node_link_parser.h"
#include "client/features/nodes/services/subscription_payload.h"
#include "client/features/policy/services/proxy_link_parser.h"
#include "tests/client/features/nodes/services/unsupported_choice_links.h"

#include <gtest/gtest.h>

#include <QByteArray>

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
        EXPECT_EQ(summaryOf(link), expected);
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
        { u"   "_s, u"parse error: 链接为空"_s },
        { u"VLESS://u@h:1"_s, u"parse error: 不支持的协议：VLESS"_s },
        { u"hello"_s, u"parse error: 不支持的协议：hello"_s },
        { u"vless://u@h"_s, u"parse error: vless-vision 链接缺少 host/port"_s },
        { u"trojan://p@:443"_s, u"parse error: trojan 链接缺少 host/port"_s },
        { u"trojan://p@h:0"_s, u"parse error: trojan 链接缺少 host/port"_s },
        { vmess(R"({"add":"h","port":1})") + u"#name"_s, u"parse error: vmess base64 解码失败: Invalid base64 text"_s },
        { u"vmess://"_s + base64Of("\xff\xfe"), u"parse error: vmess base64 解码失败: Invalid UTF-8 in base64 text"_s },
        { vmess(R"(["add"])"), u"parse error: vmess JSON 格式错误"_s },
        { vmess(R"({"add":"h","port":"0"})"), u"parse error: vmess 缺少 add/port"_s },
        { vmess(R"({"port":1})"), u"parse error: vmess 缺少 add/port"_s },
        { u"ss://bm9hdA"_s, u"parse error: ss 链接缺少 @"_s },
        { u"ss://m:p@host"_s, u"parse error: ss 链接缺少端口"_s },
        { u"ss://m:p@:1"_s, u"parse error: ss server/port 无效"_s },
        { u"ssr://"_s + base64Of("1.2.3.4:8388:origin:aes-256-cfb:plain"), u"parse error: ssr 链接格式无效"_s },
        { u"ssr://!!!"_s, u"parse error: ssr 链接格式无效"_s },
        { u"ssr://"_s + base64Of("h:x:origin:none:plain:cA"), u"parse error: ssr 链接格式无效"_s },
        { u"ssr://"_s + base64Of("h:1:origin:none:plain:cA/?remarks=!!"), u"parse error: ssr 链接格式无效"_s },
        // Errors of the decoders concerned, not of the summary reader.
        { u"trojan://p@h:99999"_s, u"decoder error: Invalid URI: invalid port"_s },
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
    EXPECT_EQ(NodeLinkParseException(u"链接为空"_s).toString(), u"NodeLinkParseException: 链接为空"_s);
}

TEST(NodeLinkParserTest, ImportReadsEveryLineAndDropsRepeats)
{
    const QString link = u"trojan://p@h:443#a"_s;
    const auto links = NodeLinkParser::parseImport(link + u"\n\n"_s + link + u"\r\nsocks5://h2"_s);
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].link, link);
    EXPECT_EQ(links[1].server, u"h2"_s);

    // Empty lines count; "\r\n" is one break, a lone "\r" another.
    EXPECT_EQ(importFailure(u"\n"_s + link + u"\nbad"_s), u"第 3 行链接无效，请检查协议、服务器和端口"_s);
    EXPECT_EQ(importFailure(link + u"\r\n\r#comment"_s), u"第 3 行链接无效，请检查协议、服务器和端口"_s);
    EXPECT_EQ(importFailure(u" \n\r\n\t"_s), u"请粘贴节点链接"_s);
    EXPECT_EQ(importFailure(QString()), u"请粘贴节点链接"_s);
}

TEST(NodeLinkParserTest, ImportRefusesLinksWithoutAProxyEntry)
{
    // These summaries read, but no core proxy entry can be made of them: stored, they would fail
    // every configuration build.
    const std::vector<Case> cases {
        { u"vless://@h:443"_s, u"第 2 行链接无效：VLESS 链接缺少 uuid 或服务器地址"_s },
        { u"trojan://h:443"_s, u"第 2 行链接无效：Trojan 链接缺少密码或服务器地址"_s },
        { u"ss://nocolon@host:1"_s, u"第 2 行链接无效：Shadowsocks 链接格式无效"_s },
        { u"hy2://p@h:443?udp=maybe"_s, u"第 2 行链接无效：Boolean / 布尔值"_s },
        { u"trojan://p@h:443?pinSHA256=abc"_s,
            u"第 2 行链接无效：证书指纹必须是 SHA-256 / Invalid certificate SHA-256 fingerprint"_s },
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
        EXPECT_EQ(importFailure(good + u"\n"_s + link), u"第 2 行链接无效："_s + message);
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
        { u"socks://dXNlcjpwYXNz#x"_s, u"parse error: socks5 链接缺少 host/port"_s },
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
        u"第 3 行链接无效：ip: The local IPv4 address is required / 需要本地 IPv4 地址"_s);
    EXPECT_EQ(importFailure(u"socks5://h\nsocks://dXNlcjpwYXNz"_s), u"第 2 行链接无效，请检查协议、服务器和端口"_s);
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
    ParsedNodeLink summary;
    try {
        summary = NodeLinkParser::parse(line);
    } catch (const std::exception &error) {
        return { std::nullopt, errorText(error) };
    }
    try {
        ProxyLinkParser::parseSupported(summary.name, summary.link);
    } catch (const std::exception &error) {
        return { std::nullopt, errorText(error) };
    }
    return { summary, QString() };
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

} // namespace
} // namespace vesk
