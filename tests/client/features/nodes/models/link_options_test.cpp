/*
 * Checks how the options of a node link are laid over a parsed node entry, and which choice values
 * an entry may hold. Small helpers turn each result into text, either the changed entry as JSON or
 * the message of the FormatError, so that success and refusal are compared alike. Entries are
 * compared whole, which makes key order, JSON types and untouched fields count too. One table has
 * no expected texts of its own and instead holds the overlay against the field's own decoding;
 * another checks choiceProblem, which reads an entry without any options.
 */
#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/node_parameter_schema.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// The entry after laying `params` over `entry`, as compact JSON, or the message of the failure.
std::string overlaid(const char *entry, const Json &params)
{
    // Parsed anew on each call, because applyLinkOptions changes the entry in place and one case
    // must not affect the next.
    Json map = Json::parse(entry);
    try {
        NodeParameterSchema::applyLinkOptions(map, params);
    } catch (const FormatError &error) {
        // On a failure only the message is returned, so these tests say nothing about the state of
        // an entry whose overlay was refused.
        return "error: " + error.message().toStdString();
    }
    // Compact JSON without spaces, so the expected strings must be written without them too.
    return map.dump();
}

// Written in the same compact form and key order that dump gives, so the text can also stand as
// the expected result when nothing changes.
constexpr const char *kTrojan = R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","udp":true})";

TEST(LinkOptionsTest, DecodesEachOptionByItsField)
{
    EXPECT_EQ(overlaid(kTrojan, { { "udp", "1" } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","udp":true})");
    // An empty text for this optional switch removes its key; it does not write false.
    EXPECT_EQ(
        overlaid(kTrojan, { { "udp", "" } }), R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw"})");
    // A refusal names the option first and then gives the field's own message in two languages.
    EXPECT_EQ(overlaid(kTrojan, { { "udp", "maybe" } }), "error: udp: Boolean / 布尔值");
    // The comma-separated text becomes a list, and the dotted key creates the nested objects it
    // needs. The new keys do not follow the order of the options: ws-opts lands before alpn.
    EXPECT_EQ(overlaid(kTrojan, { { "alpn", "h2,http/1.1" }, { "ws-opts.headers.Host", "cdn" } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","udp":true,"ws-opts":{"headers":{"Host":"cdn"}},"alpn":["h2","http/1.1"]})");
    // A secret keeps its spaces; an empty required value fails.
    EXPECT_EQ(overlaid(kTrojan, { { "password", " pw " } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":" pw ","udp":true})");
    // Unlike udp above, the password may not be removed by an empty text.
    EXPECT_EQ(overlaid(kTrojan, { { "password", "" } }), "error: password: Required / 必填");
    // Basic fields and other spellings are not options.
    EXPECT_EQ(overlaid(kTrojan, { { "name", "x" }, { "server", "x" }, { "port", "9" }, { "UDP", "0" } }),
        std::string(kTrojan));
    // Values of a vmess object may be JSON lists; nulls read as the empty text.
    EXPECT_EQ(overlaid(kTrojan, { { "alpn", Json::array({ "h2", "h3" }) }, { "udp", nullptr } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","alpn":["h2","h3"]})");
}

TEST(LinkOptionsTest, ProtocolSpecificValues)
{
    // Here the comma-separated text becomes a list of numbers, not of strings as with alpn.
    EXPECT_EQ(overlaid(R"({"name":"n","type":"wireguard","server":"h","port":1})", { { "reserved", "0,0,0" } }),
        R"({"name":"n","type":"wireguard","server":"h","port":1,"reserved":[0,0,0]})");
    const char *vmess = R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})";
    // For vmess the word "tls" itself switches TLS on, although it is not a boolean word.
    EXPECT_EQ(overlaid(vmess, { { "tls", "tls" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})");
    // An empty text writes false and keeps the key, where the trojan udp switch would lose it.
    EXPECT_EQ(overlaid(vmess, { { "tls", "" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})");
    EXPECT_EQ(overlaid(vmess, { { "tls", true } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})");
    // Other texts read as the vmess reader reads them: a boolean word stands, anything else is no TLS.
    EXPECT_EQ(
        overlaid(vmess, { { "tls", "none" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})");
    // The entry starts with true, so the result shows that "TLS" in capitals is not taken for
    // "tls" and actively switches TLS off.
    EXPECT_EQ(overlaid(R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})", { { "tls", "TLS" } }),
        R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})");
    EXPECT_EQ(overlaid(vmess, { { "tls", "on" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})");
    // The lenient reading of unknown words does not extend to a number, which is refused.
    EXPECT_EQ(overlaid(vmess, { { "tls", 5 } }), "error: tls: Boolean / 布尔值");
    // "none" is stored as the empty text; the key stays and the old "x" is replaced.
    EXPECT_EQ(
        overlaid(R"({"name":"n","type":"vless","server":"h","port":1,"encryption":"x"})", { { "encryption", "none" } }),
        R"({"name":"n","type":"vless","server":"h","port":1,"encryption":""})");
    // reality-opts makes a vless entry a Reality one, whose public key is a 32-byte key.
    EXPECT_EQ(overlaid(R"({"name":"n","type":"vless","server":"h","port":1,"reality-opts":{}})",
                  { { "reality-opts.public-key", "AQID" } }),
        "error: reality-opts.public-key: Invalid key32 / 格式无效");
}

TEST(LinkOptionsTest, ChoicesMatchWithoutRegardToCase)
{
    const char *mieru = R"({"name":"n","type":"mieru","server":"h","port":1,"transport":"UDP"})";
    // The match is stored in the schema's spelling, so "udp" becomes "UDP" and the entry equals
    // its starting text.
    EXPECT_EQ(overlaid(mieru, { { "transport", "udp" } }), mieru);
    EXPECT_EQ(overlaid(mieru, { { "multiplexing", "multiplexing_low" } }),
        R"({"name":"n","type":"mieru","server":"h","port":1,"transport":"UDP","multiplexing":"MULTIPLEXING_LOW"})");
    // Ignoring case does not widen the set: a value outside it is refused, not skipped.
    EXPECT_EQ(overlaid(mieru, { { "transport", "quic" } }), "error: transport: Select a supported value / 请选择支持的值");
}

TEST(LinkOptionsTest, ShadowsocksPluginString)
{
    // The entry has no plugin at first, so everything under plugin and plugin-opts in the results
    // comes from the options.
    const char *ss = R"({"name":"n","type":"ss","server":"h","port":1})";
    // The part before the first semicolon names the plugin and the rest are its settings.
    // obfs-local is stored as obfs, obfs=http becomes mode, and obfs-host=a becomes host.
    EXPECT_EQ(overlaid(ss, { { "plugin", "obfs-local;obfs=http;obfs-host=a" } }),
        R"({"name":"n","type":"ss","server":"h","port":1,"plugin":"obfs","plugin-opts":{"mode":"http","host":"a"}})");
    // An option given by its own key wins over the same setting inside the plugin string, so host
    // is b and not a.
    EXPECT_EQ(overlaid(ss, { { "plugin", "obfs-local;obfs=http;obfs-host=a" }, { "plugin-opts.host", "b" } }),
        R"({"name":"n","type":"ss","server":"h","port":1,"plugin":"obfs","plugin-opts":{"mode":"http","host":"b"}})");
    // A setting without a value, like tls, counts as true. Of the two modes the first one stands,
    // so http is dropped.
    EXPECT_EQ(overlaid(ss, { { "plugin", "v2ray-plugin;tls;mode=websocket;mode=http" } }),
        R"({"name":"n","type":"ss","server":"h","port":1,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true}})");
    // The error names the nested option that the setting was turned into, not the plugin string it
    // came from.
    EXPECT_EQ(overlaid(ss, { { "plugin", "v2ray-plugin;mux=4" } }), "error: plugin-opts.mux: Boolean / 布尔值");
    // The plugin name with no settings behind it is refused.
    EXPECT_EQ(overlaid(ss, { { "plugin", "obfs-local" } }), "error: plugin: Select a supported value / 请选择支持的值");
}

TEST(LinkOptionsTest, CleanUps)
{
    // A token replaces the other way to log in: uuid and password both leave the entry, while udp
    // stays.
    EXPECT_EQ(overlaid(R"({"name":"n","type":"tuic","server":"h","port":1,"uuid":"u","password":"p","udp":true})",
                  { { "token", "tk" } }),
        R"({"name":"n","type":"tuic","server":"h","port":1,"udp":true,"token":"tk"})");
    // A port range takes the place of the single port, so port 2999 is removed.
    EXPECT_EQ(overlaid(R"({"name":"n","type":"mieru","server":"h","port":2999,"transport":"TCP"})",
                  { { "port-range", "2090-2099" } }),
        R"({"name":"n","type":"mieru","server":"h","transport":"TCP","port-range":"2090-2099"})");
    // A lone number is not accepted as a range, even though it would be a valid port.
    EXPECT_EQ(overlaid(R"({"name":"n","type":"mieru","server":"h","port":2999})", { { "port-range", "2090" } }),
        "error: port-range: Invalid port-range / 格式无效");
}

// The entry as the field's own decoding of `text` would leave it, or the message of its failure: what laying the
// parameter over the entry must give, however the overlay reads the text.
std::string decodedByField(const char *entry, NodeProtocol protocol, const std::string &key, const std::string &text)
{
    const auto &fields = NodeParameterSchema::sharedFields(protocol);
    // Looks the field up by its full dotted key, such as ws-opts.headers.Host.
    const auto field = std::find_if(
        fields.begin(), fields.end(), [&](const auto &candidate) { return candidate.key.toStdString() == key; });
    // The overlay helper can only return JSON or a text that starts with "error: ", so a mistyped
    // key in the table fails its row and cannot match by chance.
    if (field == fields.end()) {
        return "no field " + key;
    }
    Json map = Json::parse(entry);
    try {
        // Decoding and writing are done step by step here, without applyLinkOptions, which gives
        // the comparison a second route to the same result.
        NodeParameterSchema::write(map, std::string_view(key), field->decode(QString::fromStdString(text)));
    } catch (const FormatError &error) {
        // A link's value is refused naming its option.
        return "error: " + key + ": " + error.message().toStdString();
    }
    return map.dump();
}

TEST(LinkOptionsTest, EveryTextDecodesAsItsFieldDecodesIt)
{
    // The protocol beside each entry selects the fields to look in and has to fit that entry: the
    // vless entry with reality-opts goes with vlessReality, the one without it with vlessVision.
    constexpr const char *hysteria2 = R"({"name":"n","type":"hysteria2","server":"h","port":1,"password":"p"})";
    constexpr const char *tuic = R"({"name":"n","type":"tuic","server":"h","port":1})";
    constexpr const char *vless = R"({"name":"n","type":"vless","server":"h","port":1,"uuid":"u"})";
    constexpr const char *reality = R"({"name":"n","type":"vless","server":"h","port":1,"reality-opts":{}})";
    constexpr const char *wireGuard = R"({"name":"n","type":"wireguard","server":"h","port":1,"public-key":"k"})";
    // Shared by a wireguard row and a reality row, so the same text is tried on the key fields of
    // two protocols.
    const std::string key = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
    // Accepted and refused texts stand side by side without a mark. A row passes when both routes
    // give the same entry or fail with the same message, so a new row needs no expected value, but
    // it also does not say which of the two happened.
    const struct {
        const char *entry;
        NodeProtocol protocol;
        std::string key;
        std::string text;
    } rows[] = {
        { hysteria2, NodeProtocol::hysteria2, "up", "100 Mbps" },
        { hysteria2, NodeProtocol::hysteria2, "up", " 1.5gbps " },
        { hysteria2, NodeProtocol::hysteria2, "up", "100" },
        { hysteria2, NodeProtocol::hysteria2, "up", "100\tKBps" },
        { hysteria2, NodeProtocol::hysteria2, "up", "1." },
        { hysteria2, NodeProtocol::hysteria2, "up", "1.5" },
        { hysteria2, NodeProtocol::hysteria2, "up", "Mbps" },
        { hysteria2, NodeProtocol::hysteria2, "up", "100 Mbit" },
        { hysteria2, NodeProtocol::hysteria2, "up", "100 MMbps" },
        { hysteria2, NodeProtocol::hysteria2, "up", "１00" },
        { hysteria2, NodeProtocol::hysteria2, "sni", " a.example " },
        { hysteria2, NodeProtocol::hysteria2, "sni", "" },
        { hysteria2, NodeProtocol::hysteria2, "obfs-password", " o p " },
        { hysteria2, NodeProtocol::hysteria2, "obfs", "gecko" },
        { hysteria2, NodeProtocol::hysteria2, "handshake-timeout", " 30 " },
        { hysteria2, NodeProtocol::hysteria2, "handshake-timeout", "0x1e" },
        { hysteria2, NodeProtocol::hysteria2, "handshake-timeout", "-1" },
        { hysteria2, NodeProtocol::hysteria2, "handshake-timeout", "2147483648" },
        { hysteria2, NodeProtocol::hysteria2, "alpn", " h3, ,h2\n" },
        { hysteria2, NodeProtocol::hysteria2, "alpn", "," },
        { hysteria2, NodeProtocol::hysteria2, "tfo", "yes" },
        { hysteria2, NodeProtocol::hysteria2, "tfo", "On" },
        { tuic, NodeProtocol::tuic, "uuid", "b831381d-6324-4d53-ad4f-8cda48b30811" },
        { tuic, NodeProtocol::tuic, "uuid", "B831381D-6324-4D53-AD4F-8CDA48B30811" },
        { tuic, NodeProtocol::tuic, "uuid", "b831381d63244d53ad4f8cda48b30811" },
        { tuic, NodeProtocol::tuic, "udp-over-stream-version", "3" },
        { vless, NodeProtocol::vlessVision, "flow", "xtls-rprx-vision" },
        { vless, NodeProtocol::vlessVision, "encryption", " none " },
        { vless, NodeProtocol::vlessVision, "ws-opts.headers.Host", "cdn.example" },
        { wireGuard, NodeProtocol::wireGuard, "public-key", key },
        { wireGuard, NodeProtocol::wireGuard, "public-key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA" },
        { wireGuard, NodeProtocol::wireGuard, "public-key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyB=" },
        { wireGuard, NodeProtocol::wireGuard, "public-key", "%41QIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=" },
        { wireGuard, NodeProtocol::wireGuard, "public-key", "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHw==" },
        { wireGuard, NodeProtocol::wireGuard, "ip", "10.0.0.2/32" },
        { reality, NodeProtocol::vlessReality, "reality-opts.public-key", key },
    };
    for (const auto &row : rows) {
        // The overlay gets the text as a one-option object, while the other side gets key and text
        // separately. The failure message shows the pair, since many rows share an entry.
        EXPECT_EQ(
            overlaid(row.entry, { { row.key, row.text } }), decodedByField(row.entry, row.protocol, row.key, row.text))
            << row.key << " = " << row.text;
    }
}

TEST(LinkOptionsTest, OnlyExactOptionKeysAreLaidOver)
{
    // Keys of each length that differ from an option's key in one byte: at the start, the middle or the end.
    for (const char *key : { "uxp", "udq", "alpm", "Alpn", "sNi", "servernamf", "xervername", "ws-opts.mXx-early-data",
             "ws-opts.max-early-datA", "Ws-opts.max-early-data", "ws-opts.early-data-header-nAme" }) {
        // The entry comes back unchanged and without an error, so an unknown key is passed over
        // silently. Had "Alpn" been taken for alpn, for example, a list would appear in the
        // result.
        EXPECT_EQ(overlaid(R"({"name":"n","type":"vmess","server":"h","port":1})", { { key, "7" } }),
            R"({"name":"n","type":"vmess","server":"h","port":1})")
            << key;
    }
}

// Why the entry holds a choice value the app does not offer, or "" when it holds none.
std::string choiceProblemOf(const char *entry)
{
    // Having no problem and having an empty message give the same text here, which lets the table
    // use "" for an accepted entry.
    return NodeParameterSchema::choiceProblem(Json::parse(entry)).value_or(QString()).toStdString();
}

TEST(LinkOptionsTest, ChoicesAreCheckedAsTheFormReadsThem)
{
    const std::string network = "network: Select a supported value / 请选择支持的值";
    // Dependencies are read more strictly than the choices themselves. " kcp" passes as a network
    // because it is trimmed, yet the bogus header under it goes unchecked, since only the exact
    // text kcp turns that check on. Likewise, the plugin mode is checked under obfs but not under
    // restls.
    const struct {
        const char *entry;
        std::string problem;
    } rows[] = {
        { R"({"type":"vless","network":"ws"})", "" },
        // The form trims any white space, and compares texts with their case.
        { R"({"type":"vless","network":" ws\t"})", "" },
        { R"({"type":"vless","network":"\u00a0ws\u3000"})", "" },
        { R"({"type":"vless","network":"WS"})", network },
        { R"({"type":"vless","network":"w\u00a0s"})", network },
        { R"({"type":"vless","network":"w\u0000s"})", network },
        // Values that are no texts read as the form shows them.
        { R"({"type":"vless","network":5})", network },
        { R"({"type":"vless","network":["ws"]})", "" },
        { R"({"type":"vless","network":null,"flow":null})", "" },
        // HTTP upgrade is WebSocket with the upgrade switch on.
        { R"({"type":"vless","network":"httpupgrade"})", "" },
        // A choice is checked only where it applies, by the exact text of the one it depends on.
        { R"({"type":"vless","network":"tcp","mkcp-opts":{"header":"bogus"}})", "" },
        { R"({"type":"vless","network":"kcp","mkcp-opts":{"header":"bogus"}})",
            "mkcp-opts.header: Select a supported value / 请选择支持的值" },
        { R"({"type":"vless","network":" kcp","mkcp-opts":{"header":"bogus"}})", "" },
        { R"({"type":"vless","network":"kcp","mkcp-opts":"srtp"})", "" },
        { R"({"type":"ss","cipher":"rc4-md5","plugin":"obfs","plugin-opts":{"mode":"bogus"}})",
            "plugin-opts.mode: Select a supported value / 请选择支持的值" },
        { R"({"type":"ss","cipher":"rc4-md5","plugin":"restls","plugin-opts":{"mode":"bogus"}})", "" },
        // The first refused choice in the form's order is named.
        { R"({"type":"ss","plugin":"bogus","cipher":"bogus"})", "cipher: Select a supported value / 请选择支持的值" },
        { R"({"type":"vless","reality-opts":{},"client-fingerprint":"chrome ","flow":""})", "" },
        { R"({"type":"vless","reality-opts":{},"client-fingerprint":"Chrome"})",
            "client-fingerprint: Select a supported value / 请选择支持的值" },
    };
    for (const auto &row : rows) {
        // The entry is printed on failure, as many rows expect the same message and would look
        // alike.
        EXPECT_EQ(choiceProblemOf(row.entry), row.problem) << row.entry;
    }
}

TEST(LinkOptionsTest, ParametersAreNotChanged)
{
    // The plugin string is the option that gets split into several settings, so the test shows
    // that this splitting leaves the caller's object alone.
    const Json params = { { "plugin", "obfs-local;obfs=tls" } };
    Json entry = Json::parse(R"({"name":"n","type":"ss","server":"h","port":1})");
    // Only the entry is meant to change; the same options can therefore be laid over another entry
    // afterwards.
    NodeParameterSchema::applyLinkOptions(entry, params);
    EXPECT_EQ(params.dump(), R"({"plugin":"obfs-local;obfs=tls"})");
}

} // namespace
} // namespace vesk
