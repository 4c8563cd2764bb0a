/*
 * Builds the help content of each topic and hands it out by constant reference. One builder per
 * topic fills a title and a list of sections; featureHelpContent() stores the results in
 * function-local statics and picks one with a switch. A section's title and body travel as one
 * string per language, title on the first line, in the shape splitHelpSection() takes apart. Both
 * languages of a pair therefore need the same line structure, or they would differ in what counts
 * as title and body. Text that must look the same in every language goes into the section's
 * example instead.
 */
#include "client/core/help/feature_help.h"

// The bilingual help of every feature. The other fourteen languages of these texts live in the
// Chinese-keyed feature table (assets/i18n/feature_table.json); a help text changed here needs its
// row there changed too, which the help tests check.

namespace vesk {

namespace {

// Has the shape the other builders share: set the title pair, push the sections in reading order,
// return by value. The result initialises a static in featureHelpContent(), so the builder needs
// no caching of its own.
FeatureHelpContent nodesHelp()
{
    FeatureHelpContent content;
    // The halves are given by position, English first, so swapped texts would still compile. This
    // is the heading of the whole topic; the section titles are the first lines of the texts
    // below.
    content.title = { QStringLiteral("Add node"), QStringLiteral("添加节点") };
    // The braces fill a HelpSection by position: the text pair, then the example. Adjacent
    // literals join with nothing between them, so the space that ends a fragment belongs to the
    // sentence; without it "keep the " and "names" would read "thenames". Only \n breaks a line:
    // this text splits into the title "Importing and naming" and a body of two lines. std::nullopt
    // means there is no example, which is not the same as an example holding an empty string.
    content.sections.push_back({
        { QStringLiteral("Importing and naming\n"
                         "Paste one node link per line. A single link can be given a new name; several links keep the "
                         "names they carry.\n"
                         "Check the preview, then add. Links already in the list are skipped. Subscription addresses "
                         "belong on the Subscriptions page."),
            QStringLiteral("导入与命名\n"
                           "每行粘贴一条节点链接。只导入一条链接时可以重新命名；导入多条时沿用链接中自带的名称。\n"
                           "确认预览无误后再添加，已存在的链接会被跳过。订阅地址请在订阅页面添加。") },
        std::nullopt,
    });
    // The scheme list sits in the example because it is the same in every language. It has one
    // protocol per line, with alternative schemes parted by a slash, as for Hysteria2 and
    // WireGuard. A protocol is thus added or dropped in one place, while both bodies speak only of
    // the protocols below.
    content.sections.push_back({
        { QStringLiteral("Supported protocols\n"
                         "Links of the protocols below can be imported. Each link must carry the server, port and "
                         "credentials, and keeps parameters such as TLS and Reality."),
            QStringLiteral(
                "支持的协议\n"
                "可以导入以下协议的链接。每条链接都必须包含服务器、端口和认证信息，并会保留 TLS、Reality 等参数。") },
        QStringLiteral("VLESS · vless://\n"
                       "Trojan · trojan://\n"
                       "VMess · vmess:// (base64 JSON)\n"
                       "Hysteria2 · hysteria2:// / hy2://\n"
                       "TUIC · tuic://\n"
                       "Shadowsocks · ss://\n"
                       "ShadowsocksR · ssr://\n"
                       "HTTP(S) · http:// / https://\n"
                       "SOCKS5 · socks:// / socks5://\n"
                       "Snell · snell://\n"
                       "AnyTLS · anytls://\n"
                       "Mieru · mieru://\n"
                       "Sudoku · sudoku://\n"
                       "MASQUE · masque://\n"
                       "TrustTunnel · trusttunnel://\n"
                       "SSH · ssh://\n"
                       "WireGuard · wireguard:// / wg://"),
    });
    // The closing advice of one link per line repeats the rule of the first section, so a change
    // to the import format touches both sections.
    content.sections.push_back({
        { QStringLiteral("Parameter forms\n"
                         "Choose a protocol in the Add node menu, fill in its fields and save. Editing a node fills in "
                         "the fields of its protocol again.\n"
                         "To import links instead, enter one link per line."),
            QStringLiteral("参数添加与编辑\n"
                           "在添加节点菜单中选择协议，填写对应字段后保存。编辑节点时会重新填入该协议的字段。\n"
                           "如需导入链接，每行填写一条。") },
        std::nullopt,
    });
    return content;
}

// Five sections that lean on each other: the first gives the matching order, the next three
// explain what a single rule is made of, and the last covers DNS and files. Only the section on
// values has an example.
FeatureHelpContent policyHelp()
{
    FeatureHelpContent content;
    // QStringLiteral fixes its text as UTF-16 while compiling, so the compiler has to read this
    // file in the encoding it is saved in; otherwise the Chinese halves turn into wrong
    // characters.
    content.title = { QStringLiteral("Routing policies"), QStringLiteral("分流策略") };
    // The advice on MATCH follows from the order stated just before it: the first match wins and
    // MATCH takes whatever is left, so a rule placed below it would not be reached. The fallback
    // to the proxy is stated in both languages and has to change in both.
    content.sections.push_back({
        { QStringLiteral("Saving and activating\n"
                         "Selecting a policy in the list only shows it. Your own policies take effect once you save "
                         "your edits and activate them; built-in policies are read-only.\n"
                         "Rules apply from top to bottom and the first match wins. Put MATCH last; without it, traffic "
                         "that matches no rule goes through the proxy."),
            QStringLiteral(
                "保存与激活\n"
                "在列表中选中策略只是查看。自建策略编辑后需先保存再激活才会生效；内置策略为只读。\n"
                "规则自上而下匹配，命中第一条即生效。MATCH 应放在最后；没有它时，未命中任何规则的流量走代理。") },
        std::nullopt,
    });
    // The rule type names stay in Latin letters in the Chinese text too, so renaming a type means
    // editing both halves. In the Chinese half the fragment break after "IP " keeps its space,
    // which parts the Latin word from the Chinese one.
    content.sections.push_back({
        { QStringLiteral("Rule types\n"
                         "GeoSite matches domain categories; GeoIP matches countries, regions or address categories; "
                         "Domain matches domains or keywords; IP matches an address or CIDR range; Process matches a "
                         "process name or full path.\n"
                         "MATCH takes all remaining traffic."),
            QStringLiteral("规则类型\n"
                           "GeoSite 匹配域名分类；GeoIP 匹配国家、地区或地址分类；Domain 匹配域名或关键词；IP "
                           "匹配地址或 CIDR 网段；Process 匹配进程名或完整路径。\n"
                           "MATCH 匹配其余所有流量。") },
        std::nullopt,
    });
    // Each line of the example stands for one rule's values: a comma list of domains, three
    // prefixed forms, a comma list of IP values and a process name. The IP line pairs a /8 range
    // with an address that has no prefix length, the two cases the body tells apart. Backslashes
    // are doubled for the C++ literal only: \\d+ is shown as \d+, and \\. as \., which in a
    // regular expression means a plain dot.
    content.sections.push_back({
        { QStringLiteral("Values and examples\n"
                         "Separate several values in one rule with commas. A plain domain also covers its subdomains. "
                         "The prefixes full: and domain: match exactly, keyword: matches a keyword and regexp: a "
                         "regular expression. An IP without a prefix length matches that address only."),
            QStringLiteral(
                "匹配值与示例\n"
                "同一条规则中的多个值用英文逗号分隔。普通域名同时匹配其子域名。前缀 full: 和 domain: "
                "表示精确匹配，keyword: 匹配关键词，regexp: 使用正则表达式。不带前缀长度的 IP 只匹配该地址本身。") },
        QStringLiteral("example.com, *.example.org\n"
                       "full:www.example.com\n"
                       "keyword:google\n"
                       "regexp:^api\\d+\\.example\\.com$\n"
                       "10.0.0.0/8, 192.168.1.10\n"
                       "chrome.exe"),
    });
    // The port range stands inside the sentence, not in an example, so each language carries its
    // own copy of 1000–2000. By this text, a start port of 1000 alone means just that port, and
    // 1000 with 2000 means the range. The dash is a non-ASCII character, even in the English half.
    content.sections.push_back({
        { QStringLiteral(
              "Actions and conditions\n"
              "Proxy sends traffic through the proxy exit, Direct through the local network, and Block rejects it.\n"
              "The network is Any, TCP or UDP. Leave the ports empty for any port, give a start port alone for one "
              "port, or both for a range (for example 1000–2000). Network, port and value must all match."),
            QStringLiteral(
                "动作与条件\n"
                "代理表示经代理出口转发，直连表示走本地网络，拦截表示拒绝连接。\n"
                "网络可选任意、TCP 或 UDP。端口留空表示任意端口，只填起始端口表示单个端口，两者都填表示范围（例如 "
                "1000–2000）。网络、端口和匹配值须同时满足。") },
        std::nullopt,
    });
    // The DNS part speaks of Domain and GeoSite because those are the two domain-based types in
    // the section on rule types. The need to save and activate an imported policy repeats the
    // first section, so the two must stay in step.
    content.sections.push_back({
        { QStringLiteral("DNS and configuration files\n"
                         "The DNS choice applies only to Domain and GeoSite rules: Auto follows the policy, China "
                         "resolves directly and Foreign resolves through the proxy. The leak protection of the Global "
                         "Proxy policy takes precedence.\n"
                         "Import and export use the app's policy JSON. An imported policy still has to be saved and "
                         "activated. Undo discards unsaved edits."),
            QStringLiteral(
                "DNS 与配置文件\n"
                "DNS 选项只对 Domain 和 GeoSite "
                "规则生效：自动表示跟随策略，国内表示直接解析，国外表示经代理解析。全局代理策略的防泄漏设置优先。\n"
                "导入和导出使用本应用的策略 JSON。导入的策略仍需保存并激活。撤销会丢弃尚未保存的修改。") },
        std::nullopt,
    });
    return content;
}

// Three sections: how a rule names its program, what the rule does, and a walk-through that
// combines both with a routing policy.
FeatureHelpContent processRulesHelp()
{
    FeatureHelpContent content;
    content.title = { QStringLiteral("Process routing"), QStringLiteral("进程分流") };
    content.sections.push_back({
        { QStringLiteral("Creating and matching\n"
                         "Rules can be created from installed applications, running processes or manual input. Process "
                         "names include \".exe\". A full path matches only the program at that location; the "
                         "application's display name is only a label."),
            QStringLiteral("创建与匹配\n"
                           "可以从已安装应用、正在运行的进程或手动输入创建规则。进程名需包含“."
                           "exe”。完整路径只匹配该位置上的程序；应用的显示名称仅作标签。") },
        QStringLiteral("chrome.exe\n"
                       "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"),
    });
    // The order given here, enabled process rules first and the routing policy after them, is what
    // the next section's walk-through rests on. Chinese fragments may end in the middle of a
    // sentence with no trailing space, since the script puts none between words.
    content.sections.push_back({
        { QStringLiteral("Actions and priority\n"
                         "Proxy sends traffic through a chosen node or the automatic choice, Direct through the local "
                         "network, and Block rejects it.\n"
                         "Enabled rules apply in their order, before the routing policy; applications that match no "
                         "rule follow the current policy. The master switch can be turned on only once a rule exists."),
            QStringLiteral("动作与优先级\n"
                           "代理表示经选定节点或自动选择转发，直连表示走本地网络，拦截表示拒绝连接。\n"
                           "已启用的规则按顺序生效，并优先于分流策略；未命中任何规则的应用遵循当前策略。至少有一条规则"
                           "后才能打开总开关。") },
        std::nullopt,
    });
    // The steps work together because process rules come before the policy: the chosen application
    // meets its Proxy rule first, and applications without a rule fall through to the global
    // direct policy. With a proxying policy instead, those others would be proxied as well. The
    // steps keep to a single body line; the remark on TUN is the second.
    content.sections.push_back({
        { QStringLiteral(
              "Proxying only one app\n"
              "Activate the global direct policy, add a Proxy rule with a node for the application, turn process "
              "routing on and connect on the Home page.\n"
              "Rules only see traffic that enters the app, so applications that ignore the system proxy need TUN."),
            QStringLiteral("仅让一个应用代理\n"
                           "激活全局直连策略，为该应用添加一条指定节点的代理规则，打开进程分流，然后在首页连接。\n"
                           "规则只能作用于进入本应用的流量，因此不遵循系统代理的应用需要开启 TUN。") },
        std::nullopt,
    });
    return content;
}

// Five sections in the order a server is handled: add it, prepare its ports, test and deploy,
// manage its links, then share this computer's network through it. None has an example, so every
// text here is translated.
FeatureHelpContent deploymentHelp()
{
    FeatureHelpContent content;
    content.title = { QStringLiteral("Deployment"), QStringLiteral("部署") };
    // Port 22 and the names systemd, apt, dnf and yum are written into both halves by hand. If the
    // supported servers change, both sentences have to follow; nothing in this builder derives
    // them.
    content.sections.push_back({
        { QStringLiteral("Adding a server\n"
                         "Enter a name, the IP address or domain, the SSH port (usually 22), the user name and a "
                         "password or private key; an encrypted key also needs its passphrase.\n"
                         "The account needs root rights on a server with systemd and apt, dnf or yum."),
            QStringLiteral("添加服务器\n"
                           "填写名称、IP 地址或域名、SSH 端口（通常为 "
                           "22）、用户名，以及密码或私钥；加密的私钥还需要填写密码短语。\n"
                           "该账号需要 root 权限，服务器需使用 systemd，并带有 apt、dnf 或 yum。") },
        std::nullopt,
    });
    // In the Chinese half the fragment ending in "TLS " keeps its space on purpose, as the next
    // one starts with the Chinese word for certificate. The advice on security groups returns in
    // the last section of generateLinkHelp(), so the two should agree.
    content.sections.push_back({
        { QStringLiteral("Ports and certificates\n"
                         "Clients connect to the Reality port; SNI is the domain used for the Reality handshake. A TLS "
                         "certificate is either generated as a self-signed one or an existing one, uploaded from local "
                         "files or named by its paths on the server.\n"
                         "Cloud security groups must let SSH and the protocol's TCP and UDP ports through."),
            QStringLiteral(
                "端口与证书\n"
                "客户端连接 Reality 端口；SNI 是 Reality 握手使用的域名。TLS "
                "证书可以自动生成自签名证书，也可以使用已有证书：从本地文件上传，或填写其在服务器上的路径。\n"
                "云服务商的安全组需要放行 SSH 以及协议所用的 TCP 和 UDP 端口。") },
        std::nullopt,
    });
    // Deploy and Redeploy are told apart by the server's state, and the first body line says how
    // testing can restore that state. The two lines therefore belong together, and their order
    // matters to the reader.
    content.sections.push_back({
        { QStringLiteral("Testing and deploying\n"
                         "Testing the connection checks SSH and looks for a compatible Xray configuration on the "
                         "server; when one is found, the deployed state and links are restored.\n"
                         "Deploy installs a server that is not deployed yet; Redeploy installs and configures it "
                         "again. The log shows why a step failed."),
            QStringLiteral("检测与部署\n"
                           "检测连接会验证 SSH，并在服务器上查找兼容的 Xray 配置；找到时会恢复部署状态和链接。\n"
                           "部署用于安装尚未部署的服务器；重新部署会再次安装并配置。日志会显示某一步失败的原因。") },
        std::nullopt,
    });
    // The last line draws a line users must not miss: deleting a link acts on the server, while
    // removing a server deletes the local record alone. Keep both halves of that contrast whenever
    // one of them is reworded.
    content.sections.push_back({
        { QStringLiteral(
              "Generating and managing links\n"
              "After deployment, generate a link with a name, protocol, port and exit. Links can be renamed, copied, "
              "shown as a QR code or imported as nodes; copying needs the link's export information.\n"
              "Deleting a link revokes its configuration on the server; removing a server deletes only the local "
              "record."),
            QStringLiteral("生成与管理链接\n"
                           "部署完成后，填写名称、协议、端口和出口即可生成链接。链接可以重命名、复制、显示为二维码或导"
                           "入为节点；复制需要该链接的导出信息。\n"
                           "删除链接会撤销其在服务器上的配置；移除服务器只会删除本地记录。") },
        std::nullopt,
    });
    // Describes the local exit from the server's side; generateLinkHelp() describes it again from
    // the link's side. Both say that the tunnel has to be online first and that the Home page's
    // proxy connection plays no part, so a change in that behaviour must be written in both
    // builders.
    content.sections.push_back({
        { QStringLiteral("Sharing this computer's network\n"
                         "Turn local-network sharing on (in Settings or with the switch at the bottom of the sidebar), "
                         "then connect the server to this computer. Once the tunnel is online, links with the local "
                         "exit can be generated.\n"
                         "Their traffic uses this computer's own network, independently of the proxy connection on the "
                         "Home page, and stops working while the computer is offline. Access to the local network "
                         "needs a separate permission."),
            QStringLiteral("共享本机网络\n"
                           "打开局域网共享（在设置中，或使用侧边栏底部的开关），然后将服务器连接到本机。隧道在线后即可"
                           "生成本机出口的链接。\n"
                           "这些链接的流量使用本机自身的网络，与首页的代理连接互不影响；本机离线时将无法使用。访问局域"
                           "网需要单独授权。") },
        std::nullopt,
    });
    return content;
}

// Four sections: using a group, choosing its strategy, tuning the checks, and placing a node in
// front of it.
FeatureHelpContent nodeGroupsHelp()
{
    FeatureHelpContent content;
    content.title = { QStringLiteral("Node groups"), QStringLiteral("节点组") };
    // Saying that at least one member is needed and that deleting a group keeps its nodes answers
    // two questions the next sections take as settled, as they speak only of members already
    // chosen.
    content.sections.push_back({
        { QStringLiteral("Creating and using groups\n"
                         "Add nodes first, then name the group, pick at least one member and save; choose the group as "
                         "the exit on the Home page.\n"
                         "Refresh reloads the list and Edit changes members and settings. Deleting a group keeps its "
                         "member nodes."),
            QStringLiteral("创建与使用\n"
                           "先添加节点，再为节点组命名、至少选择一个成员并保存，然后在首页选择该节点组作为出口。\n"
                           "刷新会重新加载列表，编辑可修改成员和设置。删除节点组不会删除其中的节点。") },
        std::nullopt,
    });
    // The title counts the strategies, so adding one means changing the title in both languages
    // too. The count does not match the lines: the body has two, the first holding lowest latency
    // and fallback, the second load balancing. The remark on the order of picking matters for
    // fallback, which takes the first available member in saved order.
    content.sections.push_back({
        { QStringLiteral(
              "Three distribution strategies\n"
              "Lowest latency tests the members periodically and picks a fast node. Fallback uses the first available "
              "member in saved order, so the order in which you pick members sets their priority.\n"
              "Load balancing spreads connections and keeps one exit per destination where it can; it does not combine "
              "bandwidth for a single connection."),
            QStringLiteral("三种分发策略\n"
                           "最低延迟会定期检测成员并选择速度快的节点。故障转移按保存顺序使用第一个可用成员，因此选择成"
                           "员的先后顺序就是优先级。\n"
                           "负载均衡会分散连接，并尽量让同一目标使用同一出口；它不会为单个连接叠加带宽。") },
        std::nullopt,
    });
    // The defaults 300 and 50 are typed into the text, not read from a setting, so a changed
    // default has to be edited in both halves. Traced by the text: with a tolerance of 50 ms,
    // nodes at 120 and 160 ms differ by 40, so no switch happens. The example is the test URL
    // alone, which needs no translation.
    content.sections.push_back({
        { QStringLiteral("Health check parameters\n"
                         "The test URL is fetched through each node. The interval is in seconds (default 300). The "
                         "tolerance applies only to lowest latency: in milliseconds (default 50), it avoids switching "
                         "while latencies differ by less.\n"
                         "A latency test is not a download speed test."),
            QStringLiteral("健康检测参数\n"
                           "检测地址会通过每个节点访问。间隔以秒为单位（默认 "
                           "300）。容差仅用于最低延迟策略，以毫秒为单位（默认 50），延迟差小于该值时不会切换。\n"
                           "延迟检测并不是下载测速。") },
        QStringLiteral("https://www.gstatic.com/generate_204"),
    });
    // The path with its arrows is part of the body and not an example, because its stops are words
    // that have to be translated. With a front node it has four stops; the group supplies just one
    // of them, which is why the members are called alternatives and not a chain.
    content.sections.push_back({
        { QStringLiteral("Front and exit nodes\n"
                         "Without a front node, this computer connects straight to the chosen member. With one, the "
                         "path is: this computer → front node → the group's exit node → destination.\n"
                         "The members are alternative exits, not a chain."),
            QStringLiteral("前置节点与落地节点\n"
                           "未设置前置节点时，本机直接连接选中的成员。设置前置节点后，路径为：本机 → 前置节点 → "
                           "节点组的落地节点 → 目标。\n"
                           "组内成员是可互相替代的出口，而不是串联的链路。") },
        std::nullopt,
    });
    return content;
}

// Follows the choices made when a link is generated: first the exit, then what the local exit
// allows and needs, and last the name, type and port. The middle two sections concern the local
// exit.
FeatureHelpContent generateLinkHelp()
{
    FeatureHelpContent content;
    content.title = { QStringLiteral("Generate node link"), QStringLiteral("生成节点链接") };
    // One body line for each exit, the node's first. Both halves use the same order, so an exit
    // added here needs a line at the same place in each.
    content.sections.push_back({
        { QStringLiteral("Choosing a network exit\n"
                         "The node network uses the server's own internet connection.\n"
                         "The local network carries outside devices through the node and the sharing tunnel into this "
                         "computer's own network, without the proxy connection of the Home page."),
            QStringLiteral("网络出口怎么选\n"
                           "节点网络使用服务器自身的互联网连接。\n"
                           "本机网络会让外部设备经由节点和共享隧道进入本机所在的网络，不经过首页的代理连接。") },
        std::nullopt,
    });
    // The example pairs a subnet with a target host inside it: the /24 covers the last numbers 0
    // to 255, and the host's is 185. If either is changed, the host must stay within the range, or
    // the example would contradict the body. It has digits and an arrow but no words, so it suits
    // every language.
    content.sections.push_back({
        { QStringLiteral("Accessing your LAN remotely\n"
                         "In the network settings, allow access to the local network and enter a subnet. Devices that "
                         "use the local-network link can then reach permitted storage, shared folders or remote "
                         "desktops through the node.\n"
                         "The client must route the subnet through the link; file sharing usually needs TUN and a "
                         "matching rule, and the target host must accept the connection."),
            QStringLiteral(
                "从外部访问内网\n"
                "在网络设置中允许访问局域网并填写网段。使用本机网络链接的设备即可通过节点访问已允许的存储、共享文件夹或"
                "远程桌面。\n"
                "客户端需要将该网段路由到此链接；文件共享通常需要开启 TUN 并添加对应规则，目标主机也必须允许连接。") },
        QStringLiteral("192.168.8.0/24 → 192.168.8.185"),
    });
    // Adds to the sharing section of deploymentHelp() what interrupts forwarding: sleep, a lost
    // network, or quitting the app without the system service mode. The second line limits the
    // scope, so that two-way data is not taken to mean that two networks are joined.
    content.sections.push_back({
        { QStringLiteral("Continuous communication and scope\n"
                         "Sharing and the node's tunnel must be on and online before the local exit can be chosen. The "
                         "tunnel reconnects by itself, independently of the Home page; sleep or a lost network stops "
                         "forwarding, and quitting the app stops it unless the system service mode is on.\n"
                         "Outside devices can open connections and exchange data both ways, but users of one link do "
                         "not reach each other, and two local networks are not joined."),
            QStringLiteral(
                "持续通信与访问范围\n"
                "必须先打开共享且节点隧道在线，才能选择本机出口。隧道会自动重连，不受首页影响；电脑睡眠或断网时转发会中"
                "断，退出应用也会停止转发，除非开启了系统服务模式。\n"
                "外部设备可以发起连接并双向传输数据，但同一链接的用户之间不能互相访问，两个局域网也不会被打通。") },
        std::nullopt,
    });
    // The port is named last with its firewall condition because a port filled in for the protocol
    // is not yet an open one. The type names in both halves are in Latin letters and must be
    // changed together.
    content.sections.push_back({
        { QStringLiteral("Name, type and port\n"
                         "The name identifies the link. The type must be supported by the client that will use it; "
                         "VLESS Vision + Reality is a safe start.\n"
                         "The port is filled in for the protocol and must be open in the server's firewall and cloud "
                         "security group. Then copy or import the generated link."),
            QStringLiteral("名称、类型与端口\n"
                           "名称用于识别链接。类型必须被将要使用它的客户端支持，VLESS Vision + Reality 是稳妥的选择。\n"
                           "端口会按协议自动填写，且必须在服务器防火墙和云安全组中放行。生成后即可复制或导入链接。") },
        std::nullopt,
    });
    return content;
}

} // namespace

// Returns a reference to an object that lives until the program's statics are destroyed, so
// callers may keep it without copying. A new topic needs a builder, a static and a case here,
// besides its entries in the topic list and the name switch.
const FeatureHelpContent &featureHelpContent(FeatureHelpTopic topic)
{
    // The first call builds all six topics, whichever one is asked for; later calls only run the
    // switch. The language makes this initialisation happen once even when several threads call at
    // the same time. If a builder throws, its static stays unbuilt and the next call tries it
    // again.
    static const FeatureHelpContent nodes = nodesHelp();
    static const FeatureHelpContent policy = policyHelp();
    static const FeatureHelpContent processRules = processRulesHelp();
    static const FeatureHelpContent deployment = deploymentHelp();
    static const FeatureHelpContent nodeGroups = nodeGroupsHelp();
    static const FeatureHelpContent generateLink = generateLinkHelp();
    // Has no default label, so a compiler that checks enum switches can point out a topic without
    // a case.
    switch (topic) {
    case FeatureHelpTopic::nodes:
        return nodes;
    case FeatureHelpTopic::policy:
        return policy;
    case FeatureHelpTopic::processRules:
        return processRules;
    case FeatureHelpTopic::deployment:
        return deployment;
    case FeatureHelpTopic::nodeGroups:
        return nodeGroups;
    case FeatureHelpTopic::generateLink:
        return generateLink;
    }
    // For a value outside the enum this gives the nodes help, the same choice
    // featureHelpTopicName() makes with "nodes", so name and content still agree.
    return nodes;
}

} // namespace vesk
