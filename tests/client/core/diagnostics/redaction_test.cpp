#include "client/core/diagnostics/connection_log.h"

#include <QRegularExpression>
#include <QUrl>

#include <gtest/gtest.h>

#include <random>

namespace vesk {
namespace {

struct RedactionCase {
    const char *name;
    QString input;
    QString expected;
};

void PrintTo(const RedactionCase &value, std::ostream *out)
{
    *out << value.name;
}

class Redaction : public ::testing::TestWithParam<RedactionCase> { };

TEST_P(Redaction, RemovesSecrets)
{
    EXPECT_EQ(ConnectionLog::redact(GetParam().input).toStdString(), GetParam().expected.toStdString());
}

QString s(const char16_t *text)
{
    return QString::fromUtf16(text);
}

INSTANTIATE_TEST_SUITE_P(Rules, Redaction,
    ::testing::Values(
        RedactionCase { "plain text stays", s(u"Connected in 120 ms to node 3"), s(u"Connected in 120 ms to node 3") },
        RedactionCase { "escape sequences go", s(u"\x1B[31mred\x1B[0m and \x1B[1;32mgreen"), s(u"red and green") },

        // Share links of every scheme the app reads, whatever their case.
        RedactionCase { "vless", s(u"import vless://0b7f@1.2.3.4:443?security=reality#Tokyo done"),
            s(u"import [proxy link redacted] done") },
        RedactionCase { "vmess upper case", s(u"VMESS://eyJhZGQiOiIxIn0="), s(u"[proxy link redacted]") },
        RedactionCase { "ss and ssr", s(u"ss://YWVzOnB3@h:1 ssr://aDoxOm9yaWdpbg"),
            s(u"[proxy link redacted] [proxy link redacted]") },
        RedactionCase {
            "trojan quoted", s(u"link \"trojan://pw@h:443\" bad"), s(u"link \"[proxy link redacted]\" bad") },
        RedactionCase { "hysteria family", s(u"hysteria://a hysteria2://b hy2://c tuic://d"),
            s(u"[proxy link redacted] [proxy link redacted] [proxy link redacted] [proxy link redacted]") },
        RedactionCase {
            "socks", s(u"socks://dTpw@h:1080 socks5://u:p@h"), s(u"[proxy link redacted] [proxy link redacted]") },
        RedactionCase { "newer schemes", s(u"snell://a anytls://b mieru://c sudoku://d masque://e trusttunnel://f"),
            s(u"[proxy link redacted] [proxy link redacted] [proxy link redacted] [proxy link redacted] "
              u"[proxy link redacted] [proxy link redacted]") },
        RedactionCase { "ssh and wireguard", s(u"ssh://root:pw@h:22 wireguard://k@h:51820 wg://k@h"),
            s(u"[proxy link redacted] [proxy link redacted] [proxy link redacted]") },
        RedactionCase { "http proxy link with credentials", s(u"node http://user:secret@1.2.3.4:8080#Home added"),
            s(u"node [proxy link redacted] added") },
        RedactionCase { "web address with user information, port and query",
            s(u"GET https://alice:pw@example.com:8443/p?q=1 failed"), s(u"GET [proxy link redacted] failed") },

        // Web addresses keep scheme and host only.
        RedactionCase { "web address", s(u"GET https://api.example.com:8443/v1/users?id=3 failed"),
            s(u"GET https://api.example.com/[redacted] failed") },
        RedactionCase { "bare host", s(u"probe http://Example.COM ok"), s(u"probe http://example.com/[redacted] ok") },
        RedactionCase { "at sign after the path is no user information", s(u"see https://example.com/p?mail=a@b.c"),
            s(u"see https://example.com/[redacted]") },
        RedactionCase { "address that does not parse", s(u"bad https://exa%zzmple.com/x"), s(u"bad [URL redacted]") },
        RedactionCase {
            "user information the link rule leaves", s(u"at http://us\"er@host.example/x"), s(u"at [URL redacted]") },

        // Credentials and key values.
        RedactionCase { "bearer", s(u"sent bearer abc.DEF-123_~+/= to api"), s(u"sent [credentials redacted] to api") },
        RedactionCase { "basic", s(u"Basic dXNlcjpwYXNz"), s(u"[credentials redacted]") },
        RedactionCase {
            "authorization with bearer", s(u"authorization: Bearer x"), s(u"authorization: [redacted] redacted]") },
        RedactionCase { "quoted JSON value", s(u"{\"password\": \"a b c\", \"user\": \"x\"}"),
            s(u"{\"password\": [redacted], \"user\": \"x\"}") },
        RedactionCase { "query tokens", s(u"access_token=abc&refresh_token=def&page=2"),
            s(u"access_token=[redacted]&refresh_token=[redacted]&page=2") },
        RedactionCase { "key at the end of a longer key", s(u"proxy_password=hunter2; next"),
            s(u"proxy_password=[redacted]; next") },
        RedactionCase { "single quotes and spaces", s(u"secret = 'a b', api-key:k1, apikey=k2, API_KEY = k3"),
            s(u"secret = [redacted], api-key:[redacted], apikey=[redacted], API_KEY = [redacted]") },
        RedactionCase { "node keys", s(u"private-key: AAA= psk=BBB pre-shared-key = \"C C\" uuid:0b7f-11"),
            s(u"private-key: [redacted] psk=[redacted] pre-shared-key = [redacted] uuid:[redacted]") },
        RedactionCase { "upper-case key", s(u"PASSWORD=x TOKEN: y"), s(u"PASSWORD=[redacted] TOKEN: [redacted]") },

        // Forms the app does not read but users paste and peers send.
        RedactionCase { "scheme the app does not read, with user information",
            s(u"got mierus://user:pass@h.example:443?profile=a done"), s(u"got [proxy link redacted] done") },
        RedactionCase { "old socks and ftp with credentials", s(u"socks4://admin:pw@h ftp://user:pw@files.example/x"),
            s(u"[proxy link redacted] [proxy link redacted]") },
        RedactionCase { "scheme followed by a base64 payload", s(u"import tt://dXNlcjpwYXNzQGhvc3Q6NDQzP3NuaT14 ok"),
            s(u"import [proxy link redacted] ok") },
        RedactionCase { "plain addresses of other schemes stay", s(u"ws://backend:8080/ws file:///home/a/b.txt tcp://a.b"),
            s(u"ws://backend:8080/ws file:///home/a/b.txt tcp://a.b") },
        RedactionCase { "JSON-escaped link", s(u"{\"link\":\"vless:\\/\\/0b7f@1.2.3.4:443?sid=1\"}"),
            s(u"{\"link\":\"[proxy link redacted]\"}") },
        RedactionCase { "JSON-escaped web address with credentials", s(u"\"https:\\/\\/u:pw@h.example\\/p\""),
            s(u"\"[proxy link redacted]\"") },
        RedactionCase { "percent-encoded link", s(u"open /import?url=vless%3A%2F%2F0b7f%40h%3A443 ok"),
            s(u"open /import?url=[proxy link redacted] ok") },
        RedactionCase { "percent-encoded credentials of another scheme", s(u"u=FTP%3a%2f%2fuser%3Apw%40host"),
            s(u"u=[proxy link redacted]") },
        RedactionCase { "decoded vmess payload", s(u"{\"v\":\"2\",\"add\":\"1.2.3.4\",\"id\":\"0B7F1C2D-3E4F-4A5B-8C6D-7E8F9A0B1C2D\"}"),
            s(u"{\"v\":\"2\",\"add\":\"1.2.3.4\",\"id\":\"[redacted]\"}") },
        RedactionCase { "private key spellings",
            s(u"private_key=A1 privateKey: \"B 2\" PRIVATE-KEY = C3 \"private_key\":\"D4\""),
            s(u"private_key=[redacted] privateKey: [redacted] PRIVATE-KEY = [redacted] \"private_key\":[redacted]") },
        RedactionCase { "reality and hysteria keys", s(u"pbk=K1&sid=ab12&auth=pw3 auth_str: pw4 sni=a.example"),
            s(u"pbk=[redacted]&sid=[redacted]&auth=[redacted] auth_str: [redacted] sni=a.example") },
        RedactionCase { "JSON-escaped key and value", s(u"{\\\"password\\\":\\\"a b\\\",\\\"n\\\":1}"),
            s(u"{\\\"password\\\":[redacted],\\\"n\\\":1}") },
        RedactionCase { "cookie headers", s(u"Cookie: session=abc; theme=dark\nSet-Cookie: id=1; HttpOnly\nnext"),
            s(u"Cookie: [redacted]\nSet-Cookie: [redacted]\nnext") },
        RedactionCase { "other UUIDs stay readable", s(u"request 0b7f1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d done"),
            s(u"request 0b7f1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d done") }),
    [](const ::testing::TestParamInfo<RedactionCase> &info) {
        std::string name = info.param.name;
        for (char &c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) {
                c = '_';
            }
        }
        return name;
    });

// The rules applied plainly, one expression after another over the whole text. The log skips
// rules and start positions where they cannot match; on any text the result must be the same.
QString redactPlainly(QString text)
{
    const auto caseless = QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption;
    static const QRegularExpression escapes(QStringLiteral(R"(\x1B\[[0-?]*[ -/]*[@-~])"));
    const QString mark = QStringLiteral(R"((?::\/\/|:\\/\\/|%3A%2F%2F))");
    static const QRegularExpression links(
        QStringLiteral(R"((?:ss|ssr|vmess|vless|trojan|hysteria2?|hy2|tuic|socks5?|snell|anytls|mieru|sudoku|masque|)"
                       R"(trusttunnel|ssh|wireguard|wg))")
            + mark + QStringLiteral(R"([^\s"<>]+|https?://[^\s/?#@"<>]+@[^\s"<>]+)")
            + QStringLiteral(R"(|[a-z][a-z0-9+.-]*)") + mark + QStringLiteral(R"([^\s/?#@"<>]+(?:@|%40)[^\s"<>]+)")
            + QStringLiteral(R"(|[a-z][a-z0-9+.-]*)") + mark
            + QStringLiteral(R"([a-z0-9][a-z0-9+/=_-]{15,}(?![a-z0-9+/=_.:@-])[^\s"<>]*)"),
        caseless);
    static const QRegularExpression userInfo(QStringLiteral(R"((https?://)[^\s/@]+@)"), caseless);
    static const QRegularExpression credentials(QStringLiteral(R"((?:Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+)"), caseless);
    static const QRegularExpression cookies(QStringLiteral(R"(((?:set-)?cookie[ \t]*:[ \t]*)[^\r\n]+)"), caseless);
    static const QRegularExpression keys(
        QStringLiteral(R"((\\?["']?(?:password|passwd|passphrase|secret|token|(?:access|refresh)[_-]?token|)"
                       R"(api[_-]?key|authorization|private[_-]?key|psk|pre[_-]?shared[_-]?key|uuid|)"
                       R"(auth(?:[_-]?str)?|pbk|sid)\\?["']?\s*[:=]\s*))"
                       R"((?:\\"(?:[^"\\]|\\[^"])*\\"|"[^"]*"|'[^']*'|[^\s&,;]+))"),
        caseless);
    static const QRegularExpression userIds(
        QStringLiteral(R"((id\\?["']?\s*[:=]\s*\\?["']?)[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})"),
        caseless);
    static const QRegularExpression web(QStringLiteral(R"(https?://[^\s"<>]+)"), caseless);

    text.remove(escapes);
    text.replace(links, QStringLiteral("[proxy link redacted]"));
    text.replace(userInfo, QStringLiteral("\\1[redacted]@"));
    text.replace(credentials, QStringLiteral("[credentials redacted]"));
    text.replace(cookies, QStringLiteral("\\1[redacted]"));
    text.replace(keys, QStringLiteral("\\1[redacted]"));
    text.replace(userIds, QStringLiteral("\\1[redacted]"));
    QString result;
    qsizetype done = 0;
    for (const QRegularExpressionMatch &match : web.globalMatch(text)) {
        result += text.mid(done, match.capturedStart() - done);
        const QUrl url(match.captured(), QUrl::StrictMode);
        result += url.isValid() && !url.scheme().isEmpty()
            ? url.scheme() + QStringLiteral("://") + url.host() + QStringLiteral("/[redacted]")
            : QStringLiteral("[URL redacted]");
        done = match.capturedEnd();
    }
    return result + text.mid(done);
}

TEST(Redaction, MatchesThePlainRulesOnMixedText)
{
    const QStringList fragments = { s(u"password"), s(u"passwd"), s(u"token"), s(u"access_token"), s(u"api-key"),
        s(u"apikey"), s(u"uuid"), s(u"Authorization"), s(u"PSK"), s(u"pre-shared-key"), s(u"private-key"),
        s(u"Bearer "), s(u"basic "), s(u":"), s(u"="), s(u" "), s(u"\u00A0"), s(u"\n"), s(u"\""), s(u"'"), s(u"&"),
        s(u","), s(u";"), s(u"https://"), s(u"HTTP://"), s(u"ss://"), s(u"xvless://"), s(u"wg://"), s(u"hysteria2://"),
        s(u"sock"), s(u"user:pw@"), s(u"@"), s(u"/"), s(u"?"), s(u"#"), s(u"example.com"), s(u"[::1]"), s(u"<"),
        s(u">"), s(u"\x1B[31m"), s(u"\x1B["), s(u"\u017F"), s(u"\u212A"), s(u"x"), s(u"42"), s(u"%zz"), s(u":8443"),
        s(u"ab.c-d"), s(u":\\/\\/"), s(u"%3A%2F%2F"), s(u"%40"), s(u"tt"), s(u"ftp"), s(u"QUJDREVGR0hJSktMTU5PUA"),
        s(u"private_key"), s(u"privateKey"), s(u"auth"), s(u"pbk"), s(u"sid"), s(u"\\\""), s(u"Cookie: "),
        s(u"Set-Cookie:"), s(u"0b7f1c2d-3e4f-4a5b-8c6d-7e8f9a0b1c2d"), s(u"0b7f1c2d-"), s(u"\t"), s(u"id"), s(u"\"id\":\"") };
    const QStringList tricky = { s(u"\"token\"=\"a\"ccess_token=y"), s(u"password=token=x&psk=1"),
        s(u"pass: \"a b\" token:'c' uuid = d"), s(u"password\u00A0: x"), s(u"pa\u017F\u017Fword=x"),
        s(u"api\u212Aey=1"), s(u"authorization: Bearer x"), s(u"x\"secret\" : 'unclosed"), s(u"token=\"open a, b") };
    for (const QString &text : tricky) {
        EXPECT_EQ(ConnectionLog::redact(text).toStdString(), redactPlainly(text).toStdString())
            << "input: " << text.toStdString();
    }
    std::mt19937 random(20240601);
    std::uniform_int_distribution<int> count(1, 14);
    std::uniform_int_distribution<qsizetype> pick(0, fragments.size() - 1);
    for (int round = 0; round < 20000; ++round) {
        QString text;
        for (int n = count(random); n > 0; --n) {
            text += fragments[pick(random)];
        }
        ASSERT_EQ(ConnectionLog::redact(text).toStdString(), redactPlainly(text).toStdString())
            << "input: " << text.toStdString();
    }
}

} // namespace
} // namespace vesk
