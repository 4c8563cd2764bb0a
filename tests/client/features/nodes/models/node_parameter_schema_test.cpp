/*
 * Checks the form schema for proxy node parameters: the fields each tested protocol lists, how
 * form text turns into typed JSON and back, and how values are read and written in an entry by
 * dotted path. Most tests fetch a field by key with fieldOf, run its decode and compare either the
 * dumped JSON or the exact message of the FormatError. The round-trip test instead walks the
 * fields of allNodeProtocols with values from samples. The tests near the end cover the Base64
 * helpers beneath the key fields, and the size of the country table.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/base64_text.h"
#include "client/features/nodes/models/country_table.h"
#include "client/features/nodes/models/node_parameter_schema.h"
#include "client/shared/uri.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// Keeps the order and any duplicates of the schema's list, so a comparison with the result checks
// the order of the form as well as its content.
QStringList keys(NodeProtocol protocol)
{
    QStringList list;
    for (const auto &field : NodeParameterSchema::fields(protocol)) {
        list << field.key;
    }
    return list;
}

// The reference goes out to the caller, so the list behind it must outlive this call. A list
// returned by value and bound here would leave the caller with a dangling reference.
const NodeParameterField &fieldOf(NodeProtocol protocol, const QString &key)
{
    const auto &list = NodeParameterSchema::sharedFields(protocol);
    const auto it = std::find_if(list.begin(), list.end(), [&](const auto &field) { return field.key == key; });
    if (it == list.end()) {
        // A missing key ends the test with the key as the message, instead of dereferencing end().
        throw std::out_of_range(key.toStdString());
    }
    return *it;
}

// The message of the FormatError a decode throws, or "" when it succeeds.
QString decodeError(const NodeParameterField &field, const QString &text)
{
    // Only FormatError is caught. Any other exception leaves the helper and fails the calling
    // test.
    try {
        field.decode(text);
        return {};
    } catch (const FormatError &error) {
        return error.message();
    }
}

// The result for an empty optional has no quotes, so it differs from a JSON string: the text none
// would dump as "none" with its quotes. A FormatError passes through to the test.
std::string decoded(const NodeParameterField &field, const QString &text)
{
    const auto value = field.decode(text);
    return value ? value->dump() : std::string("none");
}

TEST(NodeParameterSchemaTest, RealityFieldList)
{
    // The options of all networks are in the list at once, whichever network is selected. Hiding
    // those of the other networks is left to visible(), as the Visibility test shows for
    // ws-opts.path.
    const QStringList transport { u"ws-opts.path"_s, u"ws-opts.headers.Host"_s, u"ws-opts.max-early-data"_s,
        u"ws-opts.early-data-header-name"_s, u"ws-opts.v2ray-http-upgrade"_s, u"ws-opts.v2ray-http-upgrade-fast-open"_s,
        u"mkcp-opts.mtu"_s, u"mkcp-opts.tti"_s, u"mkcp-opts.uplink-capacity"_s, u"mkcp-opts.downlink-capacity"_s,
        u"mkcp-opts.write-buffer"_s, u"mkcp-opts.read-buffer"_s, u"mkcp-opts.congestion"_s, u"mkcp-opts.seed"_s,
        u"mkcp-opts.header"_s, u"grpc-opts.grpc-user-agent"_s, u"grpc-opts.ping-interval"_s,
        u"grpc-opts.max-connections"_s, u"grpc-opts.min-streams"_s, u"grpc-opts.max-streams"_s,
        u"grpc-opts.grpc-service-name"_s, u"http-opts.path"_s, u"http-opts.method"_s, u"http-opts.headers.Host"_s,
        u"h2-opts.path"_s, u"h2-opts.host"_s, u"xhttp-opts.path"_s, u"xhttp-opts.host"_s, u"xhttp-opts.mode"_s };
    const QStringList expected = QStringList { u"name"_s, u"server"_s, u"port"_s, u"uuid"_s, u"flow"_s, u"encryption"_s,
        u"udp"_s, u"network"_s }
        + transport
        + QStringList { u"packet-encoding"_s, u"tls"_s, u"servername"_s, u"skip-cert-verify"_s, u"name-cert-verify"_s,
              u"fingerprint"_s, u"alpn"_s, u"client-fingerprint"_s, u"reality-opts.public-key"_s,
              u"reality-opts.short-id"_s, u"ip-version"_s, u"tfo"_s, u"mptcp"_s };
    EXPECT_EQ(keys(NodeProtocol::vlessReality), expected);
    // Initial texts belong to the protocol and not to the key alone: client-fingerprint starts as
    // chrome for Reality but empty for Vision, and tls starts on here but off for vmess.
    EXPECT_EQ(fieldOf(NodeProtocol::vlessReality, u"tls"_s).initial, u"true"_s);
    EXPECT_EQ(fieldOf(NodeProtocol::vlessReality, u"client-fingerprint"_s).initial, u"chrome"_s);
    EXPECT_EQ(fieldOf(NodeProtocol::vlessVision, u"client-fingerprint"_s).initial, QString());
    EXPECT_EQ(fieldOf(NodeProtocol::vmess, u"tls"_s).initial, u"false"_s);
    EXPECT_EQ(fieldOf(NodeProtocol::trojan, u"network"_s).options, (QStringList { u"tcp"_s, u"ws"_s, u"grpc"_s }));
    // Only the number of vmess networks is pinned, while the trojan options above are compared by
    // text and order.
    EXPECT_EQ(fieldOf(NodeProtocol::vmess, u"network"_s).options.size(), 7);
}

TEST(NodeParameterSchemaTest, FieldListsPerProtocol)
{
    // A node of unknown protocol still gets a form, with the basic connection fields, rather than
    // an empty list.
    EXPECT_EQ(keys(NodeProtocol::unknown),
        (QStringList { u"name"_s, u"server"_s, u"port"_s, u"udp"_s, u"ip-version"_s, u"tfo"_s, u"mptcp"_s }));
    EXPECT_EQ(fieldOf(NodeProtocol::unknown, u"port"_s).initial, u"443"_s);
    EXPECT_EQ(keys(NodeProtocol::ssh),
        (QStringList { u"name"_s, u"server"_s, u"port"_s, u"username"_s, u"password"_s, u"private-key"_s,
            u"private-key-passphrase"_s, u"host-key"_s, u"host-key-algorithms"_s, u"ip-version"_s, u"tfo"_s,
            u"mptcp"_s }));
    // Keys may follow mptcp here, so it does not mark the end of a list. The dotted
    // ip-stack.congestion-controller and the plain congestion-controller are two separate fields.
    EXPECT_EQ(keys(NodeProtocol::masque),
        (QStringList { u"name"_s, u"server"_s, u"port"_s, u"private-key"_s, u"public-key"_s, u"ip"_s, u"ipv6"_s,
            u"mtu"_s, u"remote-dns-resolve"_s, u"dns"_s, u"ip-stack.mode"_s, u"ip-stack.congestion-controller"_s,
            u"network"_s, u"uri"_s, u"handshake-timeout"_s, u"udp"_s, u"sni"_s, u"skip-cert-verify"_s,
            u"name-cert-verify"_s, u"ip-version"_s, u"tfo"_s, u"mptcp"_s, u"bbr-profile"_s, u"cwnd"_s,
            u"congestion-controller"_s }));
    EXPECT_EQ(keys(NodeProtocol::http),
        (QStringList { u"name"_s, u"server"_s, u"port"_s, u"username"_s, u"password"_s, u"headers"_s, u"tls"_s,
            u"sni"_s, u"skip-cert-verify"_s, u"name-cert-verify"_s, u"fingerprint"_s, u"ip-version"_s, u"tfo"_s,
            u"mptcp"_s }));

    const auto &mieruPort = fieldOf(NodeProtocol::mieru, u"port"_s);
    EXPECT_EQ(mieruPort.initial, u"2999"_s);
    EXPECT_TRUE(mieruPort.required);
    EXPECT_EQ(fieldOf(NodeProtocol::mieru, u"udp"_s).initial, u"false"_s);
    EXPECT_TRUE(fieldOf(NodeProtocol::mieru, u"password"_s).required);
    // Whether a field is required also depends on the protocol: a username may be left out for
    // socks5 but not for ssh.
    EXPECT_FALSE(fieldOf(NodeProtocol::socks5, u"username"_s).required);
    EXPECT_TRUE(fieldOf(NodeProtocol::ssh, u"username"_s).required);
    EXPECT_EQ(fieldOf(NodeProtocol::wireGuard, u"allowed-ips"_s).hint, u"h2,http/1.1"_s);
    // The same key has a different check per protocol. "AQID", which is three bytes, passes base64
    // but fails key32, as the FormatChecks rows show.
    EXPECT_EQ(fieldOf(NodeProtocol::masque, u"private-key"_s).format, u"base64"_s);
    EXPECT_EQ(fieldOf(NodeProtocol::wireGuard, u"private-key"_s).format, u"key32"_s);

    // The condition is plain data on the field: a key and the list of texts that satisfy it, here
    // just "4".
    const auto &token = fieldOf(NodeProtocol::tuic, u"token"_s);
    EXPECT_EQ(token.when, u"_tuic-version"_s);
    EXPECT_EQ(token.whenValues, QStringList { u"4"_s });
}

TEST(NodeParameterSchemaTest, ProtocolsPortsAndLabels)
{
    const auto protocols = NodeParameterSchema::protocols();
    // An ASSERT, because front() and back() below are undefined on an empty list. The number has
    // to change together with the set of protocols.
    ASSERT_EQ(protocols.size(), 18u);
    EXPECT_EQ(protocols.front(), NodeProtocol::vlessVision);
    EXPECT_EQ(protocols.back(), NodeProtocol::wireGuard);
    // The unknown protocol has a field list, yet it is not among the protocols returned here.
    EXPECT_EQ(std::count(protocols.begin(), protocols.end(), NodeProtocol::unknown), 0);
    EXPECT_EQ(NodeParameterSchema::port(NodeProtocol::http), 8080);
    EXPECT_EQ(NodeParameterSchema::port(NodeProtocol::wireGuard), 51820);
    EXPECT_EQ(NodeParameterSchema::port(NodeProtocol::tuic), 443);
    EXPECT_EQ(NodeParameterSchema::label(NodeProtocol::vlessVision), u"VLESS / TLS / Vision"_s);
    EXPECT_EQ(NodeParameterSchema::label(NodeProtocol::trustTunnel), u"TrustTunnel"_s);
    EXPECT_EQ(nodeFieldTypeText(NodeFieldType::headers), u"NodeFieldType.headers"_s);
}

TEST(NodeParameterSchemaTest, ListsAreIndependentCopies)
{
    auto first = NodeParameterSchema::fields(NodeProtocol::trojan);
    const auto second = NodeParameterSchema::fields(NodeProtocol::trojan);
    // One change touches a member of an element and the next the length of the list, so shared
    // elements and a shared list would both show up below.
    first.front().key = u"changed"_s;
    first.pop_back();
    EXPECT_EQ(second.front().key, u"name"_s);
    // The list is fetched again after the changes, which would reveal a change that had leaked
    // into the schema's own data.
    EXPECT_EQ(NodeParameterSchema::fields(NodeProtocol::trojan), second);
}

TEST(NodeParameterSchemaTest, DecodesByType)
{
    const auto &port = fieldOf(NodeProtocol::trojan, u"port"_s);
    // Blanks around a number are dropped before it is read.
    EXPECT_EQ(decoded(port, u" 443 "_s), "443");
    // Hexadecimal is accepted too: 0x1BB is 256 + 11 * 16 + 11 = 443.
    EXPECT_EQ(decoded(port, u"0x1BB"_s), "443");
    // 0 and 65536 lie just outside the two bounds, and the message quotes the bounds of the field.
    // Empty text is reported as a missing required value, not as a bad number.
    EXPECT_EQ(decodeError(port, u"0"_s), u"Integer / 整数 1–65535"_s);
    EXPECT_EQ(decodeError(port, u"65536"_s), u"Integer / 整数 1–65535"_s);
    EXPECT_EQ(decodeError(port, u""_s), u"Required / 必填"_s);
    // The upper bound named here is the same 2147483647 that samples() takes for a field without a
    // max.
    EXPECT_EQ(decodeError(fieldOf(NodeProtocol::vmess, u"alterId"_s), u"-1"_s), u"Integer / 整数 0–2147483647"_s);

    const auto &udp = fieldOf(NodeProtocol::trojan, u"udp"_s);
    EXPECT_EQ(decoded(udp, u"on"_s), "true");
    // More words than "true" count as true, "tls" among them. Case matters, though: "True" is an
    // error and is not quietly read as false.
    EXPECT_EQ(decoded(udp, u"tls"_s), "true");
    EXPECT_EQ(decoded(udp, u"off"_s), "false");
    EXPECT_EQ(decodeError(udp, u"True"_s), u"Boolean / 布尔值"_s);

    const auto &flow = fieldOf(NodeProtocol::vlessVision, u"flow"_s);
    // An empty choice decodes to no value at all, not to an empty JSON string. samples() skips
    // empty options for this reason.
    EXPECT_EQ(decoded(flow, u""_s), "none");
    EXPECT_EQ(decodeError(flow, u"xtls-rprx-direct"_s), u"Select a supported value / 请选择支持的值"_s);

    const auto &password = fieldOf(NodeProtocol::trojan, u"password"_s);
    // A password keeps its blanks, inner and outer, since they may be part of the secret. For the
    // name below, text made of blanks counts as missing.
    EXPECT_EQ(decoded(password, u"  p w  "_s), "\"  p w  \"");
    EXPECT_EQ(decodeError(fieldOf(NodeProtocol::trojan, u"name"_s), u"  "_s), u"Required / 必填"_s);

    const auto &reserved = fieldOf(NodeProtocol::wireGuard, u"reserved"_s);
    EXPECT_EQ(decoded(reserved, u"0, 0 ,0"_s), "[0,0,0]");
    // The four texts cover too few numbers, a number above 255, a part that is no number, and too
    // many numbers. All share one message.
    for (const auto &bad : { u"1,2"_s, u"1,2,256"_s, u"1,2,x"_s, u"1,2,3,4"_s }) {
        EXPECT_EQ(decodeError(reserved, bad), u"Three bytes, 0–255 / 三个 0–255 整数"_s) << bad.toStdString();
    }

    const auto &alpn = fieldOf(NodeProtocol::trojan, u"alpn"_s);
    // Items may be separated by line breaks or commas, are trimmed, and are dropped when empty:
    // "h2", "" and "h3" leave two items.
    EXPECT_EQ(decoded(alpn, u"h2\n\nh3"_s), R"(["h2","h3"])");
    EXPECT_EQ(decoded(alpn, u" h2 , http/1.1 "_s), R"(["h2","http/1.1"])");
    // Text of nothing but separators gives an empty array, which is a value, unlike the "none" of
    // the empty flow above.
    EXPECT_EQ(decoded(alpn, u", ,,"_s), "[]");
    EXPECT_EQ(decodeError(fieldOf(NodeProtocol::wireGuard, u"allowed-ips"_s), u"10.0.0.0/8,10.0.0.1"_s),
        u"Invalid cidr / 格式无效"_s);
}

TEST(NodeParameterSchemaTest, DecodesHeaders)
{
    const auto &headers = fieldOf(NodeProtocol::http, u"headers"_s);
    // The carriage return of a Windows line end is removed and blank lines are skipped, but the
    // blank after "=" stays part of the value.
    EXPECT_EQ(decoded(headers, u"Host=a\r\n\nUser-Agent= b"_s), R"({"Host":"a","User-Agent":" b"})");
    // Names are compared with their case, so Host and host are two headers. Only an exact repeat,
    // as in the last check, is a duplicate.
    EXPECT_EQ(decoded(headers, u"Host=a\nhost=b"_s), R"({"Host":"a","host":"b"})");
    EXPECT_EQ(decoded(headers, u"X-Empty="_s), R"({"X-Empty":""})");
    const QString perLine = u"One Header=value per line / 每行填写 Header=value"_s;
    // The refused lines have, in turn, an empty name, a name with a blank and no "=" at all. An
    // empty value, as in "X-Empty=", is allowed.
    EXPECT_EQ(decodeError(headers, u"=a"_s), perLine);
    EXPECT_EQ(decodeError(headers, u"Bad Name=a"_s), perLine);
    EXPECT_EQ(decodeError(headers, u"NoValue"_s), perLine);
    EXPECT_EQ(decodeError(headers, u"Host=a\nHost=b"_s), u"Duplicate header / 请求头重复"_s);
}

TEST(NodeParameterSchemaTest, KeysAreReencoded)
{
    // 32 bytes of 0xFB: "+/v7…" in standard base64, "-_v7…" in base64url.
    const std::string bytes(32, '\xFB');
    const QString standard = QString::fromStdString(encodeBase64(bytes));
    const QString urlSafe = QString::fromStdString(encodeBase64(bytes, true));
    // The stored form does not depend on the alphabet typed: WireGuard keys come out in padded
    // standard base64, Reality public keys in base64url without padding. For 32 bytes that is 44
    // characters against 43.
    EXPECT_EQ(
        decoded(fieldOf(NodeProtocol::wireGuard, u"private-key"_s), urlSafe), "\"" + standard.toStdString() + "\"");
    EXPECT_EQ(decoded(fieldOf(NodeProtocol::vlessReality, u"reality-opts.public-key"_s), standard),
        "\"" + urlSafe.toStdString() + "\"");
    // Keys of 31, 32 and 33 bytes all have 44 characters in padded base64, so only the decoded
    // length can tell them apart.
    const QString shortKey = QString::fromStdString(encodeBase64(std::string(31, 'a')));
    const QString longKey = QString::fromStdString(encodeBase64(std::string(33, 'a')));
    for (const auto &bad : { shortKey, longKey }) {
        EXPECT_EQ(decodeError(fieldOf(NodeProtocol::wireGuard, u"public-key"_s), bad), u"Invalid key32 / 格式无效"_s);
    }
}

TEST(NodeParameterSchemaTest, FormatChecks)
{
    struct Case {
        const char *format;
        const char *text;
        bool valid;
    };
    // The rows below hold bare pointers into this string and key32, so both must stay alive and
    // unchanged until the loop ends. This one has 32 pairs with colons; samples() uses the form
    // without them.
    const std::string fingerprint
        = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
    const std::string key32 = encodeBase64(std::string(32, '\x01'));
    // Less obvious rows: "%41QID" is percent-decoded to "AQID", three bytes, and so is no key32,
    // while "-_8%3D" becomes the valid "-_8=". "A" holds six bits, less than a byte, and "AQ=" has
    // only half of its padding. Prefix lengths stop at 32 for IPv4 and 128 for IPv6. Ranges must
    // not run backwards. The accepted tables have eight letters: two x, two p and four v;
    // "xppvvvvv" has the length but one x too few.
    for (const auto &c : std::initializer_list<Case> {
             { "server", "a.example", true },
             { "server", "2001:db8::1", true },
             { "server", "a b", false },
             { "server", "a/b", false },
             { "server", "u@h", false },
             { "server", "h#x", false },
             { "uuid", "b831381d-6324-4d53-AD4F-8cda48b30811", true },
             { "uuid", "b831381d63244d53ad4f8cda48b30811", false },
             { "uuid", "b831381d-6324-4d53-ad4f-8cda48b3081", false },
             { "key32", key32.c_str(), true },
             { "key32", "AQID", false },
             { "key32", "%41QID", false },
             { "base64", "AQID", true },
             { "base64", "AQ", true },
             { "base64", "A", false },
             { "base64", "AQ=", false },
             { "base64", "AQ ID", false },
             { "base64", "-_8%3D", true },
             { "short-id", "0123456789abcdef", true },
             { "short-id", "ABC", false },
             { "short-id", "0123456789abcdef01", false },
             { "short-id", "zz", false },
             { "fingerprint", fingerprint.c_str(), true },
             { "fingerprint", "abcd", false },
             { "ipv4", "10.0.0.2/32", true },
             { "ipv4", "10.0.0.2", true },
             { "ipv4", "10.0.0.2/33", false },
             { "ipv4", "fd00::2", false },
             { "ipv4", "10.0.0.2/32/1", false },
             { "ipv6", "fd00::2/128", true },
             { "ipv6", "fd00::2/129", false },
             { "ipv6", "10.0.0.2", false },
             { "cidr", "0.0.0.0/0", true },
             { "cidr", "::/0", true },
             { "cidr", "10.0.0.1", false },
             { "cidr", "::1/129", false },
             { "ports", "443,8443-8453", true },
             { "ports", "443, 8443 - 8453", true },
             { "ports", "443,,80", false },
             { "ports", "9000-8000", false },
             { "ports", "65536", false },
             { "ports", "0", false },
             { "port-range", " 2090-2099 ", true },
             { "port-range", "2090", false },
             { "port-range", "2099-2090", false },
             { "range", "20-30", true },
             { "range", "100000", true },
             { "range", "0", false },
             { "range", "30-20", false },
             { "bandwidth", "100", true },
             { "bandwidth", "100 Mbps", true },
             { "bandwidth", "1.5gbps", true },
             { "bandwidth", "10 KBps", true },
             { "bandwidth", "100 mb", false },
             { "bandwidth", "fast", false },
             { "bandwidth", "1.", false },
             { "table", "xpxvvpvv", true },
             { "table", "xxppvvvv", true },
             { "table", "xppvvvvv", false },
             { "table", "xxppvvv", false },
             { "unknown-check", "anything", true },
         }) {
        // Only the format is set, since the check is called directly and not through decode. As
        // the last row shows, a format name that has no check accepts any text, so a misspelt name
        // switches the check off without an error.
        NodeParameterField field;
        field.format = QString::fromUtf8(c.format);
        const QString text = QString::fromUtf8(c.text);
        if (c.valid) {
            EXPECT_NO_THROW(field.validateFormat(text)) << c.format << " " << c.text;
        } else {
            try {
                field.validateFormat(text);
                // Reached only when nothing was thrown. It records the failure without stopping,
                // so the remaining rows still run. A plain EXPECT_THROW would not let the message
                // be compared.
                ADD_FAILURE() << c.format << " accepted " << c.text;
            } catch (const FormatError &error) {
                EXPECT_EQ(error.message(), u"Invalid "_s + field.format + u" / 格式无效"_s);
            }
        }
    }
}

// A valid typed value of a field, for round trips.
std::vector<Json> samples(const NodeParameterField &field)
{
    const QString &format = field.format;
    switch (field.type) {
    case NodeFieldType::integer:
        // The two ends of the range are the values most likely to be lost in a round trip.
        return { Json(field.min), Json(field.max.value_or(2147483647)) };
    case NodeFieldType::boolean:
        return { Json(true), Json(false) };
    case NodeFieldType::choice: {
        std::vector<Json> values;
        for (const auto &option : field.options) {
            // Empty text decodes to no value, so an empty option could not come back as a value
            // and would fail the round trip.
            if (!option.isEmpty()) {
                values.push_back(toUtf8(option));
            }
        }
        return values;
    }
    case NodeFieldType::bytes:
        return { Json::array({ 1, 2, 255 }) };
    case NodeFieldType::headers:
        // The leading blank in the second value makes the round trip fail if encode or decode
        // trims header values.
        return { Json::object({ { "Host", "a.example" }, { "X-Note", " spaced" } }) };
    case NodeFieldType::strings:
        // The items of a list must pass the format of their field, so formats that refuse "h2"
        // need samples of their own.
        if (format == u"cidr") {
            return { Json::array({ "0.0.0.0/0", "::/0" }) };
        }
        if (format == u"table") {
            return { Json::array({ "xpxvvpvv", "vvppxxvv" }) };
        }
        return { Json::array({ "h2", "http/1.1" }) };
    // Text is handled after the switch, where the sample depends on the format.
    case NodeFieldType::text:
        break;
    }
    // Reality keys decode to base64url and other keys to the standard alphabet, so the sample must
    // already be in the form decode returns. Bytes of 0xFB encode differently in the two
    // alphabets, which makes a mix-up visible.
    const std::string key32 = encodeBase64(std::string(32, '\xFB'), field.key.startsWith(u"reality-opts."));
    const std::map<QString, std::string> byFormat { { u"server"_s, "a.example" },
        { u"uuid"_s, "b831381d-6324-4d53-ad4f-8cda48b30811" }, { u"key32"_s, key32 }, { u"base64"_s, "AQID" },
        { u"short-id"_s, "6ba85179" }, { u"fingerprint"_s, std::string(64, 'a') }, { u"ipv4"_s, "10.0.0.2/32" },
        { u"ipv6"_s, "fd00::2/128" }, { u"ports"_s, "443,8443-8453" }, { u"port-range"_s, "2090-2099" },
        { u"range"_s, "20-30" }, { u"bandwidth"_s, "100 Mbps" }, { u"table"_s, "xpxvvpvv" } };
    const auto it = byFormat.find(format);
    // A format without an entry gets free text. A new format that refuses "some value" needs an
    // entry in the map above.
    return { Json(it != byFormat.end() ? it->second : std::string("some value")) };
}

TEST(NodeParameterSchemaTest, EveryFieldRoundTripsItsValues)
{
    for (const auto protocol : allNodeProtocols()) {
        for (const auto &field : NodeParameterSchema::fields(protocol)) {
            for (const auto &value : samples(field)) {
                // Names the protocol, field and value in a failure, which the three nested loops
                // would otherwise hide.
                SCOPED_TRACE(
                    nodeProtocolKey(protocol).toStdString() + " " + field.key.toStdString() + " " + value.dump());
                const QString text = field.encode(value);
                const auto back = field.decode(text);
                // An ASSERT, because the next line dereferences the optional.
                ASSERT_TRUE(back);
                EXPECT_EQ(*back, value);
            }
            // No value is shown as empty text, the reverse of an optional field decoding empty
            // text to no value.
            EXPECT_EQ(field.encode(std::nullopt), QString());
            // The initial text of a field, when it has one, is a valid form text.
            if (!field.initial.isEmpty()) {
                EXPECT_NO_THROW(field.decode(field.initial)) << field.key.toStdString();
            }
        }
    }
}

TEST(NodeParameterSchemaTest, Visibility)
{
    const auto &obfsPassword = fieldOf(NodeProtocol::hysteria2, u"obfs-password"_s);
    // The field shows only while obfs has a suitable text. An empty text and a missing key both
    // hide it, whereas obfs itself has no such condition and shows even for an empty form.
    EXPECT_TRUE(obfsPassword.visible({ { u"obfs"_s, u"gecko"_s } }));
    EXPECT_FALSE(obfsPassword.visible({ { u"obfs"_s, u""_s } }));
    EXPECT_FALSE(obfsPassword.visible({}));
    EXPECT_TRUE(fieldOf(NodeProtocol::hysteria2, u"obfs"_s).visible({}));
    EXPECT_FALSE(fieldOf(NodeProtocol::vmess, u"ws-opts.path"_s).visible({ { u"network"_s, u"grpc"_s } }));
}

TEST(NodeParameterSchemaTest, DottedPaths)
{
    Json entry = Json::parse(R"({"name":"n","ws-opts":"text"})");
    // The path runs into a string where it needs a map. Reading then gives no value and does not
    // throw.
    EXPECT_FALSE(NodeParameterSchema::read(entry, u"ws-opts.headers.Host"_s));
    EXPECT_EQ(NodeParameterSchema::read(entry, u"name"_s), Json("n"));

    // Writing replaces the text in the way with a map and creates the missing headers map below
    // it.
    NodeParameterSchema::write(entry, u"ws-opts.headers.Host"_s, Json("h"));
    EXPECT_EQ(entry.dump(), R"({"name":"n","ws-opts":{"headers":{"Host":"h"}}})");
    EXPECT_EQ(NodeParameterSchema::read(entry, u"ws-opts.headers.Host"_s), Json("h"));

    // Removing a value leaves the (possibly empty) maps on the way.
    Json plain = Json::parse(R"({"name":"n"})");
    NodeParameterSchema::write(plain, u"ws-opts.path"_s, std::nullopt);
    EXPECT_EQ(plain.dump(), R"({"name":"n","ws-opts":{}})");

    // Another holder of the same inner map keeps its version.
    const Json holder = entry;
    NodeParameterSchema::write(entry, u"ws-opts.headers.Host"_s, Json("changed"));
    EXPECT_EQ(holder["ws-opts"]["headers"]["Host"], "h");
    NodeParameterSchema::write(entry, u"name"_s, Json("m"));
    EXPECT_EQ(entry.begin().key(), "name"); // a present key keeps its place
}

TEST(NodeParameterSchemaTest, Base64Forms)
{
    // Bytes FB FF are sixteen one-bits but for one zero, cut into the six-bit values 62, 63 and
    // 60: "-", "_" and "8" here, "+", "/" and "8" in the standard alphabet.
    EXPECT_EQ(decodeLenientBase64(u"-_8"_s), QByteArray("\xFB\xFF"));
    EXPECT_EQ(decodeLenientBase64(u"+/8="_s), QByteArray("\xFB\xFF"));
    // Lenient does not cover too much padding: three characters need one "=", not two. A lone "A"
    // cannot hold a byte.
    EXPECT_FALSE(decodeLenientBase64(u"+/8=="_s));
    EXPECT_FALSE(decodeLenientBase64(u"A"_s));
    // The link rule completes a partial padding; the form rule does not.
    EXPECT_EQ(decodeBase64("YQ=", Base64Padding::completed), "a");
    EXPECT_FALSE(decodeBase64("YQ=", Base64Padding::exactOrMissing));
    // Completion only adds padding that is missing. "YQ===" has one "=" more than its group can
    // take, and in "Y=Q=" one stands before a letter, so both fail.
    EXPECT_FALSE(decodeBase64("YQ===", Base64Padding::completed));
    EXPECT_FALSE(decodeBase64("Y=Q=", Base64Padding::completed));
    EXPECT_EQ(encodeBase64("ab"), "YWI=");
    // The url-safe form also leaves out the padding, where the standard form would be "+/8=".
    EXPECT_EQ(encodeBase64("\xFB\xFF", true), "-_8");
    // The text is as long as its characters and padding, for every length of the last group.
    EXPECT_EQ(encodeBase64(""), "");
    EXPECT_EQ(encodeBase64("a"), "YQ==");
    EXPECT_EQ(encodeBase64("a", true), "YQ");
    EXPECT_EQ(encodeBase64("abc", true), "YWJj");
}

// Every byte value comes back through either alphabet, and a character of neither fails wherever it stands: a
// character above 255 whose low byte is a letter of the alphabet ("Ł" is 0x141) is no letter of it.
TEST(NodeParameterSchemaTest, Base64ReadsEveryCharacterOfItsAlphabetsAndNoOther)
{
    std::string bytes;
    // The counter is an int because a one-byte type would wrap from 255 to 0 and never end the
    // loop.
    for (int value = 0; value < 256; ++value) {
        bytes.push_back(char(value));
    }
    for (const bool urlSafe : { false, true }) {
        const std::string text = encodeBase64(bytes, urlSafe);
        EXPECT_EQ(decodeBase64(text, Base64Padding::completed), bytes);
        // The 16-bit overload must agree with the 8-bit one on the same text.
        EXPECT_EQ(decodeBase64(QString::fromStdString(text).toStdU16String(), Base64Padding::completed), bytes);
    }
    const std::u16string good = u"QUJDREVGR0g=";
    EXPECT_EQ(decodeBase64(good, Base64Padding::completed), "ABCDEFGH");
    // Stops before the closing "=", so each of the eleven letters is replaced in turn.
    for (std::size_t i = 0; i + 1 < good.size(); ++i) {
        // Cut to their low byte, U+012B would pass for "+" and U+FF41 for "A". 0xC1 is "A" with
        // the top bit set, which a table index masked to seven bits would mistake for the letter.
        for (const char16_t bad : { u'\u0141', u'\u012B', u'\uFF41', u'\u00C1', u'*', u' ' }) {
            std::u16string text = good;
            text[i] = bad;
            EXPECT_FALSE(decodeBase64(text, Base64Padding::completed)) << i << " " << int(bad);
            // Wider characters are left out because the copy to char would turn them into the very
            // letter they imitate: 0x141 would become "A" and decode.
            if (bad < 0x100) {
                std::string narrow(text.begin(), text.end());
                EXPECT_FALSE(decodeBase64(narrow, Base64Padding::completed)) << i << " " << int(bad);
            }
        }
    }
}

// A subscription body of megabytes is decoded and checked in parts at once. Whatever the number of parts, a
// character of several bytes, a bad byte, an "=" or the padding at a part's edge gives what the decoding of the
// whole text gives. A small text in up to eight parts has an edge every few bytes.
TEST(NodeParameterSchemaTest, Base64DecodedInPartsReadsAsTheWhole)
{
    // Characters of one, two, three and four bytes, eleven bytes in all. As eleven is no multiple
    // of three, each repeat starts at another place in a Base64 group.
    const std::string characters = "ab\xC3\xA9\xE9\xA6\x99\xF0\x9F\x98\x80";
    std::vector<QByteArray> bodies;
    for (const std::size_t length : { 40u, 41u, 42u }) { // no padding, "==", "="
        std::string bytes;
        while (bytes.size() < length) {
            bytes += characters;
        }
        // The cut and the final 'z' give the exact length. With 41 the cut falls between two
        // characters and the text stays valid UTF-8. With 40 and 42 it falls inside one, so those
        // bodies must be refused by both ways of decoding.
        bytes.resize(length - 1);
        bytes += 'z';
        // 40 bytes leave one over a multiple of three and end in "==", 41 leave two and end in
        // "=", and 42 need no padding. Each is also tried with the padding left out, which the
        // completed rule accepts.
        bodies.push_back(QByteArray::fromStdString(bytes).toBase64());
        bodies.push_back(QByteArray::fromStdString(bytes).toBase64(QByteArray::OmitTrailingEquals));
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            for (const char bad : { '\x80', '\xC3' }) { // a byte that continues none, one that is not continued
                std::string broken = bytes;
                // Not each replacement breaks the text: 0x80 in place of the second byte of C3 A9
                // still makes a character. The expected result is therefore worked out per body
                // and not assumed to be a failure.
                broken[i] = bad;
                bodies.push_back(QByteArray::fromStdString(broken).toBase64());
            }
        }
        const QByteArray text = QByteArray::fromStdString(bytes).toBase64();
        for (qsizetype i = 0; i < text.size(); ++i) {
            // Works on a copy, since replace changes the array it is called on.
            bodies.push_back(QByteArray(text).replace(i, 1, "="));
        }
    }
    for (const QByteArray &body : bodies) {
        const QString text = QString::fromLatin1(body);
        // A view without a copy, so text must live as long as it is used.
        const std::u16string_view characters16(QStringView(text).utf16(), std::size_t(text.size()));
        auto whole = decodeBase64(characters16, Base64Padding::completed);
        // Plain decoding accepts any bytes, while decoding in pieces also demands UTF-8. The same
        // check is added here to compare like with like.
        if (whole && !isValidUtf8(*whole)) {
            whole.reset();
        }
        for (const std::size_t pieces : { 1u, 2u, 3u, 5u, 8u }) {
            SCOPED_TRACE(body.toStdString() + " in " + std::to_string(pieces));
            const auto parts = decodeBase64Utf8InPieces(characters16, pieces);
            // Both sides must first agree on whether there is a result at all. An ASSERT, because
            // the text of a missing result is read below.
            ASSERT_EQ(parts.has_value(), whole.has_value());
            if (whole) {
                EXPECT_EQ(parts->text(), *whole);
            }
        }
    }
}

TEST(NodeParameterSchemaTest, CountryTableIsComplete)
{
    // Pins only the number of rows, so adding or removing a country means changing it here as
    // well.
    EXPECT_EQ(detail::kCountryRowCount, 252u);
}

} // namespace
} // namespace vesk
