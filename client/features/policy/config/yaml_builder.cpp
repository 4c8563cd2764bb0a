#include "client/features/policy/config/yaml_builder.h"

#include "client/core/diagnostics/connection_log.h"
#include "client/core/errors/app_exception.h"
#include "client/core/i18n/app_i18n.h"
#include "client/core/mihomo/listener/argument_error.h"
#include "client/features/policy/config/core_config_constants.h"
#include "client/features/policy/config/dns_section.h"
#include "client/features/policy/config/document_text.h"
#include "client/features/policy/config/proxy_sections.h"
#include "client/features/policy/config/rule_lines.h"
#include "client/features/policy/config/usable_nodes.h"

#include <QRandomGenerator>

#include <unordered_map>

namespace vesk {

using namespace core_config;

namespace {

// 128 bits of secret each for the user name and the password.
constexpr int kCredentialBytes = 16;

QByteArray systemRandomBytes(int count)
{
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), count / 4);
    return bytes;
}

ListenerCredentials freshCredentials(const std::function<QByteArray(int)> &random)
{
    const auto text = [&random] {
        const QByteArray bytes = random ? random(kCredentialBytes) : systemRandomBytes(kCredentialBytes);
        if (bytes.size() < kCredentialBytes) {
            throw StateError(QStringLiteral("The random source gave too few bytes"));
        }
        return QString::fromLatin1(bytes.left(kCredentialBytes).toHex());
    };
    ListenerCredentials credentials;
    credentials.username = text();
    credentials.password = text();
    return credentials;
}

void checkPort(const char *name, qint64 port, std::initializer_list<qint64> taken)
{
    bool bad = port < 1 || port > 65535;
    for (const qint64 other : taken) {
        bad = bad || port == other;
    }
    if (bad) {
        throw ArgumentError(QLatin1String(name), port);
    }
}

Json loopbackListener(const char *name, qint64 port, const QString &outbound, const ListenerCredentials &user)
{
    Json credentials = Json::object();
    credentials["username"] = toUtf8(user.username);
    credentials["password"] = toUtf8(user.password);
    Json listener = Json::object();
    listener["name"] = name;
    listener["type"] = "http";
    listener["listen"] = "127.0.0.1";
    listener["port"] = port;
    listener["proxy"] = toUtf8(outbound);
    listener["users"] = Json::array({ std::move(credentials) });
    return listener;
}

Json tunSection()
{
    Json tun = Json::object();
    tun["enable"] = true;
    tun["stack"] = "mixed";
    tun["device"] = "Vesk";
    tun["mtu"] = 1500;
    tun["auto-route"] = true;
    tun["auto-detect-interface"] = true;
    tun["strict-route"] = true;
    tun["dns-hijack"] = Json::array({ "any:53", "tcp://any:53" });
    return tun;
}

Json snifferSection()
{
    Json tls = Json::object();
    tls["ports"] = Json::array({ 443, 8443, 4244, 5242, 5243 });
    Json sniff = Json::object();
    sniff["TLS"] = std::move(tls);
    Json sniffer = Json::object();
    sniffer["enable"] = true;
    sniffer["parse-pure-ip"] = true;
    sniffer["force-dns-mapping"] = false;
    sniffer["override-destination"] = true;
    sniffer["sniff"] = std::move(sniff);
    sniffer["skip-dst-address"]
        = Json::array({ "0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16", "172.16.0.0/12",
            "192.168.0.0/16", "224.0.0.0/4", "::/128", "::1/128", "fc00::/7", "fe80::/10", "ff00::/8" });
    return sniffer;
}

// A node left out for its link, with the reason.
struct Refused {
    const Node *node;
    QString reason;
};

QString nodeLabel(const Node &node)
{
    const QString name = node.name.trimmed();
    return name.isEmpty() ? QStringLiteral("#%1").arg(node.id) : name;
}

// The exit the user chose is never replaced by another one without a word: when the selected node, every member
// of the selected group, or the front proxy has no usable node under its id because its link is refused, the
// build fails naming that node. Other refused nodes, a group's refused members among them, are only left out.
void checkChosenExits(
    const YamlBuildInput &input, const IdIndex &usableIds, const std::unordered_map<qint64, Refused> &refused)
{
    const auto refusal = [&](qint64 id) -> const Refused * {
        if (usableIds.contains(id)) {
            return nullptr;
        }
        const auto found = refused.find(id);
        return found == refused.end() ? nullptr : &found->second;
    };
    if (input.selectedNodeGroup) {
        // The members the group's entry is written with: a listed group with the same id stands for it.
        const NodeGroup *group = &*input.selectedNodeGroup;
        for (const NodeGroup &listed : input.nodeGroups) {
            if (group->id && listed.id == group->id) {
                group = &listed;
                break;
            }
        }
        // The group is the exit: it still connects through its usable members, its refused ones left out.
        // Only a group with no usable member left fails, naming its first refused member.
        for (const qint64 id : group->nodeIds) {
            if (usableIds.contains(id)) {
                return;
            }
        }
        for (const qint64 id : group->nodeIds) {
            if (const Refused *bad = refusal(id)) {
                throw FormatError(
                    AppI18n::pickCurrent(QStringLiteral("Node \"%1\" of the selected group cannot be used: %2"),
                        QStringLiteral("所选节点组中的节点“%1”无法使用：%2"))
                        .arg(nodeLabel(*bad->node), bad->reason));
            }
        }
    } else if (input.selectedNodeId) {
        if (const Refused *bad = refusal(*input.selectedNodeId)) {
            throw FormatError(AppI18n::pickCurrent(QStringLiteral("The selected node \"%1\" cannot be used: %2"),
                QStringLiteral("所选节点“%1”无法使用：%2"))
                                  .arg(nodeLabel(*bad->node), bad->reason));
        }
    }
    // Without an exit nothing is reached through the front proxy.
    if (input.frontProxyNodeId && (input.selectedNodeGroup || input.selectedNodeId)) {
        if (const Refused *bad = refusal(*input.frontProxyNodeId)) {
            throw FormatError(AppI18n::pickCurrent(
                QStringLiteral("The front proxy \"%1\" cannot be used: %2"), QStringLiteral("前置代理“%1”无法使用：%2"))
                                  .arg(nodeLabel(*bad->node), bad->reason));
        }
    }
}

} // namespace

YamlBuildResult YamlBuilder::build(const YamlBuildInput &input)
{
    UsableNodes usable(input);
    std::unordered_map<qint64, Refused> refused;
    QString reason;
    for (const Node &node : input.nodes) {
        if (std::shared_ptr<const TranslatedEntry> entry = usableNodeEntry(node, reason)) {
            usable.add(node, std::move(entry));
        } else if (!reason.isEmpty()) {
            // One stored link the translator no longer accepts must not take every other node down with it.
            ConnectionLog::instance().record(QStringLiteral("WARNING"), QStringLiteral("config"),
                QStringLiteral("Node %1 left out of the configuration: %2").arg(node.id).arg(reason));
            refused.try_emplace(node.id, Refused { &node, std::move(reason) });
        }
    }
    // Every entry this build needs is in hand: the next build finds what this one asked for.
    forgetUnusedTranslatedEntries();
    checkChosenExits(input, usable.placeOfId, refused);
    if (usable.nodes.empty()) {
        throw FormatError(QStringLiteral("没有可用于连接的节点"));
    }

    checkPort("speedTestPort", input.speedTestPort, { input.mixedPort, input.apiPort });
    checkPort("sourceGeoPort", input.sourceGeoPort, { input.mixedPort, input.apiPort, input.speedTestPort });
    Json document = input.proxyListeners.configuration(input.mixedPort);

    YamlBuildResult result;
    result.mapSourceCredentials = freshCredentials(input.randomBytes);
    result.speedTestCredentials = freshCredentials(input.randomBytes);
    Json &listeners = document["listeners"];
    listeners.push_back(
        loopbackListener("vesk-map-source", input.sourceGeoPort, directName(), result.mapSourceCredentials));
    listeners.push_back(
        loopbackListener("vesk-speed-test", input.speedTestPort, proxyGroupName(), result.speedTestCredentials));

    document["mode"] = "rule";
    document["log-level"] = "info";
    document["ipv6"] = true;
    document["tcp-concurrent"] = true;
    document["unified-delay"] = true;
    document["find-process-mode"] = "strict";
    document["geodata-mode"] = true;
    document["geodata-loader"] = "memconservative";
    document["geosite-matcher"] = "succinct";
    document["geo-auto-update"] = false;
    document["external-controller"] = "127.0.0.1:" + std::to_string(input.apiPort);
    if (input.secret && !input.secret->isEmpty()) {
        document["secret"] = toUtf8(*input.secret);
    }
    Json profile = Json::object();
    profile["store-selected"] = true;
    profile["store-fake-ip"] = true;
    document["profile"] = std::move(profile);
    if (input.enableTun) {
        document["tun"] = tunSection();
    }
    document["dns"] = buildDnsSection(input.policy);
    document["sniffer"] = snifferSection();

    // The small members as they are, then the three large sections as they are made, all into the one text
    // that is handed on.
    const std::vector<std::string> rules = buildRules(input);
    std::size_t rulesRoom = 64;
    for (const std::string &line : rules) {
        rulesRoom += line.size() + 8; // quotes, separator and indent; escapes are rare
    }
    DocumentWriter writer;
    writer.beginObject();
    for (const auto &[key, value] : document.get_ref<const Json::object_t &>()) {
        writer.key(key);
        writer.value(value);
    }
    writeProxySections(writer, input, usable, rulesRoom);
    writer.key("rules");
    writer.beginArray();
    for (const std::string &line : rules) {
        writer.string(line);
    }
    writer.endArray();
    writer.endObject();
    result.text = writer.takeText();
    return result;
}

} // namespace vesk
