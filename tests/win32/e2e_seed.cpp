// The user's store for the package's runs under wine, written by the app's own store and nodes code. Run under
// wine in the test's prefix before the packaged vesk.exe starts.
//   vesk-e2e-seed DOCUMENTS_FOLDER|- MIXED_PORT API_PORT NODE_PORT [AUTO_CONNECT(1|0) [CLOSE_TO_TRAY(1|0)]]
//     the end-to-end run's store: automatic connection at start, one node on a loopback port, fixed ports,
//     look-ups that never leave this machine.
//   vesk-e2e-seed walk DOCUMENTS_FOLDER|- MIXED_PORT API_PORT LANGUAGE
//     the windowed walk's store (tests/win32/windowed_walk.sh): a few hundred nodes of every scheme,
//     subscriptions, node groups, custom policies and process rules, named with flags, emoji, Chinese, Arabic
//     and long words; the first node chosen, no automatic connection; the UI language as the settings page
//     stores it. A second seeding of the same folder changes the settings only.
// "-" is the Documents folder the app itself uses.

#include "client/core/async/background.h"
#include "client/features/node_groups/state/node_groups_providers.h"
#include "client/features/nodes/store/nodes_service.h"
#include "client/features/policy/store/policy_list_notifier.h"
#include "client/features/policy/store/policy_providers.h"
#include "client/features/process_rules/state/process_rules_providers.h"
#include "client/features/subscriptions/state/subscriptions_providers.h"
#include "tests/support/origin_server.h"
#include "tests/support/seeded_user_store.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QUrl>

#include <cstdio>
#include <memory>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace Qt::Literals::StringLiterals;

namespace {

// Names as users give them: flags (regional-indicator pairs), other emoji, Chinese, Arabic, Devanagari,
// Hangul, and words longer than any column.
const QStringList kNodeNames {
    u"🇺🇸 United States 01"_s,
    u"🇯🇵 東京 Tokyo 02"_s,
    u"🇭🇰 香港 高速 03"_s,
    u"🇸🇬 Singapore ⚡ 04"_s,
    u"🇩🇪 Frankfurt am Main 05"_s,
    u"🇦🇪 دبي الإمارات 06"_s,
    u"🇸🇦 الرياض السريع 07"_s,
    u"中国 电信 上海 08"_s,
    u"🔥 Hot 🚀 Fast 09"_s,
    u"Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichen 10"_s,
    u"Pneumonoultramicroscopicsilicovolcanoconiosis-Relay-11"_s,
    u"🇬🇧 London ✈️ 12"_s,
    u"🇰🇷 서울 13"_s,
    u"🇮🇳 मुंबई 14"_s,
    u"🌍 Global Anycast 🛰️ 15"_s,
    u"🇹🇼 台北 Taiwan 16"_s,
};

QString base64(const QString &text, QByteArray::Base64Options options = QByteArray::Base64Encoding)
{
    return QString::fromLatin1(text.toUtf8().toBase64(options));
}

QString fragment(const QString &name)
{
    return u"#"_s + QString::fromLatin1(QUrl::toPercentEncoding(name));
}

// One share link of each scheme the link reader knows, on a loopback address and the given port.
QStringList linksOfEveryScheme(const QString &name, int port)
{
    const QString host = u"127.0.0.1"_s;
    const QString at = host + u':' + QString::number(port);
    const QString uuid = u"b831381d-6324-4d53-ad4f-8cda48b30811"_s;
    const QString vmess
        = uR"({"v":"2","ps":"%1","add":"%2","port":"%3","id":"%4","aid":"0","net":"ws","path":"/","tls":"tls"})"_s.arg(
            QString(name).replace(u'"', u'\''), host, QString::number(port), uuid);
    return {
        u"vless://"_s + uuid + u'@' + at + u"?security=tls&sni=localhost"_s + fragment(name),
        u"vless://"_s + uuid + u'@' + at
            + u"?security=reality&sni=localhost&pbk=bmXOC-F1FxEMF9dyiK2H5_1SUtzH0JuVo51h2wPfgyo&sid=ab&flow=xtls-rprx-vision"_s
            + fragment(name),
        u"trojan://pw@"_s + at + u"?sni=localhost"_s + fragment(name),
        u"vmess://"_s + base64(vmess),
        u"hysteria2://pw@"_s + at + u"/?sni=localhost"_s + fragment(name),
        u"tuic://"_s + uuid + u":p@"_s + at + u"?congestion_control=bbr&udp_relay_mode=quic"_s + fragment(name),
        u"ss://"_s + base64(u"aes-256-gcm:pass"_s, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
            + u'@' + at + fragment(name),
        u"ssr://"_s
            + base64(at + u":origin:aes-256-cfb:plain:"_s + base64(u"pass"_s, QByteArray::Base64UrlEncoding)
                    + u"/?remarks="_s + base64(name, QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
                QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals),
        u"http://user:pass@"_s + at + fragment(name),
        u"socks5://user:pass@"_s + at + fragment(name),
        u"snell://k@"_s + at + fragment(name),
        u"anytls://p@"_s + at + u"?sni=localhost"_s + fragment(name),
        u"mieru://u:p@"_s + at + u"?transport=tcp"_s + fragment(name),
        u"sudoku://k3y@"_s + at + fragment(name),
        u"masque://cHJpdg@"_s + at + u"?public-key=cHVi&ip=10.0.0.2%2F32&mtu=1280"_s + fragment(name),
        u"trusttunnel://u:p@"_s + at + u"?sni=localhost"_s + fragment(name),
        u"ssh://root:pw@"_s + at + fragment(name),
        u"wireguard://TVpndIGOm6i1ws/c6fYDEB0qN0RRXmt4hZKfrLnG0+A=@"_s + at
            + u"?publickey=bmXOC%2BF1FxEMF9dyiK2H5%2F1SUtzH0JuVo51h2wPfgyo%3D&address=172.16.0.2"_s + fragment(name),
    };
}

vesk::Rule rule(vesk::RuleAction action, vesk::RuleType type, const QString &value)
{
    return vesk::Rule(action, type, value);
}

vesk::Policy customPolicy(const QString &emoji, const QString &name, const QString &description)
{
    using vesk::RuleAction;
    using vesk::RuleType;
    vesk::Policy policy;
    policy.emoji = emoji;
    policy.name = name;
    policy.description = description;
    policy.rules = {
        rule(RuleAction::direct, RuleType::geosite, u"cn,private"_s),
        rule(RuleAction::proxy, RuleType::domain, u"full:example.com,keyword:example"_s),
        rule(RuleAction::block, RuleType::ip, u"203.0.113.0/24"_s),
        rule(RuleAction::direct, RuleType::process, u"微信.exe"_s),
        rule(RuleAction::proxy, RuleType::match, QString()),
    };
    return policy;
}

struct WalkCounts {
    std::size_t nodes = 0;
    std::size_t subscriptions = 0;
    std::size_t groups = 0;
    std::size_t policies = 0;
    std::size_t processRules = 0;
};

// Nodes, subscriptions (downloaded from a loopback server here, as the app downloads them), node groups,
// custom policies and process rules, each through the app's own notifiers; only when the store has no node yet.
WalkCounts seedWalkContent(vesk::ProviderContainer &container)
{
    using namespace vesk;
    using test::runTask;
    WalkCounts counts;
    std::shared_ptr<NodesNotifier> nodes = container.read(nodesProvider);
    runTask(nodes->loaded());
    if (nodes->nodes().empty()) {
        QStringList links;
        int port = 21000;
        for (const QString &name : kNodeNames) {
            links += linksOfEveryScheme(name, port++);
        }
        runTask(nodes->importNodes(links.join(u'\n'), QString()));
        // The node a connection starts with, as a user's last choice: the walk connects from the home page.
        if (!nodes->nodes().empty()) {
            runTask(container.read(appStorageProvider)->setLastNodeId(nodes->nodes().front().id));
        }

        const std::vector<std::pair<QString, QString>> subscriptions {
            { u"🇯🇵 Japan Premium 订阅"_s, u"🇯🇵 订阅节点"_s },
            { u"اشتراك الشرق الأوسط 🌙"_s, u"🇶🇦 عقدة الاشتراك"_s },
            { u"Überdurchschnittlichlangerabonnementnamefürtests-Subscription"_s, u"🇧🇷 São Paulo"_s },
        };
        std::shared_ptr<NodesService> service = container.read(nodesServiceProvider);
        int subscriptionPort = 23000;
        for (const auto &[title, nodeName] : subscriptions) {
            QStringList payload;
            for (int i = 1; i <= 12; ++i) {
                payload += u"trojan://pw@127.0.0.1:%1?sni=localhost"_s.arg(subscriptionPort++)
                    + fragment(nodeName + u' ' + QString::number(i));
            }
            test::OriginServer origin(payload.join(u'\n').toUtf8().toBase64().toStdString(), "/sub");
            // A week between refreshes: the walk's app never finds the server gone on its own.
            runTask(service->addSubscription(7 * 24 * 3600, title, origin.url()));
        }
        runTask(nodes->refresh());
        std::shared_ptr<SubscriptionsNotifier> subscriptionList = container.read(subscriptionsProvider);
        subscriptionList->reload();

        const NodeList all = nodes->nodes();
        std::vector<qint64> ids;
        for (const Node &node : all) {
            ids.push_back(node.id);
        }
        std::shared_ptr<NodeGroupsNotifier> groups = container.read(nodeGroupsProvider);
        runTask(groups->loaded());
        const auto group = [&](const QString &name, NodeGroupStrategy strategy, std::size_t from, std::size_t count) {
            NodeGroup made;
            made.name = name;
            made.strategy = strategy;
            for (std::size_t i = from; i < std::min(ids.size(), from + count); ++i) {
                made.nodeIds.push_back(ids[i]);
            }
            runTask(groups->create(made));
        };
        group(u"🚀 Auto Fastest 自动选择"_s, NodeGroupStrategy::leastPing, 0, 40);
        group(u"مجموعة احتياطية 🛡️"_s, NodeGroupStrategy::fallback, 40, 25);
        group(u"Load-Balance-Extraordinarilylongnodegroupnamewithoutanyspaces 负载均衡"_s,
            NodeGroupStrategy::loadBalance, 100, 60);
        if (!subscriptionList->subscriptions().empty()) {
            const NodeSubscription &first = subscriptionList->subscriptions().front();
            NodeGroup bound;
            bound.name = u"🇯🇵 订阅组 Subscription group"_s;
            bound.strategy = NodeGroupStrategy::leastPing;
            bound.nodeIds = first.nodeIds;
            SubscriptionBinding binding;
            binding.sourceKeys = { subscriptionSourceKey(first.id, first.url) };
            bound.subscriptionBinding = binding;
            runTask(groups->create(bound));
        }

        std::shared_ptr<PolicyListNotifier> policies = container.read(policyListProvider);
        runTask(policies->loaded());
        for (const Policy &policy : {
                 customPolicy(u"🇨🇳"_s, u"🇨🇳 国内直连 China Direct"_s, u"国内网站直连，其余走代理"_s),
                 customPolicy(u"🌙"_s, u"سياسة الشرق الأوسط"_s, u"توجيه حركة المرور عبر الوكيل"_s),
                 customPolicy(u"🧪"_s, u"Experimental-Supercalifragilisticexpialidocious-Routing-Policy"_s,
                     u"Antidisestablishmentarianism floccinaucinihilipilification"_s),
                 customPolicy(u"🎮"_s, u"Gaming 游戏 ألعاب 🕹️"_s, QString()),
             }) {
            runTask(policies->save(policy));
        }

        std::shared_ptr<ProcessRulesNotifier> processRules = container.read(processRulesProvider);
        runTask(processRules->addBatch({
            ProcessRule(u"Telegram 📨"_s, RuleMatchType::processName, u"Telegram.exe"_s, ProcessRuleAction::proxy,
                std::nullopt, std::nullopt, std::nullopt),
            ProcessRule(u"微信 WeChat"_s, RuleMatchType::processName, u"WeChat.exe"_s, ProcessRuleAction::direct,
                std::nullopt, std::nullopt, std::nullopt),
            ProcessRule(u"متصفح الويب"_s, RuleMatchType::processPath, u"C:\\Program Files\\متصفح\\browser.exe"_s,
                ProcessRuleAction::reject, std::nullopt, std::nullopt, std::nullopt),
            ProcessRule(u"Hochleistungsrechenzentrumsverwaltungsprogramm"_s, RuleMatchType::processName,
                u"Hochleistungsrechenzentrumsverwaltungsprogramm.exe"_s, ProcessRuleAction::proxy,
                u"🚀 Auto Fastest 自动选择"_s, std::nullopt, std::nullopt),
        }));
    }
    counts.nodes = nodes->nodes().size();
    counts.subscriptions = container.read(subscriptionsProvider)->reload().size();
    counts.groups = runTask(container.read(nodeGroupsProvider)->loaded()).size();
    counts.policies = runTask(container.read(policyListProvider)->loaded()).size();
    counts.processRules = container.read(processRulesProvider)->rules().size();
    return counts;
}

// Ends the helper once its store is closed. A job that the app's code left on its pools ends first, as it does
// at the app's own shutdown, so that no worker is cut off in the middle of its work. Under wine the process
// teardown after that can still wait for good on a thread that is gone (as with the test programs): with the
// store on disk and the output flushed, the helper ends right here.
int finish(int code)
{
    vesk::test::runTask(vesk::appPoolsDrained());
    std::fflush(stdout);
    std::fflush(stderr);
#ifdef _WIN32
    ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
#endif
    return code;
}

int seedWalk(const QString &folder, int mixedPort, int apiPort, const QString &language)
{
    using namespace vesk;
    using test::runTask;
    auto store = std::make_shared<BoxStore>(folder);
    for (const char *name : { "settings", "nodes_cache", "subscriptions", "process_rules" }) {
        runTask(store->openBox(QString::fromLatin1(name)));
    }
    setLocalStore(store);
    Box *settings = store->box(u"settings"_s);
    for (const auto &[key, value] : std::vector<std::pair<QString, Json>> {
             { u"mihomo_mixed_port"_s, Json(mixedPort) },
             { u"mihomo_api_port"_s, Json(apiPort) },
             { u"auto_connect_on_start"_s, Json(false) },
             { u"country_lookup_service_url"_s, Json("http://127.0.0.1:9/") },
             { u"ip_geolocation_service_url"_s, Json("http://127.0.0.1:9/") },
             { u"locale"_s, Json(language.toStdString()) },
         }) {
        runTask(settings->put(key, value));
    }
    WalkCounts counts;
    {
        test::FakeRunner runner;
        auto container = std::make_shared<ProviderContainer>();
        container->overrideWith(runnerMessengerProvider, borrowMessenger(runner.appEnd()));
        counts = seedWalkContent(*container);
        container->dispose();
    }
    setLocalStore(nullptr);
    runTask(store->close());
    std::printf("vesk-e2e-seed: %zu nodes, %zu subscriptions, %zu node groups, %zu policies, %zu process rules;"
                " language %s; store written to %s\n",
        counts.nodes, counts.subscriptions, counts.groups, counts.policies, counts.processRules, qPrintable(language),
        qPrintable(folder));
    // Fewer than every scheme's share of the names means the reader refused some: the walk would not see them.
    return counts.nodes >= std::size_t(kNodeNames.size()) * 18 && counts.subscriptions == 3 && counts.groups == 4
            && counts.processRules == 4
        ? 0
        : 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const auto documents = [](const QString &argument) {
        return argument == u"-"_s ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) : argument;
    };
    if (arguments.size() >= 2 && arguments[1] == u"walk"_s) {
        if (arguments.size() != 6) {
            std::fprintf(stderr, "usage: vesk-e2e-seed walk DOCUMENTS_FOLDER|- MIXED_PORT API_PORT LANGUAGE\n");
            return 2;
        }
        return finish(seedWalk(documents(arguments[2]), arguments[3].toInt(), arguments[4].toInt(), arguments[5]));
    }
    if (arguments.size() < 5 || arguments.size() > 7) {
        std::fprintf(stderr,
            "usage: vesk-e2e-seed DOCUMENTS_FOLDER|- MIXED_PORT API_PORT NODE_PORT [1|0 [1|0]]\n"
            "       vesk-e2e-seed walk DOCUMENTS_FOLDER|- MIXED_PORT API_PORT LANGUAGE\n");
        return 2;
    }
    const QString folder = documents(arguments[1]);
    const bool autoConnect = arguments.size() < 6 || arguments[5] != u"0"_s;
    const int mixedPort = arguments[2].toInt();
    const int apiPort = arguments[3].toInt();
    const int nodePort = arguments[4].toInt();
    const std::size_t held
        = vesk::test::seedUserStore(folder, { mixedPort, apiPort, nodePort, autoConnect, std::nullopt });
    if (held != 1) {
        std::fprintf(stderr, "vesk-e2e-seed: the node was not imported\n");
        return finish(1);
    }
    if (arguments.size() == 7) {
        // The switch as the settings page stores it.
        vesk::BoxStore store(folder);
        vesk::Box *settings = vesk::test::runTask(store.openBox(u"settings"_s));
        vesk::test::runTask(vesk::AppStorage(*settings).setCloseToTray(arguments[6] != u"0"_s));
        vesk::test::runTask(store.close());
    }
    std::printf("vesk-e2e-seed: store written to %s\n", qPrintable(folder));
    return finish(0);
}
