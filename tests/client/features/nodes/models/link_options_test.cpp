#include "client/core/errors/app_exception.h"
#include "client/features/nodes/models/node_parameter_schema.h"

#include <gtest/gtest.h>

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

// The entry after laying `params` over `entry`, as compact JSON, or the message of the failure.
std::string overlaid(const char *entry, const Json &params)
{
    Json map = Json::parse(entry);
    try {
        NodeParameterSchema::applyLinkOptions(map, params);
    } catch (const FormatError &error) {
        return "error: " + error.message().toStdString();
    }
    return map.dump();
}

constexpr const char *kTrojan = R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","udp":true})";

TEST(LinkOptionsTest, DecodesEachOptionByItsField)
{
    EXPECT_EQ(overlaid(kTrojan, { { "udp", "1" } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","udp":true})");
    EXPECT_EQ(
        overlaid(kTrojan, { { "udp", "" } }), R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw"})");
    EXPECT_EQ(overlaid(kTrojan, { { "udp", "maybe" } }), "error: Boolean / 布尔值");
    EXPECT_EQ(overlaid(kTrojan, { { "alpn", "h2,http/1.1" }, { "ws-opts.headers.Host", "cdn" } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","udp":true,"ws-opts":{"headers":{"Host":"cdn"}},"alpn":["h2","http/1.1"]})");
    // A secret keeps its spaces; an empty required value fails.
    EXPECT_EQ(overlaid(kTrojan, { { "password", " pw " } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":" pw ","udp":true})");
    EXPECT_EQ(overlaid(kTrojan, { { "password", "" } }), "error: Required / 必填");
    // Basic fields and other spellings are not options.
    EXPECT_EQ(overlaid(kTrojan, { { "name", "x" }, { "server", "x" }, { "port", "9" }, { "UDP", "0" } }),
        std::string(kTrojan));
    // Values of a vmess object may be JSON lists; nulls read as the empty text.
    EXPECT_EQ(overlaid(kTrojan, { { "alpn", Json::array({ "h2", "h3" }) }, { "udp", nullptr } }),
        R"({"name":"n","type":"trojan","server":"h","port":1,"password":"pw","alpn":["h2","h3"]})");
}

TEST(LinkOptionsTest, ProtocolSpecificValues)
{
    EXPECT_EQ(overlaid(R"({"name":"n","type":"wireguard","server":"h","port":1})", { { "reserved", "0,0,0" } }),
        R"({"name":"n","type":"wireguard","server":"h","port":1,"reserved":[0,0,0]})");
    const char *vmess = R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})";
    EXPECT_EQ(overlaid(vmess, { { "tls", "tls" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})");
    EXPECT_EQ(overlaid(vmess, { { "tls", "" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})");
    EXPECT_EQ(overlaid(vmess, { { "tls", true } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})");
    // Other texts read as the vmess reader reads them: a boolean word stands, anything else is no TLS.
    EXPECT_EQ(
        overlaid(vmess, { { "tls", "none" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})");
    EXPECT_EQ(overlaid(R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})", { { "tls", "TLS" } }),
        R"({"name":"n","type":"vmess","server":"h","port":1,"tls":false})");
    EXPECT_EQ(overlaid(vmess, { { "tls", "on" } }), R"({"name":"n","type":"vmess","server":"h","port":1,"tls":true})");
    EXPECT_EQ(overlaid(vmess, { { "tls", 5 } }), "error: Boolean / 布尔值");
    EXPECT_EQ(
        overlaid(R"({"name":"n","type":"vless","server":"h","port":1,"encryption":"x"})", { { "encryption", "none" } }),
        R"({"name":"n","type":"vless","server":"h","port":1,"encryption":""})");
    // reality-opts makes a vless entry a Reality one, whose public key is a 32-byte key.
    EXPECT_EQ(overlaid(R"({"name":"n","type":"vless","server":"h","port":1,"reality-opts":{}})",
                  { { "reality-opts.public-key", "AQID" } }),
        "error: Invalid key32 / 格式无效");
}

TEST(LinkOptionsTest, ChoicesMatchWithoutRegardToCase)
{
    const char *mieru = R"({"name":"n","type":"mieru","server":"h","port":1,"transport":"UDP"})";
    EXPECT_EQ(overlaid(mieru, { { "transport", "udp" } }), mieru);
    EXPECT_EQ(overlaid(mieru, { { "multiplexing", "multiplexing_low" } }),
        R"({"name":"n","type":"mieru","server":"h","port":1,"transport":"UDP","multiplexing":"MULTIPLEXING_LOW"})");
    EXPECT_EQ(overlaid(mieru, { { "transport", "quic" } }), "error: Select a supported value / 请选择支持的值");
}

TEST(LinkOptionsTest, ShadowsocksPluginString)
{
    const char *ss = R"({"name":"n","type":"ss","server":"h","port":1})";
    EXPECT_EQ(overlaid(ss, { { "plugin", "obfs-local;obfs=http;obfs-host=a" } }),
        R"({"name":"n","type":"ss","server":"h","port":1,"plugin":"obfs","plugin-opts":{"mode":"http","host":"a"}})");
    EXPECT_EQ(overlaid(ss, { { "plugin", "obfs-local;obfs=http;obfs-host=a" }, { "plugin-opts.host", "b" } }),
        R"({"name":"n","type":"ss","server":"h","port":1,"plugin":"obfs","plugin-opts":{"mode":"http","host":"b"}})");
    EXPECT_EQ(overlaid(ss, { { "plugin", "v2ray-plugin;tls;mode=websocket;mode=http" } }),
        R"({"name":"n","type":"ss","server":"h","port":1,"plugin":"v2ray-plugin","plugin-opts":{"mode":"websocket","tls":true}})");
    EXPECT_EQ(overlaid(ss, { { "plugin", "v2ray-plugin;mux=4" } }), "error: Boolean / 布尔值");
    EXPECT_EQ(overlaid(ss, { { "plugin", "obfs-local" } }), "error: Select a supported value / 请选择支持的值");
}

TEST(LinkOptionsTest, CleanUps)
{
    EXPECT_EQ(overlaid(R"({"name":"n","type":"tuic","server":"h","port":1,"uuid":"u","password":"p","udp":true})",
                  { { "token", "tk" } }),
        R"({"name":"n","type":"tuic","server":"h","port":1,"udp":true,"token":"tk"})");
    EXPECT_EQ(overlaid(R"({"name":"n","type":"mieru","server":"h","port":2999,"transport":"TCP"})",
                  { { "port-range", "2090-2099" } }),
        R"({"name":"n","type":"mieru","server":"h","transport":"TCP","port-range":"2090-2099"})");
    EXPECT_EQ(overlaid(R"({"name":"n","type":"mieru","server":"h","port":2999})", { { "port-range", "2090" } }),
        "error: Invalid port-range / 格式无效");
}

TEST(LinkOptionsTest, ParametersAreNotChanged)
{
    const Json params = { { "plugin", "obfs-local;obfs=tls" } };
    Json entry = Json::parse(R"({"name":"n","type":"ss","server":"h","port":1})");
    NodeParameterSchema::applyLinkOptions(entry, params);
    EXPECT_EQ(params.dump(), R"({"plugin":"obfs-local;obfs=tls"})");
}

} // namespace
} // namespace vesk
