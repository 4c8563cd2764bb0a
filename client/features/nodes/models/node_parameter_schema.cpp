/*
 * Defines the ordered list of parameter fields each protocol offers, and reads or writes values
 * along dotted keys in a JSON map. buildFields() starts with name, server and port, adds
 * credentials and the protocol's own block, then the transport, TLS and general options that fit
 * the protocol. The lists are built together on first use and kept for the rest of the run;
 * sharedFields() lends them and fields() copies them. Builders such as text() and choice() turn
 * option structs into fields and hold no state. A key should occur once per list, because a form
 * keeps one text per key.
 */
#include "client/features/nodes/models/node_parameter_schema.h"

#include <array>

// The field builders take designated initializers that name only the options differing from their
// defaults, the way named parameters read; GCC reports every option left out.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif

using namespace Qt::StringLiterals;

namespace vesk {
namespace {

using P = NodeProtocol;
using Schema = NodeParameterSchema;
using Fields = std::vector<NodeParameterField>;

bool isOneOf(NodeProtocol protocol, std::initializer_list<NodeProtocol> set)
{
    for (const auto member : set) {
        if (member == protocol) {
            return true;
        }
    }
    return false;
}

// Every list begins with these three fields, that of unknown included. Their keys have no dot, so
// they sit at the top level of the map.
void addHead(Fields &list, NodeProtocol protocol)
{
    NodeParameterField name;
    name.key = u"name"_s;
    name.type = NodeFieldType::text;
    name.required = true;
    name.section = u"basic"_s;
    list.push_back(name);

    NodeParameterField server;
    server.key = u"server"_s;
    server.type = NodeFieldType::text;
    server.required = true;
    server.section = u"basic"_s;
    server.format = u"server"_s;
    list.push_back(server);

    NodeParameterField port;
    port.key = u"port"_s;
    port.type = NodeFieldType::integer;
    // integer() leaves required false, so this field is filled in member by member.
    port.required = true;
    port.section = u"basic"_s;
    // The start value depends on the protocol: 22 for ssh, for example, and 443 where port() has
    // no case.
    port.initial = QString::number(Schema::port(protocol));
    port.min = 1;
    port.max = 65535;
    list.push_back(port);
}

// Version 4 uses a token, version 5 a UUID and a password, and the version choice decides which of
// them apply. All three are required, yet decode() does not look at `when`: a caller has to test
// visible() first, or the empty token of a version 5 node throws.
void addTuic(Fields &list)
{
    // The underscore marks a form-only key: it steers the three credential fields below and is no
    // option of the proxy entry.
    const QString version = u"_tuic-version"_s;
    list.push_back(Schema::choice(version, { u"4"_s, u"5"_s }, { .initial = u"5"_s }));
    list.push_back(
        Schema::text(u"uuid"_s, { .format = u"uuid"_s, .required = true, .when = version, .whenValues = { u"5"_s } }));
    list.push_back(
        Schema::text(u"password"_s, { .required = true, .secret = true, .when = version, .whenValues = { u"5"_s } }));
    list.push_back(
        Schema::text(u"token"_s, { .required = true, .secret = true, .when = version, .whenValues = { u"4"_s } }));
    // The empty first entry means not set. decode() returns none for an empty text before it
    // consults the option list.
    list.push_back(Schema::choice(u"congestion-controller"_s, { QString(), u"cubic"_s, u"new_reno"_s, u"bbr"_s }));
    list.push_back(Schema::choice(u"udp-relay-mode"_s, { QString(), u"native"_s, u"quic"_s }));
    list.push_back(Schema::boolean(u"reduce-rtt"_s));
    list.push_back(Schema::boolean(u"disable-sni"_s));
    list.push_back(Schema::boolean(u"fast-open"_s));
    list.push_back(Schema::integer(u"heartbeat-interval"_s, { .hint = u"ms"_s }));
    list.push_back(Schema::integer(u"request-timeout"_s, { .hint = u"ms"_s }));
    list.push_back(Schema::integer(u"max-udp-relay-packet-size"_s));
    list.push_back(Schema::integer(u"max-open-streams"_s));
    list.push_back(Schema::boolean(u"udp-over-stream"_s));
    // Designators have to follow the declaration order of the options struct, which is why max is
    // written before min here and in later calls.
    list.push_back(Schema::integer(u"udp-over-stream-version"_s, { .max = 2, .min = 1 }));
}

void addHysteria2(Fields &list)
{
    list.push_back(Schema::text(u"up"_s, { .format = u"bandwidth"_s, .hint = u"100 Mbps"_s }));
    list.push_back(Schema::text(u"down"_s, { .format = u"bandwidth"_s, .hint = u"100 Mbps"_s }));
    // Takes single ports and ranges mixed, unlike the port-range field of mieru, which insists on
    // one pair.
    list.push_back(Schema::text(u"ports"_s, { .format = u"ports"_s, .hint = u"443,8443-8453"_s }));
    // Either one positive number or a rising pair: "30" and "20-30" pass, "0" and "30-20" do not.
    list.push_back(Schema::text(u"hop-interval"_s, { .format = u"range"_s, .hint = u"30 / 20-30 (s)"_s }));
    list.push_back(Schema::choice(u"obfs"_s, { QString(), u"salamander"_s, u"gecko"_s }));
    list.push_back(Schema::text(
        u"obfs-password"_s, { .secret = true, .when = u"obfs"_s, .whenValues = { u"salamander"_s, u"gecko"_s } }));
    list.push_back(Schema::integer(u"obfs-min-packet-size"_s));
    list.push_back(Schema::integer(u"obfs-max-packet-size"_s));
    list.push_back(Schema::integer(u"handshake-timeout"_s, { .hint = u"s"_s }));
    list.push_back(Schema::integer(u"udp-mtu"_s));
}

// Each plugin-opts field depends on the plugin choice, and the three name lists say which plugins
// share an option. A dotted key nests, so plugin-opts.host ends as host inside a plugin-opts
// object.
void addShadowsocks(Fields &list)
{
    // The list has no empty entry, but choice() leaves required false, so an emptied cipher still
    // decodes to none. It is the initial text that gives a new node its cipher.
    list.push_back(Schema::choice(u"cipher"_s,
        { u"aes-128-gcm"_s, u"aes-192-gcm"_s, u"aes-256-gcm"_s, u"chacha20-ietf-poly1305"_s,
            u"xchacha20-ietf-poly1305"_s, u"2022-blake3-aes-128-gcm"_s, u"2022-blake3-aes-256-gcm"_s,
            u"2022-blake3-chacha20-poly1305"_s, u"aes-128-ctr"_s, u"aes-192-ctr"_s, u"aes-256-ctr"_s, u"aes-128-cfb"_s,
            u"aes-192-cfb"_s, u"aes-256-cfb"_s, u"rc4-md5"_s, u"chacha20-ietf"_s, u"xchacha20"_s, u"none"_s },
        { .initial = u"aes-128-gcm"_s }));
    const QString plugin = u"plugin"_s;
    list.push_back(Schema::choice(
        plugin, { QString(), u"obfs"_s, u"v2ray-plugin"_s, u"gost-plugin"_s, u"shadow-tls"_s, u"restls"_s }));
    const QStringList obfsLike { u"obfs"_s, u"v2ray-plugin"_s, u"gost-plugin"_s };
    const QStringList v2rayLike { u"v2ray-plugin"_s, u"gost-plugin"_s };
    const QStringList tlsLike { u"shadow-tls"_s, u"restls"_s };
    list.push_back(Schema::choice(u"plugin-opts.mode"_s, { QString(), u"http"_s, u"tls"_s, u"websocket"_s },
        { .when = plugin, .whenValues = obfsLike }));
    // The two joined lists name all five plugins, so host is hidden only while no plugin is
    // chosen.
    list.push_back(Schema::text(u"plugin-opts.host"_s, { .when = plugin, .whenValues = obfsLike + tlsLike }));
    list.push_back(Schema::text(u"plugin-opts.path"_s, { .when = plugin, .whenValues = v2rayLike }));
    list.push_back(Schema::text(u"plugin-opts.password"_s, { .secret = true, .when = plugin, .whenValues = tlsLike }));
    // Only shadow-tls takes this number, from 1 to 3; restls has the version-hint choice below
    // instead.
    list.push_back(Schema::integer(
        u"plugin-opts.version"_s, { .max = 3, .min = 1, .when = plugin, .whenValues = { u"shadow-tls"_s } }));
    list.push_back(Schema::boolean(u"plugin-opts.tls"_s, { .when = plugin, .whenValues = v2rayLike }));
    list.push_back(Schema::boolean(u"plugin-opts.mux"_s, { .when = plugin, .whenValues = v2rayLike }));
    list.push_back(Schema::choice(u"plugin-opts.version-hint"_s, { QString(), u"tls12"_s, u"tls13"_s },
        { .when = plugin, .whenValues = { u"restls"_s } }));
    list.push_back(Schema::text(
        u"plugin-opts.restls-script"_s, { .multiline = true, .when = plugin, .whenValues = { u"restls"_s } }));
    list.push_back(Schema::boolean(u"udp-over-tcp"_s));
    list.push_back(Schema::integer(u"udp-over-tcp-version"_s, { .max = 2, .min = 1 }));
}

// Cipher, protocol and obfs are independent choices without an empty entry, so each names a start
// value. The two param fields are free text and may stay empty.
void addShadowsocksR(Fields &list)
{
    list.push_back(Schema::choice(u"cipher"_s,
        { u"aes-128-cfb"_s, u"aes-192-cfb"_s, u"aes-256-cfb"_s, u"aes-128-ctr"_s, u"aes-192-ctr"_s, u"aes-256-ctr"_s,
            u"rc4-md5"_s, u"chacha20-ietf"_s, u"none"_s },
        { .initial = u"aes-128-cfb"_s }));
    list.push_back(Schema::choice(u"protocol"_s,
        { u"origin"_s, u"auth_sha1_v4"_s, u"auth_aes128_md5"_s, u"auth_aes128_sha1"_s, u"auth_chain_a"_s,
            u"auth_chain_b"_s },
        { .initial = u"origin"_s }));
    list.push_back(Schema::choice(u"obfs"_s,
        { u"plain"_s, u"http_simple"_s, u"http_post"_s, u"tls1.2_ticket_auth"_s, u"tls1.2_ticket_fastauth"_s },
        { .initial = u"plain"_s }));
    list.push_back(Schema::text(u"protocol-param"_s));
    list.push_back(Schema::text(u"obfs-param"_s));
}

// The obfs-opts mode works like the shadowsocks plugin choice: it opens the password for three
// modes, the user name for jls alone, and the version and ALPN list for shadow-tls alone. The host
// field has no condition and applies in every mode.
void addSnell(Fields &list)
{
    list.push_back(Schema::text(u"psk"_s, { .required = true, .secret = true }));
    list.push_back(Schema::integer(u"version"_s, { .initial = u"4"_s, .max = 5, .min = 1, .section = u"protocol"_s }));
    list.push_back(Schema::boolean(u"reuse"_s));
    const QString mode = u"obfs-opts.mode"_s;
    list.push_back(Schema::choice(mode, { QString(), u"http"_s, u"tls"_s, u"shadow-tls"_s, u"restls"_s, u"jls"_s }));
    list.push_back(Schema::text(u"obfs-opts.host"_s));
    list.push_back(Schema::text(u"obfs-opts.password"_s,
        { .secret = true, .when = mode, .whenValues = { u"shadow-tls"_s, u"restls"_s, u"jls"_s } }));
    list.push_back(Schema::text(u"obfs-opts.username"_s, { .when = mode, .whenValues = { u"jls"_s } }));
    list.push_back(Schema::integer(
        u"obfs-opts.version"_s, { .max = 3, .min = 1, .when = mode, .whenValues = { u"shadow-tls"_s } }));
    list.push_back(Schema::strings(u"obfs-opts.alpn"_s, { .when = mode, .whenValues = { u"shadow-tls"_s } }));
    list.push_back(Schema::choice(u"obfs-opts.version-hint"_s, { QString(), u"tls12"_s, u"tls13"_s },
        { .when = mode, .whenValues = { u"restls"_s } }));
    list.push_back(
        Schema::text(u"obfs-opts.restls-script"_s, { .multiline = true, .when = mode, .whenValues = { u"restls"_s } }));
}

// These times are in seconds while the tuic times are in milliseconds, as the hints say. The
// fields do no conversion, so a number is stored just as it was typed.
void addAnyTls(Fields &list)
{
    list.push_back(Schema::integer(u"idle-session-check-interval"_s, { .hint = u"s"_s }));
    list.push_back(Schema::integer(u"idle-session-timeout"_s, { .hint = u"s"_s }));
    list.push_back(Schema::integer(u"min-idle-session"_s));
    list.push_back(Schema::boolean(u"disable-reuse"_s));
    list.push_back(Schema::text(u"client-metadata"_s, { .section = u"advanced"_s }));
}

void addMieru(Fields &list)
{
    // One pair is needed: "2090-2099" passes, while "2090" alone is refused.
    list.push_back(Schema::text(u"port-range"_s, { .format = u"port-range"_s, .hint = u"2090-2099"_s }));
    list.push_back(Schema::choice(u"transport"_s, { u"TCP"_s, u"UDP"_s }, { .initial = u"TCP"_s }));
    list.push_back(Schema::choice(u"multiplexing"_s,
        { QString(), u"MULTIPLEXING_OFF"_s, u"MULTIPLEXING_LOW"_s, u"MULTIPLEXING_MIDDLE"_s, u"MULTIPLEXING_HIGH"_s }));
    list.push_back(Schema::choice(u"handshake-mode"_s, { QString(), u"HANDSHAKE_STANDARD"_s, u"HANDSHAKE_NO_WAIT"_s }));
    // decode() writes the text again from its decoded bytes, so what is stored may be spelt
    // differently from what was typed.
    list.push_back(Schema::text(u"traffic-pattern"_s, { .format = u"base64"_s, .section = u"advanced"_s }));
}

void addSudoku(Fields &list)
{
    list.push_back(Schema::text(u"key"_s, { .required = true, .secret = true }));
    list.push_back(Schema::choice(u"aead-method"_s, { u"chacha20-poly1305"_s, u"aes-128-gcm"_s, u"none"_s },
        { .initial = u"chacha20-poly1305"_s }));
    list.push_back(Schema::integer(u"padding-min"_s, { .max = 100, .section = u"protocol"_s }));
    list.push_back(Schema::integer(u"padding-max"_s, { .max = 100, .section = u"protocol"_s }));
    list.push_back(Schema::choice(u"table-type"_s,
        { QString(), u"prefer_ascii"_s, u"prefer_entropy"_s, u"up_ascii_down_entropy"_s, u"up_entropy_down_ascii"_s }));
    list.push_back(Schema::text(u"custom-table"_s, { .format = u"table"_s, .section = u"advanced"_s }));
    // The table format is applied to each item here, but to the whole text in the field above. One
    // bad item fails the whole list.
    list.push_back(Schema::strings(u"custom-tables"_s, { .format = u"table"_s }));
    list.push_back(Schema::boolean(u"enable-pure-downlink"_s));
    list.push_back(
        Schema::choice(u"multiplex"_s, { QString(), u"off"_s, u"auto"_s, u"on"_s }, { .section = u"advanced"_s }));
    list.push_back(Schema::boolean(u"httpmask.disable"_s));
    list.push_back(Schema::choice(u"httpmask.mode"_s,
        { QString(), u"legacy"_s, u"stream"_s, u"poll"_s, u"auto"_s, u"ws"_s }, { .section = u"advanced"_s }));
    list.push_back(Schema::boolean(u"httpmask.tls"_s, { .initial = u"true"_s }));
    list.push_back(Schema::text(u"httpmask.host"_s, { .section = u"advanced"_s }));
    list.push_back(Schema::text(u"httpmask.path-root"_s, { .section = u"advanced"_s }));
}

// Shared by wireGuard and masque, whose keys differ in shape. A WireGuard key must be exactly 32
// bytes, while a DER key varies in length, so for masque any Base64 text that decodes to at least
// one byte passes. Another protocol passed in here would get the masque rules.
void addKeyBlock(Fields &list, NodeProtocol protocol)
{
    const bool wireGuard = protocol == P::wireGuard;
    list.push_back(Schema::text(u"private-key"_s,
        { .format = wireGuard ? u"key32"_s : u"base64"_s,
            .hint = wireGuard ? u"Base64 · 32 bytes"_s : u"Base64 ECDSA EC private key (DER)"_s,
            .multiline = true,
            .required = true,
            .secret = true }));
    list.push_back(Schema::text(u"public-key"_s,
        { .format = wireGuard ? u"key32"_s : u"base64"_s,
            .hint = wireGuard ? u"Base64 · 32 bytes"_s : u"Base64 ECDSA public key (PKIX DER)"_s,
            .required = true }));
    // The prefix is optional in both address fields but the family is fixed: an IPv6 address is
    // refused here and an IPv4 address in the field below.
    list.push_back(Schema::text(u"ip"_s, { .format = u"ipv4"_s, .hint = u"10.0.0.2/32"_s }));
    list.push_back(Schema::text(u"ipv6"_s, { .format = u"ipv6"_s, .hint = u"fd00::2/128"_s }));
    list.push_back(Schema::integer(u"mtu"_s, { .max = 65535, .min = 576 }));
    list.push_back(Schema::boolean(u"remote-dns-resolve"_s));
    list.push_back(Schema::strings(u"dns"_s));
    list.push_back(Schema::choice(
        u"ip-stack.mode"_s, { QString(), u"auto"_s, u"mips"_s, u"gvisor"_s }, { .section = u"advanced"_s }));
    list.push_back(Schema::choice(u"ip-stack.congestion-controller"_s,
        { QString(), u"cubic"_s, u"reno"_s, u"bbr"_s, u"bbr3"_s }, { .section = u"advanced"_s }));
}

void addWireGuard(Fields &list)
{
    list.push_back(
        Schema::text(u"pre-shared-key"_s, { .format = u"key32"_s, .secret = true, .section = u"advanced"_s }));
    list.push_back(Schema::strings(u"allowed-ips"_s, { .format = u"cidr"_s, .initial = u"0.0.0.0/0,::/0"_s }));
    // None of the builders below makes a bytes field, so it is filled in by hand. decode() wants
    // exactly three numbers for it: "0,0,0" passes and "0,0" does not.
    NodeParameterField reserved;
    reserved.key = u"reserved"_s;
    reserved.type = NodeFieldType::bytes;
    reserved.hint = u"0,0,0"_s;
    reserved.section = u"advanced"_s;
    list.push_back(reserved);
    list.push_back(Schema::integer(u"persistent-keepalive"_s, { .hint = u"s"_s }));
    list.push_back(Schema::integer(u"workers"_s, { .min = 1 }));
    list.push_back(Schema::integer(u"refresh-server-ip-interval"_s, { .hint = u"s"_s }));
}

void addMasque(Fields &list)
{
    list.push_back(Schema::choice(u"network"_s, { u"quic"_s, u"h2"_s, u"h3-l4proxy"_s }, { .initial = u"quic"_s }));
    list.push_back(Schema::text(u"uri"_s));
    list.push_back(Schema::integer(u"handshake-timeout"_s, { .hint = u"s"_s }));
}

// User name, password, TLS and congestion fields come from the shared blocks of buildFields();
// only what is particular to this protocol stands here.
void addTrustTunnel(Fields &list)
{
    list.push_back(Schema::boolean(u"health-check"_s, { .initial = u"true"_s }));
    list.push_back(Schema::boolean(u"quic"_s));
    list.push_back(Schema::integer(u"max-connections"_s));
    list.push_back(Schema::integer(u"min-streams"_s));
    list.push_back(Schema::integer(u"max-streams"_s));
}

// Password and private key are both optional for ssh, so a node may use either one; only the user
// name is required.
void addSsh(Fields &list)
{
    // Being secret, the text is taken untrimmed, so the closing line break of a pasted key
    // survives.
    list.push_back(Schema::text(u"private-key"_s, { .multiline = true, .secret = true }));
    list.push_back(Schema::text(u"private-key-passphrase"_s, { .secret = true }));
    list.push_back(Schema::strings(u"host-key"_s));
    list.push_back(Schema::strings(u"host-key-algorithms"_s));
}

// The field is multi-line because decodeHeaders() reads one header per line; a comma does not
// separate two headers but becomes part of the value.
void addHttp(Fields &list)
{
    NodeParameterField headers;
    headers.key = u"headers"_s;
    headers.type = NodeFieldType::headers;
    headers.multiline = true;
    headers.hint = u"Header=value"_s;
    headers.section = u"advanced"_s;
    list.push_back(headers);
}

// Offers the networks a protocol may use, then adds the options of every network, each tied to the
// network text. Those option fields are the same for all callers: trojan also receives the xhttp
// and mkcp fields, which stay hidden as long as its network text is one of the three it offers.
void addTransport(Fields &list, NodeProtocol protocol)
{
    QStringList networks { u"tcp"_s, u"ws"_s, u"grpc"_s };
    // trojan keeps the three common networks, vmess adds http, h2 and both kcp names, and the
    // remaining callers, the two vless protocols, get xhttp as well.
    if (protocol == P::vmess) {
        networks << u"http"_s << u"h2"_s << u"mkcp"_s << u"kcp"_s;
    } else if (protocol != P::trojan) {
        networks << u"http"_s << u"h2"_s << u"xhttp"_s << u"mkcp"_s << u"kcp"_s;
    }
    const QString network = u"network"_s;
    list.push_back(Schema::choice(network, networks, { .initial = u"tcp"_s, .section = u"transport"_s }));

    const QStringList ws { u"ws"_s };
    // Both names open the same mkcp-opts fields, so a node can switch between them without losing
    // sight of its settings.
    const QStringList kcp { u"mkcp"_s, u"kcp"_s };
    const QStringList grpc { u"grpc"_s };
    const QStringList http { u"http"_s };
    const QStringList h2 { u"h2"_s };
    const QStringList xhttp { u"xhttp"_s };
    const QString transport = u"transport"_s;
    const QString advanced = u"advanced"_s;

    list.push_back(
        Schema::text(u"ws-opts.path"_s, { .hint = u"/"_s, .section = transport, .when = network, .whenValues = ws }));
    // Three path steps: the text ends as Host inside headers inside ws-opts. The http transport
    // below takes a list of texts for its Host instead.
    list.push_back(
        Schema::text(u"ws-opts.headers.Host"_s, { .section = transport, .when = network, .whenValues = ws }));
    list.push_back(
        Schema::integer(u"ws-opts.max-early-data"_s, { .section = transport, .when = network, .whenValues = ws }));
    list.push_back(
        Schema::text(u"ws-opts.early-data-header-name"_s, { .section = transport, .when = network, .whenValues = ws }));
    list.push_back(Schema::boolean(u"ws-opts.v2ray-http-upgrade"_s, { .when = network, .whenValues = ws }));
    list.push_back(Schema::boolean(u"ws-opts.v2ray-http-upgrade-fast-open"_s, { .when = network, .whenValues = ws }));
    // All six share one upper bound, 4294967295, the largest unsigned 32-bit number.
    for (const auto &key : { u"mkcp-opts.mtu"_s, u"mkcp-opts.tti"_s, u"mkcp-opts.uplink-capacity"_s,
             u"mkcp-opts.downlink-capacity"_s, u"mkcp-opts.write-buffer"_s, u"mkcp-opts.read-buffer"_s }) {
        list.push_back(
            Schema::integer(key, { .max = 4294967295LL, .section = transport, .when = network, .whenValues = kcp }));
    }
    list.push_back(
        Schema::boolean(u"mkcp-opts.congestion"_s, { .section = transport, .when = network, .whenValues = kcp }));
    list.push_back(Schema::text(u"mkcp-opts.seed"_s, { .section = transport, .when = network, .whenValues = kcp }));
    list.push_back(Schema::choice(u"mkcp-opts.header"_s,
        { QString(), u"none"_s, u"srtp"_s, u"utp"_s, u"wechat-video"_s, u"dtls"_s, u"wireguard"_s },
        { .section = transport, .when = network, .whenValues = kcp }));
    list.push_back(
        Schema::text(u"grpc-opts.grpc-user-agent"_s, { .section = advanced, .when = network, .whenValues = grpc }));
    for (const auto &key : { u"grpc-opts.ping-interval"_s, u"grpc-opts.max-connections"_s, u"grpc-opts.min-streams"_s,
             u"grpc-opts.max-streams"_s }) {
        list.push_back(Schema::integer(key, { .when = network, .whenValues = grpc }));
    }
    list.push_back(
        Schema::text(u"grpc-opts.grpc-service-name"_s, { .section = transport, .when = network, .whenValues = grpc }));
    list.push_back(Schema::strings(u"http-opts.path"_s, { .section = transport, .when = network, .whenValues = http }));
    list.push_back(Schema::text(u"http-opts.method"_s, { .section = transport, .when = network, .whenValues = http }));
    list.push_back(
        Schema::strings(u"http-opts.headers.Host"_s, { .section = transport, .when = network, .whenValues = http }));
    list.push_back(Schema::text(u"h2-opts.path"_s, { .section = transport, .when = network, .whenValues = h2 }));
    list.push_back(Schema::strings(u"h2-opts.host"_s, { .section = transport, .when = network, .whenValues = h2 }));
    list.push_back(Schema::text(u"xhttp-opts.path"_s, { .section = transport, .when = network, .whenValues = xhttp }));
    list.push_back(Schema::text(u"xhttp-opts.host"_s, { .section = transport, .when = network, .whenValues = xhttp }));
    list.push_back(
        Schema::choice(u"xhttp-opts.mode"_s, { QString(), u"auto"_s, u"packet-up"_s, u"stream-up"_s, u"stream-one"_s },
            { .section = transport, .when = network, .whenValues = xhttp }));
    // This choice has no `when`, so it applies whichever network is chosen.
    list.push_back(
        Schema::choice(u"packet-encoding"_s, { QString(), u"xudp"_s, u"packetaddr"_s }, { .section = transport }));
}

// Called for eleven protocols, each with its own selection. The server name has two keys,
// servername for vless and vmess and sni for seven others, while socks5 gets neither. Only
// skip-cert-verify and name-cert-verify are added for all of them.
void addTls(Fields &list, NodeProtocol protocol)
{
    const QString tls = u"tls"_s;
    const bool vless = isOneOf(protocol, { P::vlessVision, P::vlessReality });
    // Only these protocols let the form turn TLS on or off; the others, trojan for example, get no
    // switch. It starts on for vless and off for the rest.
    if (isOneOf(protocol, { P::vlessVision, P::vlessReality, P::vmess, P::http, P::socks5 })) {
        list.push_back(Schema::boolean(u"tls"_s, { .initial = vless ? u"true"_s : u"false"_s, .section = tls }));
    }
    if (isOneOf(protocol, { P::vlessVision, P::vlessReality, P::vmess })) {
        list.push_back(Schema::text(u"servername"_s, { .section = tls }));
    }
    if (isOneOf(protocol, { P::trojan, P::hysteria2, P::tuic, P::anyTls, P::http, P::trustTunnel, P::masque })) {
        list.push_back(Schema::text(u"sni"_s, { .section = tls }));
    }
    list.push_back(Schema::boolean(u"skip-cert-verify"_s, { .section = tls }));
    list.push_back(Schema::text(u"name-cert-verify"_s, { .section = tls }));
    if (protocol != P::masque) {
        // A SHA-256 digest in hexadecimal, with or without colons. It has nothing to do with the
        // client-fingerprint choice further down, which takes client names.
        list.push_back(
            Schema::text(u"fingerprint"_s, { .format = u"fingerprint"_s, .hint = u"SHA-256"_s, .section = tls }));
    }
    if (!isOneOf(protocol, { P::http, P::socks5, P::masque })) {
        list.push_back(Schema::strings(u"alpn"_s, { .section = tls }));
    }
    // Only vlessReality starts with a value here, chrome; for the others the choice begins as not
    // set.
    if (isOneOf(protocol, { P::vlessVision, P::vlessReality, P::vmess, P::trojan, P::anyTls, P::trustTunnel })) {
        list.push_back(Schema::choice(u"client-fingerprint"_s,
            { QString(), u"chrome"_s, u"firefox"_s, u"safari"_s, u"ios"_s, u"android"_s, u"edge"_s, u"360"_s, u"qq"_s,
                u"random"_s, u"randomized"_s },
            { .initial = protocol == P::vlessReality ? u"chrome"_s : QString(), .section = tls }));
    }
    // The public key is required and must decode to 32 bytes. Its path begins with
    // "reality-opts.", the prefix decode() looks for when it encodes the key again, so renaming
    // the key would change the stored text. The short id may stay empty.
    if (protocol == P::vlessReality) {
        list.push_back(
            Schema::text(u"reality-opts.public-key"_s, { .format = u"key32"_s, .required = true, .section = tls }));
        list.push_back(Schema::text(u"reality-opts.short-id"_s, { .format = u"short-id"_s, .section = tls }));
    }
}

// The order of the calls is the order of the returned list. It works for unknown as well, whose
// list holds name, server, port, udp, ip-version, tfo and mptcp.
Fields buildFields(NodeProtocol protocol)
{
    Fields list;
    addHead(list, protocol);

    const bool vless = isOneOf(protocol, { P::vlessVision, P::vlessReality });
    if (vless || protocol == P::vmess) {
        list.push_back(Schema::text(u"uuid"_s, { .format = u"uuid"_s, .required = true }));
    }
    if (vless) {
        list.push_back(
            Schema::choice(u"flow"_s, { QString(), u"xtls-rprx-vision"_s }, { .initial = u"xtls-rprx-vision"_s }));
        list.push_back(Schema::text(u"encryption"_s, { .hint = u"none"_s }));
    }
    if (protocol == P::vmess) {
        list.push_back(Schema::boolean(u"global-padding"_s));
        list.push_back(Schema::boolean(u"authenticated-length"_s));
        list.push_back(Schema::integer(u"alterId"_s, { .initial = u"0"_s, .section = u"protocol"_s }));
        list.push_back(Schema::choice(u"cipher"_s,
            { u"auto"_s, u"aes-128-gcm"_s, u"chacha20-poly1305"_s, u"none"_s, u"zero"_s }, { .initial = u"auto"_s }));
    }
    // tuic is not in this set because addTuic() adds a password that depends on the version;
    // naming it here too would put the key in the list twice.
    if (isOneOf(protocol, { P::trojan, P::hysteria2, P::anyTls, P::shadowsocks, P::shadowsocksR })) {
        list.push_back(Schema::text(u"password"_s, { .required = true, .secret = true }));
    }
    if (isOneOf(protocol, { P::http, P::socks5, P::ssh, P::mieru, P::trustTunnel })) {
        // The user name is optional only for http and socks5, the password for ssh as well.
        const bool userRequired = isOneOf(protocol, { P::ssh, P::mieru, P::trustTunnel });
        const bool passwordRequired = isOneOf(protocol, { P::mieru, P::trustTunnel });
        list.push_back(Schema::text(u"username"_s, { .required = userRequired }));
        list.push_back(Schema::text(u"password"_s, { .required = passwordRequired, .secret = true }));
    }

    // Protocols without a case, such as vless, vmess, trojan and socks5, are covered by the shared
    // blocks before and after the switch.
    switch (protocol) {
    case P::tuic:
        addTuic(list);
        break;
    case P::hysteria2:
        addHysteria2(list);
        break;
    case P::shadowsocks:
        addShadowsocks(list);
        break;
    case P::shadowsocksR:
        addShadowsocksR(list);
        break;
    case P::snell:
        addSnell(list);
        break;
    case P::anyTls:
        addAnyTls(list);
        break;
    case P::mieru:
        addMieru(list);
        break;
    case P::sudoku:
        addSudoku(list);
        break;
    case P::wireGuard:
        addKeyBlock(list, protocol);
        addWireGuard(list);
        break;
    case P::masque:
        addKeyBlock(list, protocol);
        addMasque(list);
        break;
    case P::trustTunnel:
        addTrustTunnel(list);
        break;
    case P::ssh:
        addSsh(list);
        break;
    case P::http:
        addHttp(list);
        break;
    default:
        break;
    }

    // http and ssh get no udp field. It starts off for mieru and on for the others.
    if (protocol != P::http && protocol != P::ssh) {
        list.push_back(Schema::boolean(u"udp"_s, { .initial = protocol == P::mieru ? u"false"_s : u"true"_s }));
    }
    if (vless || protocol == P::vmess || protocol == P::trojan) {
        addTransport(list, protocol);
    }
    if (isOneOf(protocol,
            { P::vlessVision, P::vlessReality, P::vmess, P::trojan, P::hysteria2, P::tuic, P::anyTls, P::http,
                P::socks5, P::trustTunnel, P::masque })) {
        addTls(list, protocol);
    }
    list.push_back(Schema::choice(u"ip-version"_s,
        { QString(), u"dual"_s, u"ipv4"_s, u"ipv6"_s, u"ipv4-prefer"_s, u"ipv6-prefer"_s },
        { .section = u"advanced"_s }));
    list.push_back(Schema::boolean(u"tfo"_s));
    list.push_back(Schema::boolean(u"mptcp"_s));
    if (isOneOf(protocol, { P::hysteria2, P::tuic, P::masque, P::trustTunnel })) {
        list.push_back(Schema::choice(u"bbr-profile"_s,
            { QString(), u"standard"_s, u"conservative"_s, u"aggressive"_s }, { .section = u"advanced"_s }));
        list.push_back(Schema::integer(u"cwnd"_s));
    }
    // tuic is left out because addTuic() has already added a field with this key.
    if (isOneOf(protocol, { P::trustTunnel, P::masque })) {
        list.push_back(Schema::choice(u"congestion-controller"_s, { QString(), u"cubic"_s, u"new_reno"_s, u"bbr"_s },
            { .section = u"advanced"_s }));
    }
    return list;
}

// Cuts a dotted key into its steps: "ws-opts.headers.Host" gives three, a key without a dot gives
// one. An empty path gives one empty step, so the result is never empty and write() can rely on
// back(). The steps are views into `path` and must not outlive its text.
std::vector<std::string_view> splitPath(std::string_view path)
{
    std::vector<std::string_view> steps;
    std::size_t start = 0;
    while (true) {
        const auto dot = path.find('.', start);
        if (dot == std::string_view::npos) {
            steps.push_back(path.substr(start));
            return steps;
        }
        steps.push_back(path.substr(start, dot - start));
        start = dot + 1;
    }
}

} // namespace

// All 19 lists are built on the first call and stay unchanged, so the reference is valid for the
// rest of the run. The language makes this initialisation thread-safe; the first caller waits
// while every protocol is built.
const std::vector<NodeParameterField> &NodeParameterSchema::sharedFields(NodeProtocol protocol)
{
    static const auto all = [] {
        std::array<Fields, 19> lists;
        for (const auto member : allNodeProtocols()) {
            // Each list is stored at its enum value, which is how the return below finds it again.
            lists[static_cast<std::size_t>(member)] = buildFields(member);
        }
        return lists;
    }();
    return all[static_cast<std::size_t>(protocol)];
}

// Gives a copy that the caller may change without touching the shared lists.
std::vector<NodeParameterField> NodeParameterSchema::fields(NodeProtocol protocol)
{
    return sharedFields(protocol);
}

// Supplies the text a new node's port field starts with; 443 covers the protocols without a case,
// unknown included. The accepted range stays 1 to 65535 whatever is returned.
int NodeParameterSchema::port(NodeProtocol protocol)
{
    switch (protocol) {
    case P::socks5:
        return 1080;
    case P::http:
        return 8080;
    case P::snell:
        return 8000;
    case P::mieru:
        return 2999;
    case P::ssh:
        return 22;
    case P::wireGuard:
        return 51820;
    default:
        return 443;
    }
}

// Spells out short badge texts, so "HY2" becomes "Hysteria2". Protocols without a case keep their
// badge text: trojan gives "Trojan" and unknown gives "?".
QString NodeParameterSchema::label(NodeProtocol protocol)
{
    switch (protocol) {
    case P::vlessVision:
        return u"VLESS / TLS / Vision"_s;
    case P::vlessReality:
        return u"VLESS / Reality"_s;
    case P::hysteria2:
        return u"Hysteria2"_s;
    case P::shadowsocks:
        return u"Shadowsocks"_s;
    case P::shadowsocksR:
        return u"ShadowsocksR"_s;
    case P::wireGuard:
        return u"WireGuard"_s;
    default:
        return nodeProtocolLabel(protocol);
    }
}

// Leaves out unknown, which gives 18 protocols in enum order.
std::vector<NodeProtocol> NodeParameterSchema::protocols()
{
    std::vector<NodeProtocol> list;
    for (const auto member : allNodeProtocols()) {
        if (member != P::unknown) {
            list.push_back(member);
        }
    }
    return list;
}

const Json *NodeParameterSchema::find(const Json &map, std::string_view path)
{
    return findAlong(map, splitPath(path));
}

// Copies the value, so the result does not depend on `map` afterwards. A null pointer from find()
// becomes none.
std::optional<Json> NodeParameterSchema::read(const Json &map, const QString &path)
{
    // find() works on a view, so the converted text is held here for as long as the call needs it.
    const std::string utf8 = path.toStdString();
    if (const Json *value = find(map, utf8)) {
        return *value;
    }
    return std::nullopt;
}

// Sets the value at a dotted path, making the objects on the way, or erases the last step when
// `value` is none. Writing "ws-opts.path" into an empty map gives a ws-opts object with path
// inside. A parent that is not an object is replaced and its old value is lost. Parents are made
// for an erase too, so clearing "ws-opts.path" in an empty map leaves an empty ws-opts.
void NodeParameterSchema::write(Json &map, std::string_view path, const std::optional<Json> &value)
{
    const auto steps = splitPath(path);
    Json *current = &map;
    if (!current->is_object()) {
        *current = Json::object();
    }
    // Stops one step short, because the last step is the key to set or erase and not a parent. For
    // a key without a dot the loop does not run and the map itself is the parent.
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        // A missing key is added here as null, which is no object, so the next test turns it into
        // one.
        Json &next = (*current)[std::string(steps[i])];
        if (!next.is_object()) {
            next = Json::object();
        }
        current = &next;
    }
    const std::string last(steps.back());
    if (value) {
        (*current)[last] = *value;
    } else {
        current->erase(last);
    }
}

void NodeParameterSchema::write(Json &map, const QString &path, const std::optional<Json> &value)
{
    // The temporary std::string lives until the call returns, so the view stays valid inside it.
    write(map, std::string_view(path.toStdString()), value);
}

// `initial` is not filled in here, so a text field made by this builder starts empty. `format`
// names the check that decode() applies to the whole text.
NodeParameterField NodeParameterSchema::text(const QString &key, const TextOptions &options)
{
    NodeParameterField field;
    field.key = key;
    field.type = NodeFieldType::text;
    field.required = options.required;
    field.secret = options.secret;
    field.multiline = options.multiline;
    field.hint = options.hint;
    field.section = options.section;
    field.format = options.format;
    field.when = options.when;
    field.whenValues = options.whenValues;
    return field;
}

// required stays false, so an empty integer text decodes to none instead of throwing. The bounds
// are inclusive in decode().
NodeParameterField NodeParameterSchema::integer(const QString &key, const IntegerOptions &options)
{
    NodeParameterField field;
    field.key = key;
    field.type = NodeFieldType::integer;
    field.initial = options.initial;
    field.hint = options.hint;
    field.section = options.section;
    field.min = options.min;
    field.max = options.max;
    field.when = options.when;
    field.whenValues = options.whenValues;
    return field;
}

// Such a field has three outcomes: true, false and, for an empty text, none, since required stays
// false. This keeps "not set" apart from an explicit false.
NodeParameterField NodeParameterSchema::boolean(const QString &key, const BooleanOptions &options)
{
    NodeParameterField field;
    field.key = key;
    field.type = NodeFieldType::boolean;
    field.initial = options.initial;
    field.section = options.section;
    field.when = options.when;
    field.whenValues = options.whenValues;
    return field;
}

// `options` holds the allowed texts and `extra` the remaining settings. No format is set, so for
// these fields membership in the list is the whole check.
NodeParameterField NodeParameterSchema::choice(
    const QString &key, const QStringList &options, const ChoiceOptions &extra)
{
    NodeParameterField field;
    field.key = key;
    field.type = NodeFieldType::choice;
    field.options = options;
    field.initial = extra.initial;
    field.section = extra.section;
    field.when = extra.when;
    field.whenValues = extra.whenValues;
    return field;
}

// `format` is applied to each item rather than to the whole text. `initial` is form text, not a
// list, so several start values are written with commas, as allowed-ips does.
NodeParameterField NodeParameterSchema::strings(const QString &key, const StringsOptions &options)
{
    NodeParameterField field;
    field.key = key;
    field.type = NodeFieldType::strings;
    field.format = options.format;
    field.initial = options.initial;
    field.hint = u"h2,http/1.1"_s;
    field.section = options.section;
    field.when = options.when;
    field.whenValues = options.whenValues;
    return field;
}

} // namespace vesk
